// Error diffusion of an image to the drawing palette: the labels of its rows, from the top, in
// place of the nearest palette colour of each distinct colour.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "palette.h"
#include "vorlix.h"

// The exact nearest palette entry of any colour, by the distance and tie rule of colour
// matching, without 256 distance computations: the colour cube is cut into cells of 4 values
// a side, and a cell gets, when a colour first falls in it, the entries that can be nearest to
// a colour in it, found among those of the block of 8 a side around it, themselves found among
// those of the cube of 16 a side and the region of 32 a side around. Nearly every cell has
// at most four; such a cell points to a short list of exactly four, shared by all the cells
// with the same ones, which a search compares without a branch. A cell of five to eight
// points to two short lists one after the other; a few have more, in a long list.
// The tables are set up a cube of 16 values a side (4 x 4 x 4 cells, 2 x 2 x 2 blocks) at a
// time, when a colour first falls in it, and started again by clearing the cells of the cubes
// set up: past their first making, what a conversion clears and fills follows the colours it
// meets, not the size of the tables.
struct nearest_entries {
    static constexpr int cell_shift = 2;
    static constexpr int cells_per_side = 256 >> cell_shift;
    static constexpr int block_shift = 3;
    static constexpr int blocks_per_side = 256 >> block_shift;
    static constexpr int cube_shift = 4;
    static constexpr int cubes_per_side = 256 >> cube_shift;
    static constexpr int cells_per_cube = 64;
    static constexpr int blocks_per_cube = 8;
    static constexpr int region_shift = 5;
    static constexpr int regions_per_side = 256 >> region_shift;
    static constexpr int short_length = 4;
    // Per cell: the number of its short list, below two_lists; two_lists + the number of the
    // first of its two; long_list | the number of its long list; or unknown (every cell of a
    // cube not set up).
    static constexpr std::uint16_t two_lists = 0x4000;
    static constexpr std::uint16_t long_list = 0x8000;
    static constexpr std::uint16_t unknown = 0xFFFF;
    static constexpr int most_shorts = two_lists;  // short lists, alone or in twos
    static constexpr int most_longs = 0x7FFF;
    std::unique_ptr<std::uint16_t[]> cells;
    // Per cube: whether its blocks and its list have been set up and its cells may be known.
    std::vector<unsigned char> known_cubes;
    // Each short list, in increasing order of entry number (a list of fewer repeats its last),
    // in one cache line: per candidate its colour as red << 36 | green << 18 | blue, and as base
    // its squared length << 32 | its entry number << 24 | its colour. With w = w_red |
    // w_green << 18 | w_blue << 36, bits 36 to 53 of w x colour (modulo 2^64) are the dot
    // product w . colour: it is below 2^18, the partial products below it sum to less than
    // 2^36, and those above fall from bit 54. (The squared distance to w less w's squared
    // length) << 32 | the same is then base - (w . colour) << 33, and the least of those is the
    // nearest candidate, the lowest entry number of equally near ones, with its colour.
    struct alignas(64) short_candidates {
        std::uint64_t colour[short_length];
        std::int64_t base[short_length];
    };
    std::vector<short_candidates> shorts;
    // A cell word by the entry numbers of its short lists, a byte each (those of one list are
    // below 2^32; of two, not, the second entry being above 0).
    std::unordered_map<std::uint64_t, std::uint16_t> short_numbers;
    // Each long list at its place in long_entries: its length less 1, then per candidate its
    // red, green, blue and entry number.
    std::vector<std::uint32_t> longs;
    std::vector<unsigned char> long_entries;
    // Lists of candidates of cubes and blocks: each its length less 1, then its entry numbers.
    std::vector<unsigned char> lists;
    std::vector<unsigned char> all_entries;  // every entry, in that form
    // Per region of 32 values a side: unknown, or the place of its list in lists.
    static constexpr std::uint32_t unknown_block = 0xFFFFFFFFU;
    std::vector<std::uint32_t> regions;
    // Per cube, once known: the place of its list in lists.
    std::unique_ptr<std::uint32_t[]> cube_lists;
    // Per block of 8 a side, the 8 of a cube together: unknown, or the place of its list in
    // lists. Only the blocks of a known cube hold a word.
    std::unique_ptr<std::uint32_t[]> blocks;
    std::array<palette_colour, palette_entries> palette{};
    int palette_size = 0;
};

