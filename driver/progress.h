// The progress line: one line on a terminal, updated in place, saying where long work is.
#pragma once

#include <cstddef>

// No progress line from here on (a batch's conversions, whose standard error is a pipe).
void progress_disable();

// In a batch: how many of its images are done, once the batch has run for about a second.
void progress_batch(std::size_t done, std::size_t total);

// How long a batch waiting for its conversions may sleep before the line is due again: -1,
// for ever, when no line is shown.
int progress_interval_ms();

// Removes the line if it is on the terminal.
void progress_clear();

struct drawing_progress;

// For one conversion of the input called name: a watcher thread shows, after about a second,
// that the image is being read, then how much of the drawing is written, as the returned
// progress (for the conversion's job; null when no line is shown) says. Messages clear the
// line before they are printed; progress_stop ends the watcher and clears the line.
drawing_progress* progress_watch(const char* name);
void progress_stop();
