// A fork-join over numbered parts of one job: the parts run on up to a given number of
// threads, the caller's among them, and the call returns when every part is done.
#pragma once

#include <functional>

// Runs work(part) for every part from 0 to parts - 1, on at most threads threads. Parts are
// handed out in order, one at a time, so that the caller can use the results in that order.
// The first exception a part throws (a pm_error from inside one, say) is thrown again here once
// every thread has stopped; parts not yet started then do not run.
void fork_join(int threads, int parts, const std::function<void(int part)>& work);

// The number of processors this process may run on, at least 1.
int available_processors();