// What error diffusion carries from row to row. Rows are dithered in order from the top.
struct dither_state {
    const compact_image* image = nullptr;
    nearest_entries nearest;
    std::vector<unsigned char> scale;   // sample as read -> 0 to 255 (v x 255 / maxval)
    std::vector<unsigned char> colour;  // the row on the 0 to 255 scale, red, green, blue
    std::vector<std::int16_t> wanted;   // per component 16c + 8 + the errors carried into it
    // The error d of every pixel of the last three rows, row y in slot y % 3, three a pixel,
    // with a pixel's room of zeros at each end for the shares that fall outside the image:
    // the next row takes its carried errors from them.
    std::vector<std::int16_t> errors;
    int next_row = 0;

    dither_state() = default;
    dither_state(const dither_state&) = delete;
    dither_state& operator=(const dither_state&) = delete;
    // Leaves the nearest-entry tables to the next state started on this thread.
    ~dither_state();
};

// Prepares the dithering of image to the first palette.size() entries of palette (the
// drawing palette after the background swap; 1 to 256 entries). Transparency has been
// composited over the background colour when the image was read. The nearest-entry tables
// depend on those entries alone: those of the state, or of the last state ended on this
// thread, are kept as they are when their entries are the same.
void start_dither(dither_state& state, const compact_image& image,
                  std::span<const palette_colour> palette);

// Writes the palette numbers of the next row (0 at the first call) into labels (image.cols
// bytes).
void dither_row(dither_state& state, unsigned char* labels);

// The nearest of the palette entries to (red, green, blue), each 0 to 255.
int nearest_entry(nearest_entries& nearest, int red, int green, int blue);

// The dithered rows of an image as a scan uses them, from the top: made by helper threads
// ahead of the scan, into room for all the rows or a ring of a few, or without helpers each
// made when it is first asked for. The bytes are the same either way.
// With several helpers each row is cut into as many pieces, one a helper, side by side, as
// wide as each helper's speed in the rows before allows, so that all take about as long. A
// piece's first pixel waits for the error of the pixel before it, the last of the piece before
// in the row's direction, so each piece is first dithered as if that error were 0, and once
// the piece before is final, dithered again from its start with the true error, until a pixel
// gets the error it got the first time: from there on every pixel is as before. Errors die
// away within a few pixels (7/16 of a pixel's error goes on to the next), so the second pass is
// short, and the last error of a piece is nearly always the one its first pass left: the
// second pass starts from that one, and once the piece before is final only its check waits.
// A row starts once the pieces it reads of the row above are final. When the pieces together
// go slower than one thread would (other programs hold the processors), half as many pieces
// (rounded up) go on, and half of those if they are slow too, down to one helper making whole
// rows alone, for a stretch of rows; then all the pieces try again from the row after it.
class dithered_rows {
public:
    // room: labels for room_rows rows of image.cols bytes each; row y goes to row y % room_rows.
    // helpers: how many threads dither while the caller scans (fewer if fewer can be had, or
    // if the rows are too narrow to cut into so many pieces).
    // slow_from, slow_rounds: once the last piece reaches row slow_from, that round of pieces
    // ends as it does when the pieces are too slow, and so do the next rounds that reach it,
    // slow_rounds rounds in all (for tests; by default no such row).
    // share_rows: the rows in which the pieces keep their columns, at least as many as pieces
    // (for tests; 0 chooses). stretch_rows: the rows of the first stretch with fewer pieces,
    // four times as many each time after (for tests; 0 chooses).
    dithered_rows(dither_state& state, unsigned char* room, int room_rows, int helpers,
                  int slow_from = std::numeric_limits<int>::max(), int share_rows = 0,
                  int stretch_rows = 0, int slow_rounds = 1);
    dithered_rows(const dithered_rows&) = delete;
    dithered_rows& operator=(const dithered_rows&) = delete;
    // Stops the helpers, if any, at their next row.
    ~dithered_rows();

