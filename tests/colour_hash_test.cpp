// Tests of the colour hash against flooding: colours chosen to share home slots, whether under
// the fixed hash it replaced or under the keyed one with its secret known, cost what random
// colours cost; and nothing the library returns depends on the secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "colour_hash.h"
#include "support.h"
#include "vorlix.h"

namespace {

using vorlix_detail::hash_seed;
using vorlix_detail::pack;
using vorlix_detail::table;

constexpr int flood_size = 32767;  // the converter's colour limit
constexpr int log2_slots = 16;     // the table the converter's count starts with

// The hash the library had: a fixed function anyone could aim colours at.
std::size_t old_home(std::uint64_t key) {
    key ^= key >> 29;
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - log2_slots));
}

// The flood_size 8-bit colours with the lowest home slots under home: they fall into a window
// of about 128 of the 65536 slots.
std::vector<std::uint64_t> flood(const std::function<std::size_t(std::uint64_t)>& home) {
    std::vector<std::uint64_t> by_home[256];
    for (std::uint32_t rgb = 0; rgb < (1U << 24); ++rgb) {
        const std::uint64_t key = pack(static_cast<pixval>(rgb >> 16),
                                       static_cast<pixval>((rgb >> 8) & 0xFF),
                                       static_cast<pixval>(rgb & 0xFF));
        const std::size_t h = home(key);
        if (h < 256) by_home[h].push_back(key);
    }
    std::vector<std::uint64_t> keys;
    for (const auto& bucket : by_home)
        for (const std::uint64_t key : bucket)
            if (keys.size() < flood_size) keys.push_back(key);
    return keys;
}

std::size_t home_spread(const std::vector<std::uint64_t>& keys,
                        const std::function<std::size_t(std::uint64_t)>& home) {
    std::size_t lowest = SIZE_MAX, highest = 0;
    for (const std::uint64_t key : keys) {
        lowest = std::min(lowest, home(key));
        highest = std::max(highest, home(key));
    }
    return highest - lowest + 1;
}

std::vector<std::uint64_t> random_colours(std::mt19937& random, int count) {
    std::vector<bool> taken(std::size_t{1} << 24);
    std::vector<std::uint64_t> keys;
    while (static_cast<int>(keys.size()) < count) {
        const std::uint32_t rgb = random() & 0xFFFFFF;
        if (taken[rgb]) continue;
        taken[rgb] = true;
        keys.push_back(pack(static_cast<pixval>(rgb >> 16), static_cast<pixval>((rgb >> 8) & 0xFF),
                            static_cast<pixval>(rgb & 0xFF)));
    }
    return keys;
}

// Work per lookup, counted in slots read.
struct probe_cost {
    double mean = 0;
    std::size_t worst = 0;        // of the keys present
    std::size_t longest_run = 0;  // bounds the probe of any key, absent ones included
};

// Inserts keys numbered in order into t and measures the probes that find them, checking
// each finds its own number.
probe_cost insert_and_measure(table& t, const std::vector<std::uint64_t>& keys) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        int index = static_cast<int>(i);
        EXPECT_TRUE(vorlix_detail::table_insert(t, keys[i], index));
    }
    probe_cost cost;
    std::size_t total = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const vorlix_detail::slot& s = vorlix_detail::table_probe(t, keys[i]);
        EXPECT_EQ(s.key, keys[i]);
        EXPECT_EQ(s.index, static_cast<int>(i));
        const std::size_t at = static_cast<std::size_t>(&s - t.slots);
        const std::size_t slots_read = ((at - vorlix_detail::slot_of(t, keys[i])) & t.mask) + 1;
        total += slots_read;
        cost.worst = std::max(cost.worst, slots_read);
    }
    cost.mean = static_cast<double>(total) / static_cast<double>(keys.size());
    std::size_t start = 0;
    while (t.slots[start].key != vorlix_detail::empty_key) ++start;
    std::size_t run = 0;
    for (std::size_t n = 1; n <= t.mask + 1; ++n) {
        run = t.slots[(start + n) & t.mask].key != vorlix_detail::empty_key ? run + 1 : 0;
        cost.longest_run = std::max(cost.longest_run, run);
    }
    return cost;
}

