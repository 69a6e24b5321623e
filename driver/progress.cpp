// The progress line on standard error, shown only on a terminal, never with -quiet, and only
// once the work has lasted about a second, so that logs and pipes see the messages alone.
#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "quorvec.h"
#include "vorlix.h"

namespace {

using progress_clock = std::chrono::steady_clock;
constexpr auto first_showing = std::chrono::seconds(1);
constexpr int update_ms = 200;

bool disabled = false;
bool started = false;
progress_clock::time_point start_time;
// Guards the terminal's line between the watcher thread and the messages of the main thread.
std::mutex line_lock;
bool shown = false;

// What the conversion being watched reports of its drawing.
drawing_progress watched;
std::thread watcher;
std::condition_variable stop_watching;
bool stopping = false;

bool enabled() { return !disabled && !pm_quiet() && isatty(STDERR_FILENO) == 1; }

void note_start() {
    if (started) return;
    started = true;
    start_time = progress_clock::now();
}

bool due() { return progress_clock::now() - start_time >= first_showing; }

// With line_lock held.
void show(const std::string& text) {
    std::fprintf(stderr, "\r%s: %s\033[K", pm_progname(), text.c_str());
    std::fflush(stderr);
    shown = true;
}

// With line_lock held.
void clear_line() {
    if (!shown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown = false;
}

void before_message() {
    line_lock.lock();
    clear_line();
}

void after_message() { line_lock.unlock(); }

std::string drawing_state(const std::string& name) {
    const int total = watched.rows_total.load(std::memory_order_relaxed);
    if (total <= 0) return name + ": reading the image";
    const long long done = watched.rows_done.load(std::memory_order_relaxed);
    return name + ": writing the drawing " + std::to_string(done * 100 / total) + "%";
}

void watch(const std::string& name) {
    std::unique_lock lock(line_lock);
    while (!stopping) {
        stop_watching.wait_for(lock, std::chrono::milliseconds(update_ms));
        if (stopping || !due() || watched.rows_total.load() < 0) continue;
        show(drawing_state(name));
    }
    clear_line();
}

}  // namespace

void progress_disable() { disabled = true; }

void progress_batch(std::size_t done, std::size_t total) {
    note_start();
    if (!enabled() || !due()) return;
    const std::lock_guard lock(line_lock);
    show(std::to_string(done) + " of " + std::to_string(total) + " images done");
}

int progress_interval_ms() { return enabled() ? update_ms : -1; }

void progress_clear() {
    const std::lock_guard lock(line_lock);
    clear_line();
}

drawing_progress* progress_watch(const char* name) {
    if (!enabled()) return nullptr;
    note_start();
    watched.rows_total = 0;
    pm_setmessagehooks(before_message, after_message);
    try {
        watcher = std::thread(watch, std::string(name));
    } catch (const std::system_error&) {
        // No thread to be had: the conversion goes on without a progress line.
        pm_setmessagehooks(nullptr, nullptr);
        return nullptr;
    }
    return &watched;
}

void progress_stop() {
    if (!watcher.joinable()) return;
    {
        const std::lock_guard lock(line_lock);
        stopping = true;
    }
    stop_watching.notify_all();
    watcher.join();
    pm_setmessagehooks(nullptr, nullptr);
}
