// The fork-join of the writer's passes over bands of rows.
#include "fork_join.h"

#include <sched.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// Threads draw part numbers from one shared counter until it runs out or a part throws, so slow
// parts do not hold up the rest; the processor count prefers the affinity mask to the hardware
// total.
void fork_join(int threads, int parts, const std::function<void(int part)>& work) {
    if (threads > parts) threads = parts;
    if (threads <= 1) {
        for (int part = 0; part < parts; ++part) work(part);
        return;
    }
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto run = [&] {
        // Each thread's last draw overshoots: 3 parts on 2 threads leave next at 5.
        for (int part = next++; part < parts && !stop; part = next++) {
            try {
                work(part);
            } catch (...) {
                // An exception leaving run in a helper would end the process.
                const std::lock_guard<std::mutex> hold(failure_lock);
                if (!failure) failure = std::current_exception();
                stop = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    // Reserved before any thread starts, so that a failed allocation leaves none to join.
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    try {
        for (int t = 1; t < threads; ++t) helpers.emplace_back(run);
    } catch (...) {
        // No thread to be had: the ones started and this one share the parts.
    }
    run();
    // Helpers use this frame's locals, so all are joined before failure is read or thrown.
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

int available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    // Zero means the count is unknown.
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}