// Random colours in a table of the converter's size: what a flood must not exceed.
probe_cost random_cost() {
    std::mt19937 random(5);
    table t;
    EXPECT_TRUE(vorlix_detail::table_init(t, log2_slots));
    const probe_cost cost = insert_and_measure(t, random_colours(random, flood_size));
    std::free(t.slots);
    return cost;
}

TEST(ColourHash, FloodAimedAtTheOldHashCostsWhatRandomColoursCost) {
    const std::vector<std::uint64_t> keys = flood(old_home);
    ASSERT_EQ(keys.size(), std::size_t{flood_size});
    // One window of home slots: under the old hash these made a single run, and finding one
    // of them read about 16000 slots.
    EXPECT_LT(home_spread(keys, old_home), 200U);

    table t;
    ASSERT_TRUE(vorlix_detail::table_init(t, log2_slots));
    const probe_cost flooded = insert_and_measure(t, keys);
    const probe_cost baseline = random_cost();
    std::free(t.slots);
    EXPECT_LT(flooded.mean, baseline.mean + 0.25);
    EXPECT_LT(flooded.mean, 2.0);
    EXPECT_LE(flooded.longest_run, t.limit);
    EXPECT_LE(flooded.worst, t.limit + 1);
}

// An attacker who knew the secret could aim as well; the run limit must then rebuild the
// table under a new secret, and lookups stay as cheap as for random colours.
TEST(ColourHash, FloodAimedAtAKnownSecretIsRebuiltAway) {
    const hash_seed known{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL, 0x0F1E2D3C4B5A6978ULL,
                          0x8796A5B4C3D2E1F0ULL};
    const auto known_home = [&](std::uint64_t key) {
        return static_cast<std::size_t>(vorlix_detail::keyed_hash(key, known) >>
                                        (64 - log2_slots));
    };
    const std::vector<std::uint64_t> keys = flood(known_home);
    ASSERT_EQ(keys.size(), std::size_t{flood_size});
    EXPECT_LT(home_spread(keys, known_home), 200U);

    table t;
    ASSERT_TRUE(vorlix_detail::table_init(t, log2_slots, known));
    const probe_cost cost = insert_and_measure(t, keys);
    EXPECT_NE(t.seed, known);
    EXPECT_EQ(t.used, keys.size());
    EXPECT_LT(cost.mean, random_cost().mean + 0.25);
    EXPECT_LE(cost.longest_run, t.limit);
    EXPECT_LE(t.limit, 100U);
    std::free(t.slots);
}

// A table grown far past its first size, as the count of an image of many colours grows it,
// keeps every key, its number and the run limit.
TEST(ColourHash, GrowingKeepsEveryKeyWithinTheLimit) {
    std::mt19937 random(17);
    table t;
    ASSERT_TRUE(vorlix_detail::table_init(t, 4));
    const probe_cost cost = insert_and_measure(t, random_colours(random, 300000));
    EXPECT_EQ(t.mask + 1, std::size_t{1} << 20);
    EXPECT_LE(cost.longest_run, t.limit);
    EXPECT_LT(cost.mean, 2.0);
    std::free(t.slots);
}

