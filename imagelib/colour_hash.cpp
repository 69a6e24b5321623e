// The colour hash's secrets, its tables and their rebuilding.
#include "colour_hash.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>

namespace vorlix_detail {

namespace {

// Far beyond the longest run a random hash gives a table at most half full (about 35 slots for
// 32767 keys in 65536, about 60 for 4 million keys), so that rebuilding is rare, and small
// enough that every probe stays cheap.
std::size_t probe_limit(int log2_capacity) { return 32 + 4 * static_cast<std::size_t>(log2_capacity); }

// The length of the run of filled slots through slot i, up to limit + 1.
std::size_t run_length(const table& t, std::size_t i) {
    std::size_t length = 1;
    for (std::size_t j = (i + 1) & t.mask; length <= t.limit && t.slots[j].key != empty_key;
         j = (j + 1) & t.mask)
        ++length;
    for (std::size_t j = (i - 1) & t.mask; length <= t.limit && t.slots[j].key != empty_key;
         j = (j - 1) & t.mask)
        ++length;
    return length;
}

// Stores s in the fresh table t; false when that makes a run longer than the limit.
bool place(table& t, const slot& s) {
    slot& free = table_probe(t, s.key);
    free = s;
    ++t.used;
    return run_length(t, static_cast<std::size_t>(&free - t.slots)) <= t.limit;
}

// Moves t's keys into 2^log2_capacity slots under a new secret. When a run still passes the
// limit, tries another secret, then twice the slots; should that fail too (which a working
// random source makes as good as impossible) the last table has no limit: every key is kept,
// at the cost of the bound. False when memory ran out, t then unchanged.
bool rebuild(table& t, int log2_capacity) {
    constexpr int bounded_attempts = 4;
    for (int attempt = 0;; ++attempt) {
        table fresh;
        if (!table_init(fresh, log2_capacity)) return false;
        if (attempt == bounded_attempts) fresh.limit = fresh.mask + 1;
        bool fits = true;
        for (std::size_t i = 0; fits && i <= t.mask; ++i)
            if (t.slots[i].key != empty_key) fits = place(fresh, t.slots[i]);
        if (fits) {
            std::free(t.slots);
            t = fresh;
            return true;
        }
        std::free(fresh.slots);
        if (attempt == 1) ++log2_capacity;
    }
}

}  // namespace

hash_seed random_seed() noexcept {
    hash_seed seed{};
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
        return seed;
    try {
        std::random_device device;
        for (std::uint64_t* word : {&seed.k0, &seed.k1, &seed.k2, &seed.k3})
            *word = (std::uint64_t{device()} << 32) | device();
        return seed;
    } catch (...) {
    }
    // No random source: a secret that at least changes from table to table. The probe limit
    // still bounds every lookup.
    static std::atomic<std::uint64_t> tables{0};
    seed.k0 = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    seed.k1 = tables.fetch_add(1) ^ reinterpret_cast<std::uintptr_t>(&seed);
    seed.k2 = seed.k0 * 0x9E3779B97F4A7C15ULL;
    seed.k3 = seed.k1 * 0xBF58476D1CE4E5B9ULL;
    return seed;
}

bool table_init(table& t, int log2_capacity) { return table_init(t, log2_capacity, random_seed()); }

bool table_init(table& t, int log2_capacity, hash_seed seed) {
    if (log2_capacity < 1 || log2_capacity > 48) return false;
    const std::size_t capacity = std::size_t{1} << log2_capacity;
    auto* slots = static_cast<slot*>(std::malloc(capacity * sizeof(slot)));
    if (slots == nullptr) return false;
    for (std::size_t i = 0; i < capacity; ++i) slots[i] = {empty_key, -1};
    t.slots = slots;
    t.mask = capacity - 1;
    t.shift = 64 - log2_capacity;
    t.used = 0;
    t.limit = probe_limit(log2_capacity);
    t.seed = seed;
    return true;
}

bool table_grow(table& t) { return rebuild(t, 64 - t.shift + 1); }

bool table_check_run(table& t, const slot& s) {
    if (run_length(t, static_cast<std::size_t>(&s - t.slots)) <= t.limit) [[likely]]
        return true;
    return rebuild(t, 64 - t.shift);
}

}  // namespace vorlix_detail
