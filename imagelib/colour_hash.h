// The library's hash from packed colour to list index: open addressing with linear probing
// under a keyed hash, so that no image can be made to collide without knowing the table's key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorlix.h"

namespace vorlix_detail {

// A colour packed into 48 bits; no packed colour has bit 63 set, so this marks a free slot.
constexpr std::uint64_t empty_key = ~std::uint64_t{0};

struct slot {
    std::uint64_t key;
    int index;
};

// The secret of one table, drawn from the system's random source for every table.
struct hash_seed {
    std::uint64_t k0;
    std::uint64_t k1;
    std::uint64_t k2;
    std::uint64_t k3;
    bool operator==(const hash_seed&) const = default;
};

// Kept at most half full, and no run of filled slots is longer than limit, so that every
// probe, of a key present or absent, ends within limit + 1 slots.
struct table {
    slot* slots = nullptr;
    std::size_t mask = 0;  // capacity - 1
    int shift = 0;         // 64 - log2(capacity)
    std::size_t used = 0;
    std::size_t limit = 0;
    hash_seed seed{};
};

inline std::uint64_t pack(pixval r, pixval g, pixval b) {
    return (std::uint64_t{r} << 32) | (std::uint64_t{g} << 16) | std::uint64_t{b};
}

// The keyed hash: two rounds of a full 64 x 64 -> 128-bit product folded to 64 bits, each
// after xoring in secret words. Whoever chooses the colours does not know the secret, so no
// set of them can be picked to share home slots; should a seed still pile keys into one run,
// the run limit rebuilds the table under another. It costs about what the fixed hash did, where
// a cryptographic one (tried: SipHash-1-3) made the colour count of a photograph 1.5 to 1.8
// times as slow.
__extension__ using wide_product = unsigned __int128;

inline std::uint64_t folded_product(std::uint64_t a, std::uint64_t b) {
    const wide_product p = static_cast<wide_product>(a) * b;
    return static_cast<std::uint64_t>(p >> 64) ^ static_cast<std::uint64_t>(p);
}

inline std::uint64_t keyed_hash(std::uint64_t key, const hash_seed& seed) {
    return folded_product(folded_product(key ^ seed.k0, seed.k1) ^ seed.k2, seed.k3);
}

// The key's home slot.
inline std::size_t slot_of(const table& t, std::uint64_t key) {
    return static_cast<std::size_t>(keyed_hash(key, t.seed) >> t.shift);
}

// A fresh secret; never fails.
hash_seed random_seed() noexcept;

// An empty table of 2^log2_capacity slots under a fresh secret, or under the given one (for
// tests, which need to know it). False when the memory cannot be had; t is then left as it was.
bool table_init(table& t, int log2_capacity);
bool table_init(table& t, int log2_capacity, hash_seed seed);

// The slot holding key, or the free slot where it belongs.
inline slot& table_probe(const table& t, std::uint64_t key) {
    std::size_t i = slot_of(t, key);
    while (t.slots[i].key != key && t.slots[i].key != empty_key) i = (i + 1) & t.mask;
    return t.slots[i];
}

// Doubles the capacity; false when the memory cannot be had, t then unchanged.
bool table_grow(table& t);

// After s was filled: when its run has grown past the limit, rebuilds the table under a new
// secret, larger if that does not help. False when the memory cannot be had.
bool table_check_run(table& t, const slot& s);

// Adds key with the given index when absent; index is then the index stored for key. False
// when the table could not grow.
inline bool table_insert(table& t, std::uint64_t key, int& index) {
    slot& s = table_probe(t, key);
    if (s.key == key) {
        index = s.index;
        return true;
    }
    s = {key, index};
    ++t.used;
    // A slot between two free ones is a run of one; only longer runs need measuring.
    const auto i = static_cast<std::size_t>(&s - t.slots);
    const bool alone = t.slots[(i + 1) & t.mask].key == empty_key &&
                       t.slots[(i - 1) & t.mask].key == empty_key;
    if (!alone && !table_check_run(t, s)) return false;
    return t.used * 2 <= t.mask + 1 || table_grow(t);
}

}  // namespace vorlix_detail