// A key that lands beside a run of exactly the limit makes that run one too long: the table is
// rebuilt under another secret. Beside a run one shorter, the run reaches the limit and stays.
TEST(ColourHash, RunOnePastTheLimitIsRebuilt) {
    const hash_seed known{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL, 0x0F1E2D3C4B5A6978ULL,
                          0x8796A5B4C3D2E1F0ULL};
    const struct {
        const char* name;
        bool before;       // the key's home is just before the run (else just after it)
        std::size_t less;  // the run is the limit less this
        bool rebuilt;
    } cases[] = {
        {"just before a run of the limit", true, 0, true},
        {"just after a run of the limit", false, 0, true},
        {"just before a run one short of the limit", true, 1, false},
        {"just after a run one short of the limit", false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table t;
        ASSERT_TRUE(vorlix_detail::table_init(t, 8, known));
        constexpr std::size_t home = 100;
        std::uint64_t key = 0;
        while (vorlix_detail::slot_of(t, key) != home) ++key;
        const std::size_t run = t.limit - c.less;
        const std::size_t start = c.before ? home + 1 : home - run;
        std::vector<std::uint64_t> keys;
        for (std::size_t i = 0; i < run; ++i) {
            keys.push_back(pack(static_cast<pixval>(1000 + i), 0, 0));
            t.slots[(start + i) & t.mask] = {keys.back(), static_cast<int>(i)};
        }
        t.used = run;
        int index = static_cast<int>(run);
        keys.push_back(key);
        ASSERT_TRUE(vorlix_detail::table_insert(t, key, index));
        EXPECT_EQ(!(t.seed == known), c.rebuilt);
        EXPECT_EQ(t.used, keys.size());
        if (c.rebuilt) {
            for (std::size_t i = 0; i < keys.size(); ++i)
                EXPECT_EQ(vorlix_detail::table_probe(t, keys[i]).index, static_cast<int>(i));
        }
        std::size_t longest = 0;
        std::size_t length = 0;
        for (std::size_t i = 0; i < 2 * (t.mask + 1); ++i) {
            length = t.slots[i & t.mask].key != vorlix_detail::empty_key ? length + 1 : 0;
            longest = std::max(longest, length);
        }
        EXPECT_LE(longest, t.limit);
        std::free(t.slots);
    }
}

// Every count and every hash has its own secret, yet the list is in first-seen order with
// exact counts, and a colour's index is its place in the list.
TEST(ColourHash, ListAndIndicesDoNotDependOnTheSecret) {
    std::mt19937 random(23);
    std::vector<std::uint64_t> keys = random_colours(random, 5000);
    std::uniform_int_distribution<std::size_t> pick(0, keys.size() - 1);
    std::vector<pixel> pixels;
    for (int i = 0; i < 300 * 200; ++i) {
        const std::uint64_t key = keys[pick(random)];
        pixels.push_back({static_cast<pixval>(key >> 32), static_cast<pixval>((key >> 16) & 0xFF),
                          static_cast<pixval>(key & 0xFF)});
    }
    std::vector<pixel*> rows;
    for (int row = 0; row < 200; ++row) rows.push_back(pixels.data() + 300 * row);

    std::vector<pixel> first_seen;
    std::map<std::uint64_t, int> counts;
    for (const pixel& p : pixels)
        if (counts[pack(p.r, p.g, p.b)]++ == 0) first_seen.push_back(p);

    for (int run = 0; run < 2; ++run) {
        int colours = 0;
        colorhist_vector hist = ppm_computecolorhist(rows.data(), 300, 200, 1 << 30, &colours);
        ASSERT_NE(hist, nullptr);
        ASSERT_EQ(colours, static_cast<int>(first_seen.size()));
        for (int i = 0; i < colours; ++i) {
            ASSERT_EQ(hist[i].color, first_seen[static_cast<std::size_t>(i)]) << i;
            EXPECT_EQ(hist[i].value, counts[pack(hist[i].color.r, hist[i].color.g, hist[i].color.b)]);
        }
        colorhash_table hash = ppm_colorhisttocolorhash(hist, colours);
        for (int i = 0; i < colours; ++i) EXPECT_EQ(ppm_lookupcolor(hash, &hist[i].color), i);
        ppm_freecolorhash(hash);
        ppm_freecolorhist(hist);
    }
}

// The converter on a flood against the old hash: each run draws its own secrets, and the
// drawings are the same byte for byte.
TEST(ColourHash, ConversionIsTheSameWhateverTheSecret) {
    const std::vector<std::uint64_t> keys = flood(old_home);
    std::vector<pixel> pixels;
    for (int i = 0; i < 256 * 160; ++i) {
        const std::uint64_t key = keys[static_cast<std::size_t>(i) % keys.size()];
        pixels.push_back({static_cast<pixval>(key >> 32), static_cast<pixval>((key >> 16) & 0xFF),
                          static_cast<pixval>(key & 0xFF)});
    }
    const std::string image = temp_file(make_ppm(256, 160, 255, pixels), "flood.ppm");
    const run_result first = run_program(quorvec_path(), {image});
    const run_result second = run_program(quorvec_path(), {image});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_FALSE(first.out.empty());
    EXPECT_TRUE(first.out == second.out);
}

}  // namespace