    // Whether helpers make the rows (else wait_for makes them, on one thread at a time).
    bool ahead() const { return !helpers_.empty(); }
    // Waits until rows 0 to end - 1 are dithered; a failure of a helper is thrown again here.
    void wait_for(int end);
    // The labels of row y, dithered and not yet released.
    unsigned char* row(int y) {
        return room_ + static_cast<std::size_t>(y % room_rows_) * row_bytes_;
    }
    // Rows before end are no longer used: their room may take new rows.
    void release(int end);

private:
    // A counter that threads wait on, in cache lines of its own. A thread about to sleep
    // until the value reaches what it wants notes that, so that a count short of what every
    // sleeper wants wakes none: the scanners sleep through the rows of a band, and the helper
    // that makes a row's last piece would otherwise wake them at every row, 1 to 7 us of each
    // row's 45 before the next row can begin (photo8: 9,766 futex calls and 6,122 switches of
    // thread a run, against 1,169 and 687).
    struct alignas(64) counter {
        std::atomic<int> value{0};
        // The least value a sleeper wants; the largest int when none sleeps.
        std::atomic<int> least_wanted{std::numeric_limits<int>::max()};
        std::mutex lock;
        std::vector<int> wanted;  // under lock: what each sleeper wants
    };
    // A piece's last error after its first pass, for rows of each parity.
    struct alignas(64) piece_end {
        std::int16_t error[2][3];
    };
    // What a column of a piece's first passes took in the last few shares of rows, share s in
    // slot s % cost_slots: the pieces' columns for share s + 2 follow them.
    static constexpr int cost_slots = 4;
    struct alignas(64) piece_costs {
        std::atomic<long long> cost[cost_slots];
    };
    void dither_piece(int piece);
    void await(counter& c, int want);
    void check_window(int base);
    void note_left();
    void end_round(int base);
    void publish(counter& c, int value);
    void stop_all();

    dither_state& state_;
    unsigned char* room_;
    int room_rows_;
    std::size_t row_bytes_;
    int rows_;
    int slow_from_;
    int slow_rounds_;
    int pieces_ = 0;
    // The pieces of the round under way (the first of them on helpers 0 up), and the row at
    // which it ends; both set by helper 0 before the round begins.
    int active_ = 0;
    int round_end_ = std::numeric_limits<int>::max();
    std::vector<std::thread> helpers_;
    std::unique_ptr<counter[]> final_;  // per piece: the rows in which it is final
    // Per piece: the rows whose first pass is done, and the last error each left.
    std::unique_ptr<counter[]> first_passes_;
    std::unique_ptr<piece_end[]> first_ends_;
    std::unique_ptr<piece_costs[]> costs_;
    // Rows in which the pieces keep their columns; at least as many as pieces, so that every
    // piece has left a share of rows before any piece begins the share two after it.
    int share_rows_;
    int stretch_rows_;
    counter made_;                      // rows dithered
    counter released_;                  // rows whose room may be used again
    counter started_;                   // 1 once every helper may begin
    std::atomic<bool> stop_{false};
    std::atomic<bool> ending_{false};  // the round ends: the helpers leave it for helper 0
    std::atomic<bool> slow_{false};    // the round ends because the pieces were too slow
    // The time the pieces spent on their first passes since the window began, summed; helper 0
    // alone keeps the window.
    std::atomic<long long> busy_ns_{0};
    std::chrono::steady_clock::time_point window_start_;
    int slow_windows_ = 0;
    counter left_;     // the times a helper past helper 0 has left a round of pieces
    counter resumed_;  // the rounds after which helper 0 has set up the next one
    std::atomic<int> resume_from_{0};  // the first row of the next round
    std::mutex failure_lock_;
    std::exception_ptr failure_;
};
