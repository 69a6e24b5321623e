// The drawing writer: the palette step, the row scan into runs (in vector mode in bands of rows
// on the threads), and the growth of runs into rectangles, handed to the slide or KVF back end
// chosen for the drawing.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "back_ends.h"
#include "colour_reduction.h"
#include "dither.h"
#include "fork_join.h"
#include "labels.h"
#include "palette.h"
#include "quorvec.h"
#include "records.h"

drawing_job make_drawing_job(const settings_record& settings, std::FILE* output,
                             const char* output_name, drawing_progress* progress) {
    return {settings, output, output_name, drawing_palette(settings.background), progress};
}

namespace {

// The three ways a drawing is made; a KVF file has no vectors, so it is always filled.
enum class drawing_mode { slide_vectors, slide_fills, kvf_solids };

drawing_mode mode_of(const settings_record& settings) {
    if (settings.interchange) return drawing_mode::kvf_solids;
    return settings.filled ? drawing_mode::slide_fills : drawing_mode::slide_vectors;
}

// Pushes out what is still buffered; a full disk or a closed pipe would otherwise end the
// program with status 0 and a cut drawing.
void finish_output(const drawing_job& job, const record_block& block) {
    errno = 0;
    const bool flushed = std::fflush(job.output) == 0;
    // A large block that failed went past the stream's buffer, which may then hold nothing to
    // fail again: its reason was kept.
    const int reason = errno != 0 ? errno : block.failure();
    if (flushed && !std::ferror(job.output)) return;
    if (reason != 0) {
        pm_error("error writing the drawing to %s: %s", job.output_name, std::strerror(reason));
    }
    pm_error("error writing the drawing to %s", job.output_name);
}

inline std::uint64_t eight_labels(const unsigned char* at) {
    std::uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Eight copies of a label: a word that equals eight labels in memory exactly when each of
// them is this one, whatever the host's byte order.
inline std::uint64_t repeated(unsigned char label) {
    return std::uint64_t{label} * 0x0101010101010101ULL;
}

// The labels before the first that differs in eight that are not all the same as the run's:
// different is nonzero, the eight labels xor eight copies of the run's.
inline int same_before(std::uint64_t different) {
    const int bits = std::endian::native == std::endian::little ? std::countr_zero(different)
                                                                : std::countl_zero(different);
    return bits / 8;
}

// The end of the run of label that starts at x: the first column after it. Eight labels at a
// time, the run's end among them found without a branch: in a photograph runs are short, and a
// test per label mispredicts at nearly every run's end.
inline int run_end(const unsigned char* line, int x, int cols, unsigned char label) {
    const std::uint64_t all = repeated(label);
    ++x;
    for (; x + 8 <= cols; x += 8) {
        const std::uint64_t different = eight_labels(line + x) ^ all;
        if (different != 0) return x + same_before(different);
    }
    while (x < cols && line[x] == label) ++x;
    return x;
}

// Eight labels from at with the first in the low byte, whatever the host's byte order.
inline std::uint64_t eight_labels_low_first(const unsigned char* at) {
    if constexpr (std::endian::native == std::endian::little) return eight_labels(at);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | at[i];
    return v;
}

// The high bit of each byte of v that is not 0.
inline std::uint64_t nonzero_bytes(std::uint64_t v) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    return (((v & low7) + low7) | v) & ~low7;
}

// The fewest of count depths.
inline int least(const unsigned char* depths, std::size_t count) {
    unsigned char m = depths[0];
    for (std::size_t x = 1; x < count; ++x) m = depths[x] < m ? depths[x] : m;
    return m;
}

// Row y as the scan sees it: background where a rectangle from above took it.
void hide_taken(const int* taken_through, int cols, int y, unsigned char* line) {
    for (int x = 0; x < cols; ++x) line[x] = taken_through[x] >= y ? 0 : line[x];
}

// Adds what one part of a drawing holds to what the drawing holds.
void add_counts(drawing_summary& to, const drawing_summary& from) {
    to.shapes += from.shapes;
    to.colour_changes += from.colour_changes;
    to.colours |= from.colours;
    to.drawn_pixels += from.drawn_pixels;
}

// The scan of one drawing into back end: runs of a row become vectors, or (filled) rectangles
// grown over the rows below, with a colour change before each run of a new colour. What is
// written is counted here, the same for every back end.
template <typename back_end, bool filled>
class drawing_scan {
public:
    drawing_scan(back_end& out, int cols, int rows) : out_(out), rows_(rows) {
        counts_.pixels = static_cast<long long>(cols) * rows;
        if constexpr (filled) {
            taken_through_.assign(static_cast<std::size_t>(cols), -1);
            line_.resize(static_cast<std::size_t>(cols));
        }
    }

    // One row of labels, cut into runs of one palette colour; background runs are skipped.
    void scan_row(const unsigned char* labels, int cols, int y) {
        if constexpr (!filled) {
            scan_vector_row(labels, cols, y);
        } else {
            // A copy: the labels may be scanned again, and by other scans.
            unsigned char* line = line_.data();
            std::memcpy(line, labels, static_cast<std::size_t>(cols));
            hide_taken(taken_through_.data(), cols, y, line);
            for (int x = 0; x < cols;) {
                const unsigned char label = line[x];
                const int end = run_end(line, x, cols, label);
                if (label != 0) emit_run(label, y, x, end - 1);
                x = end;
            }
        }
    }

    // What filled mode grows rectangles on: how far each pixel's label continues downward.
    // With more, the depths come a part at a time: more(y) makes those of row y final and
    // returns how many rows from the top are.
    void set_depths(const depth_plane* depths, std::function<int(int)> more = {}) {
        depths_ = depths;
        more_ = std::move(more);
        final_rows_ = more_ ? 0 : rows_;
    }
    const drawing_summary& counts() {
        take_colours();
        return counts_;
    }
    // What was counted since the last call, the counts then started again.
    drawing_summary take_counts() {
        take_colours();
        drawing_summary taken = counts_;
        counts_ = drawing_summary{};
        return taken;
    }
    // The colour of the last colour change written, -1 for none.
    int current_colour() const { return current_colour_; }

    // Per column the last row a rectangle has taken there (-1 for none: any row above the
    // next means none); with current_colour(), all that the rows scanned so far leave to the
    // next.
    std::vector<int>& taken_through() { return taken_through_; }
    // Goes on from a scan of the rows above whose last colour change was colour (and whose
    // taken_through() is given to this one's).
    void continue_colour(int colour) { current_colour_ = colour; }

private:
    // Vector mode's row y, its records made in place: runs found eight labels at a time, where
    // a label differs from the next, and the scan's state in locals (the records' stores could
    // otherwise be taken to change it). In a photograph runs are short, and a test per label,
    // or a search from each run's start for its end, waits at every run.
    void scan_vector_row(const unsigned char* line, int cols, int y) {
        unsigned char* at = out_.end();
        int colour = current_colour_;
        long long shapes = 0;
        long long changes = 0;
        long long drawn = 0;
        const int row = rows_ - 1 - y;
        int first = 0;  // the column the run ending next begins at
        const auto run_to = [&](int last) {
            const unsigned char label = line[last];
            if (label != 0) {
                if (label != colour) {
                    at = put_slide_colour(at, label);
                    ++changes;
                    drawn_colours_[label] = 1;
                    colour = label;
                }
                at = put_slide_vector(at, first, row, last, row);
                ++shapes;
                drawn += last + 1 - first;
            }
            first = last + 1;
        };
        int x = 0;
        for (; x + 9 <= cols; x += 8) {
            std::uint64_t ends = nonzero_bytes(eight_labels_low_first(line + x) ^
                                               eight_labels_low_first(line + x + 1));
            for (; ends != 0; ends &= ends - 1) run_to(x + std::countr_zero(ends) / 8);
        }
        for (; x + 1 < cols; ++x)
            if (line[x] != line[x + 1]) run_to(x);
        if (cols > 0) run_to(cols - 1);
        out_.set_end(at);
        current_colour_ = colour;
        counts_.shapes += shapes;
        counts_.colour_changes += changes;
        counts_.drawn_pixels += drawn;
    }

    // Vector mode's colours drawn since the counts were last taken, into the counts.
    void take_colours() {
        if constexpr (!filled) {
            for (std::size_t k = 0; k < drawn_colours_.size(); ++k)
                if (drawn_colours_[k] != 0) counts_.colours.set(k);
            drawn_colours_.fill(0);
        }
    }

    // The filled run of colour from column first to last (both included) in image row row.
    void emit_run(int colour, int row, int first, int last) {
        if (colour != current_colour_) {
            out_.colour(colour);
            ++counts_.colour_changes;
            counts_.colours.set(static_cast<std::size_t>(colour & 0xFF));
            current_colour_ = colour;
        }
        const int last_row = rows_ - 1;
        ++counts_.shapes;
        // Greedy growth: take each following row whose labels under the run all match it,
        // as many as the least depth under the run's pixels (at the largest depth, the rows
        // below that depth tell the rest). None of those rows has been taken yet: a
        // rectangle from a row above that reached them would have taken the run's own
        // pixels too. What is taken the scan of those rows sees as background.
        const auto width = static_cast<std::size_t>(last - first + 1);
        int below = row + 1;
        for (int from = row;;) {
            if (from >= final_rows_) final_rows_ = more_(from);
            const int depth = least(depths_->row(from) + first, width);
            below += depth;
            if (depth < max_depth) break;
            from += max_depth;
        }
        for (int x = first; x <= last; ++x)
            taken_through_[static_cast<std::size_t>(x)] = below - 1;

        const int top = last_row - row + 1;
        const int bottom = top - (below - row);
        counts_.drawn_pixels += static_cast<long long>(last + 1 - first) * (top - bottom);
        out_.fill(first, last + 1, top, bottom);
    }

    back_end& out_;
    int rows_;
    int current_colour_ = -1;  // colour of the last colour change written
    drawing_summary counts_;
    const depth_plane* depths_ = nullptr;
    std::function<int(int)> more_;
    int final_rows_ = 0;  // rows from the top whose depths are final
    // Per column the last row that a rectangle has taken there (-1 for none).
    std::vector<int> taken_through_;
    std::vector<unsigned char> line_;  // the row as the scan sees it
    // Vector mode: per palette colour, whether a colour change to it has been written since
    // the counts were last taken.
    std::array<unsigned char, 256> drawn_colours_{};
};

// Of the job's threads, those that diffuse beside the others threads that scan: at most half
// the processors. Diffusing pieces of a row wait for each other every few microseconds, so one
// of them put off by another program holds up all: the other half is left to the rest of the
// system (photo8, -dither, 15 processors: 11 helpers 0.26 to 0.30 s on a quiet machine, 8
// helpers 0.30 to 0.34 s; with other programs busy on 5 to 6 of them, 11 helpers are slower
// than one, 8 are not).
int diffusing_helpers(int threads, int others) {
    const int usable = std::min(threads, available_processors());
    return std::max(0, std::min(usable - others, usable / 2));
}

// With error diffusion, about one thread in this many scans (in vector mode the ring's bands,
// in the filled modes bands of rows); the others diffuse.
constexpr int scanning_share = 4;

// The rows that the filled modes' depths are measured in at a time once error diffusion runs
// ahead on its helpers (each part measures max_depth rows more, measured again with the next).
constexpr int depth_part_rows = 512;

// The depths of a dithered drawing, measured a part at a time behind error diffusion by
// whichever scanning thread first needs more.
class depth_frontier {
public:
    depth_frontier(depth_plane& depths, dithered_rows& made, const unsigned char* labels,
                   int cols, int rows)
        : depths_(depths), made_(made), labels_(labels), rows_(rows) {
        prepare_depths(depths, cols, rows);
    }

    // Makes the depths of row y final; returns how many rows from the top are.
    int through(int y) {
        const std::lock_guard<std::mutex> hold(lock_);
        while (final_rows_ <= y) {
            const int want = final_rows_ + depth_part_rows + max_depth;
            const int end = want < rows_ ? want : rows_;
            made_.wait_for(end);
            measure_label_depths_between(depths_, labels_, final_rows_, end);
            final_rows_ = end == rows_ ? rows_ : end - max_depth;
        }
        return final_rows_;
    }

private:
    depth_plane& depths_;
    dithered_rows& made_;
    const unsigned char* labels_;
    int rows_;
    std::mutex lock_;
    int final_rows_ = 0;
};

// A back end that drops what it is given: the scan of rows only for what they leave to the
// rows below.
struct dropped_records {
    void colour(int) {}
    void fill(int, int, int, int) {}
};

// The pixels of a band of the filled scan of a dithered drawing on several threads, at least,
// and the rows above a band that its first scan begins with when the band above is not yet
// written. A wrong guess of what is taken dies away by about a third a row (photo8: from about
// 700 columns after one row), so that after 32 rows of warm-up about 2 rows of a band are
// scanned again in its turn (after 16, about 10). Bands of 64 rows of photo8, 14 MB of -poly
// records each: in its turn a band's first rows are scanned again one after the other, so
// narrower bands wait more (32 rows: 1.2 to 1.3 s against 0.9 to 1.0 s).
constexpr long long filled_band_pixels = 1 << 19;
constexpr int warm_up_rows = 32;

// Whether two scans, past row y, are the same from there on: the same rows taken below y in
// every column (the last colour change is compared apart).
template <typename kept_type>
bool same_scan_state(const int* one, const kept_type* other, int cols, int y) {
    bool same = true;
    for (int x = 0; x < cols; ++x)
        same &= std::max(one[x], y) == std::max(static_cast<int>(other[x]), y);
    return same;
}

// One band of rows of the filled scan on several threads: the records of its first scan, what
// that scan began from, and after each row what it had left and made.
struct filled_band {
    struct row_end {
        long long bytes = 0;     // the records through this row
        int colour = -1;         // the last colour change
        drawing_summary counts;  // the row's own
    };
    kept_records records;
    std::vector<int> start;  // taken_through() as the scan began
    int start_colour = -1;
    // taken_through() after each row, cols a row (drawings are at most 32767 rows high).
    std::vector<std::int16_t> states;
    std::vector<row_end> ends;
};

// What the bands of the filled scan make of a drawing, and whether every write went through.
struct band_results {
    drawing_summary counts;
    bool written = true;
};

// The filled scan of a dithered drawing with error diffusion ahead on helpers, in bands of rows
// on threads threads, written through out in order, byte for byte one scan down the image.
// Which pixels a row leaves to the rows below depends on every rectangle begun above it, so a
// band does not wait for that: it is scanned first from the end of the band above when that
// is written by then, else from a scan of the rows just above it begun with nothing taken;
// then, in its turn, its first rows are scanned again straight into out from the true end of
// the band above, only until a row leaves the same as the first scan did, and the first scan's
// records from there on follow. A row's rectangles depend only on its labels and depths, the
// columns taken from above and the last colour.
template <typename back_end>
band_results scan_dithered_bands(back_end& out, record_block& block, const drawing_job& job,
                                 const unsigned char* labels, depth_frontier& frontier,
                                 const depth_plane& depths, int threads, int cols, int rows) {
    const int band_rows =
        job.filled_band_rows > 0
            ? job.filled_band_rows
            : static_cast<int>(std::clamp<long long>(filled_band_pixels / std::max(cols, 1), 1,
                                                     std::max(rows, 1)));
    const int bands = (rows + band_rows - 1) / band_rows;
    const auto row_bytes = static_cast<std::size_t>(cols);
    // Bands are written in order, so the ones under way are as many as the threads.
    const int spaces = std::max(1, std::min(threads, bands));
    std::vector<filled_band> space(static_cast<std::size_t>(spaces));
    band_results results;

    std::mutex lock;
    std::condition_variable moved;
    int written = 0;  // the bands written, the end of the last in carry
    bool stopped = false;
    std::vector<int> carry(row_bytes, -1);  // taken_through() at the end of the bands written
    int carry_colour = -1;
    using scan_type = drawing_scan<back_end, true>;
    const auto more_depths = [&](int y) { return frontier.through(y); };
    const auto scan_row = [&](auto& scan, int y, int& known) {
        if (y >= known) known = frontier.through(y);
        scan.scan_row(labels + static_cast<std::size_t>(y) * row_bytes, cols, y);
    };
    fork_join(spaces, bands, [&](int k) {
        filled_band& band = space[static_cast<std::size_t>(k % spaces)];
        const int first = k * band_rows;
        const int end = std::min(rows, first + band_rows);
        try {
            band.records.clear();
            record_block kept(band.records);
            back_end kept_out(kept, job.settings);
            scan_type scan(kept_out, cols, rows);
            scan.set_depths(&depths, more_depths);
            bool exact = false;  // the scan begins from the true end of the band above
            {
                const std::lock_guard<std::mutex> hold(lock);
                if (stopped) return;
                exact = written == k;
                if (exact) {
                    scan.taken_through() = carry;
                    scan.continue_colour(carry_colour);
                }
            }
            int known = 0;  // rows whose depths are final
            if (!exact) {
                dropped_records dropped;
                drawing_scan<dropped_records, true> warm(dropped, cols, rows);
                warm.set_depths(&depths, more_depths);
                for (int y = std::max(0, first - warm_up_rows); y < first; ++y)
                    scan_row(warm, y, known);
                band.start = warm.taken_through();
                band.start_colour = warm.current_colour();
                scan.taken_through() = band.start;
                scan.continue_colour(band.start_colour);
                band.states.resize(row_bytes * static_cast<std::size_t>(end - first));
            }
            band.ends.resize(static_cast<std::size_t>(end - first));
            for (int y = first; y < end; ++y) {
                scan_row(scan, y, known);
                const auto row = static_cast<std::size_t>(y - first);
                band.ends[row] = {kept.made(), scan.current_colour(), scan.take_counts()};
                if (!exact)
                    std::transform(
                        scan.taken_through().begin(), scan.taken_through().end(),
                        band.states.begin() + static_cast<std::ptrdiff_t>(row * row_bytes),
                        [](int t) { return static_cast<std::int16_t>(t); });
            }
            kept.pass();

            std::unique_lock<std::mutex> hold(lock);
            moved.wait(hold, [&] { return written == k || stopped; });
            if (stopped) return;
            hold.unlock();
            // Rows first through last scanned again from carry, then the kept records after them.
            int last = first - 1;
            drawing_summary counts;
            if (!exact) {
                scan_type again(out, cols, rows);
                again.set_depths(&depths, more_depths);
                again.taken_through() = carry;
                again.continue_colour(carry_colour);
                const auto same_after = [&](int y) {
                    if (y < first)
                        return again.current_colour() == band.start_colour &&
                               same_scan_state(again.taken_through().data(), band.start.data(),
                                               cols, y);
                    const auto row = static_cast<std::size_t>(y - first);
                    return again.current_colour() == band.ends[row].colour &&
                           same_scan_state(again.taken_through().data(),
                                           band.states.data() + row * row_bytes, cols, y);
                };
                while (last < end - 1 && !same_after(last)) scan_row(again, ++last, known);
                counts = again.take_counts();
                if (last == end - 1) {
                    carry.swap(again.taken_through());
                    carry_colour = again.current_colour();
                }
            }
            if (last < end - 1) {
                const long long from =
                    last < first ? 0 : band.ends[static_cast<std::size_t>(last - first)].bytes;
                band.records.pass_to(block, static_cast<std::size_t>(from));
                carry.swap(scan.taken_through());
                carry_colour = scan.current_colour();
                for (int y = last + 1; y < end; ++y)
                    add_counts(counts, band.ends[static_cast<std::size_t>(y - first)].counts);
            }
            add_counts(results.counts, counts);
            if (job.progress != nullptr)
                job.progress->rows_done.store(end, std::memory_order_relaxed);
            const bool failed = std::ferror(job.output) != 0;
            hold.lock();
            ++written;
            if (failed) {
                stopped = true;
                results.written = false;
            }
            moved.notify_all();
        } catch (...) {
            {
                const std::lock_guard<std::mutex> hold(lock);
                stopped = true;
            }
            moved.notify_all();
            throw;
        }
    });
    return results;
}

// Of the job's threads, those that scan the bands of a dithered filled drawing: a quarter of
// the processors, rounded up (photo8 on 15: 3 scanners 1.2 to 1.7 s, 4 0.9 to 1.0 s, 5 and 7
// no faster and more often held up by diffusion gone alone); at most half diffuse beside them.
int filled_scanners(int threads) {
    const int usable = std::min(threads, available_processors());
    return std::max(1, (usable + scanning_share - 1) / scanning_share);
}

// The filled drawing in back end: header, every row's runs grown into rectangles, end. A failed
// write stops the scan early (it shows once the block is next passed on): there is no point
// converting the rest of a huge image into a pipe that has gone. Growth looks at the rows
// below, so how far every label continues down is measured first. Without -dither each row is
// labelled as it is scanned. Error diffusion makes labels only from the top, so with it every
// label is kept; with more than one thread the diffusion runs ahead on helpers, the depths are
// measured a part at a time behind it and the rows scanned in bands behind them.
template <typename back_end>
drawing_summary scan_filled(back_end& out, record_block& block, const drawing_job& job,
                            const label_lookup& lookup, dither_state* dithering,
                            const compact_image& image) {
    const int cols = image.cols;
    const int rows = image.rows;
    out.header(cols, rows);
    drawing_scan<back_end, true> scan(out, cols, rows);
    depth_plane depths;
    const auto row_bytes = static_cast<std::size_t>(cols);
    bool failed = false;
    // Rows first to end - 1, row y at labels + (y - first) * cols.
    const auto scan_rows = [&](int first, int end, const unsigned char* labels) {
        for (int y = first; y < end && !failed; ++y) {
            scan.scan_row(labels + static_cast<std::size_t>(y - first) * row_bytes, cols, y);
            failed = std::ferror(job.output) != 0;
            if (job.progress != nullptr)
                job.progress->rows_done.store(y + 1, std::memory_order_relaxed);
        }
        return !failed;
    };
    drawing_summary counts;
    if (dithering != nullptr) {
        std::unique_ptr<unsigned char, decltype(&std::free)> plane(
            static_cast<unsigned char*>(
                std::malloc(row_bytes * static_cast<std::size_t>(rows) + 1)),
            &std::free);
        if (plane == nullptr) pm_error("out of memory");
        const int threads = job.settings.threads;
        const int scanners = filled_scanners(threads);
        dithered_rows made(*dithering, plane.get(), rows > 0 ? rows : 1,
                           diffusing_helpers(threads, scanners));
        if (made.ahead()) {
            depth_frontier frontier(depths, made, plane.get(), cols, rows);
            const band_results bands = scan_dithered_bands(out, block, job, plane.get(), frontier,
                                                           depths, scanners, cols, rows);
            counts = bands.counts;
            failed = !bands.written;
        } else {
            made.wait_for(rows);
            measure_label_depths(depths, plane.get(), cols, rows);
            scan.set_depths(&depths);
            scan_rows(0, rows, plane.get());
            counts = scan.counts();
        }
    } else {
        measure_depths(depths, lookup, image, job.settings.threads);
        scan.set_depths(&depths);
        // Labelled a band a thread at a time, the next band while this one is scanned.
        for_label_bands(lookup, image, job.settings.threads, false, scan_rows);
        counts = scan.counts();
    }
    counts.pixels = static_cast<long long>(cols) * rows;
    if (!failed) out.end();
    return counts;
}

// The records of one band of rows in vector mode, made in place by the scan: the buffer holds
// the most the band can make, so that no record checks for room.
class vector_band {
public:
    explicit vector_band(unsigned char* start) : start_(start), at_(start) {}

    unsigned char* end() const { return at_; }
    void set_end(unsigned char* at) { at_ = at; }
    // The colour of the band's first colour change, -1 for none. The band's scan starts with
    // no colour, so its records begin with a colour change, the colour in the word's low byte.
    int first_colour() const { return at_ == start_ ? -1 : start_[0]; }

private:
    unsigned char* start_;
    unsigned char* at_;
};

// A band's records take at most vector_band_bytes (its rows are chosen so), and there are
// spaces_per_thread bands under way a thread: a thread slow on one band (on a busy machine, say)
// holds the others up only once the bands after it have filled the spaces. At most 4 MiB a
// thread.
constexpr std::size_t vector_band_bytes = std::size_t{2} << 20;
constexpr int spaces_per_thread = 2;

// A band of vector mode: its records, made in place, and for labels made through the colour
// hash the row of labels they are made from and a hash of its own, whose lookups write its
// cache. Once scanned it waits for its turn to go to the block.
struct band_space {
    std::unique_ptr<unsigned char[]> records;
    std::unique_ptr<unsigned char[]> labels;
    std::unique_ptr<colorhash, decltype(&ppm_freecolorhash)> hash{nullptr, &ppm_freecolorhash};
    bool ready = false;  // scanned, not yet taken to the block
    unsigned char* end = nullptr;
    int first_colour = -1;
    int last_colour = -1;
    int rows_end = 0;
    drawing_summary counts;
};

// How vector mode cuts an image into bands: band rows are chosen so that a band's records fit
// vector_band_bytes at the worst case, and spaces bands are under way at once.
struct vector_band_plan {
    std::size_t row_records = 0;  // the most records a row can make
    int band_rows = 1;
    int bands = 0;
    int threads = 1;
    int spaces = 1;
};

// most_rows: a band's rows at most.
vector_band_plan plan_vector_bands(int cols, int rows, int threads, int most_rows) {
    vector_band_plan plan;
    plan.row_records = slide_vector_run_bytes * static_cast<std::size_t>(std::max(cols, 1));
    plan.band_rows = static_cast<int>(std::clamp<std::size_t>(
        vector_band_bytes / plan.row_records, 1,
        static_cast<std::size_t>(std::max(std::min(rows, most_rows), 1))));
    plan.bands = (rows + plan.band_rows - 1) / plan.band_rows;
    plan.threads = std::max(1, std::min(threads, plan.bands));
    plan.spaces = std::min(plan.threads * spaces_per_thread, std::max(plan.bands, 1));
    return plan;
}

// Labels of vector mode's bands made through lookup, each row as it is scanned.
class looked_up_rows {
public:
    looked_up_rows(const label_lookup& lookup, const compact_image& image, bool several)
        : lookup_(lookup),
          image_(image),
          own_hashes_(several && lookup.how == label_lookup::way::by_hash) {}

    void prepare(band_space& band) const {
        band.labels =
            std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(image_.cols));
        if (own_hashes_) band.hash.reset(own_hash(lookup_));
    }
    void wait_for(int) const {}
    unsigned char* row(band_space& band, int y) const {
        label_row(lookup_, own_hashes_ ? band.hash.get() : lookup_.hash, image_, y,
                  band.labels.get());
        return band.labels.get();
    }
    void release(int) const {}

private:
    const label_lookup& lookup_;
    const compact_image& image_;
    bool own_hashes_;
};

// Labels of vector mode's bands made by error diffusion, read from its ring; a band's rows are
// released once the band has gone to the block.
class diffused_rows {
public:
    explicit diffused_rows(dithered_rows& made) : made_(made) {}

    void prepare(band_space&) const {}
    void wait_for(int end) const { made_.wait_for(end); }
    unsigned char* row(band_space&, int y) const { return made_.row(y); }
    void release(int end) const { made_.release(end); }

private:
    dithered_rows& made_;
};

// Vector mode on plan.threads threads: each thread scans a band of rows at a time into records
// of its own, and the bands go to the block strictly in order, so that the drawing is the
// serial scan's byte for byte. A band starts with no colour, so its first colour change is
// dropped when the band before ended in that colour. A failed write stops the work at the next
// band.
template <typename row_source>
drawing_summary scan_vector_bands(slide_writer& out, record_block& block, const drawing_job& job,
                                  const vector_band_plan& plan, const row_source& source,
                                  int cols, int rows) {
    out.header(cols, rows);
    drawing_summary counts;
    counts.pixels = static_cast<long long>(cols) * rows;
    const int bands = plan.bands;
    const int spaces = plan.spaces;

    // Band k is made in space k % spaces once band k - spaces has gone to the block.
    std::vector<band_space> space(static_cast<std::size_t>(spaces));
    std::mutex lock;
    std::condition_variable handed_on;
    int handed = 0;        // the bands taken to the block
    bool stopped = false;  // a write or a band failed
    int carried = -1;      // the colour of the last colour change taken to the block
    const auto stop = [&] {
        {
            const std::lock_guard<std::mutex> hold(lock);
            stopped = true;
        }
        handed_on.notify_all();
    };
    // The next band to the block, by the one thread that took it.
    const auto take = [&](band_space& band) {
        const unsigned char* from = band.records.get();
        if (band.first_colour >= 0 && band.first_colour == carried) {
            from += 2;
            --band.counts.colour_changes;
        }
        if (band.last_colour >= 0) carried = band.last_colour;
        block.pass(from, static_cast<std::size_t>(band.end - from));
        source.release(band.rows_end);
        add_counts(counts, band.counts);
        if (job.progress != nullptr)
            job.progress->rows_done.store(band.rows_end, std::memory_order_relaxed);
        return std::ferror(job.output) == 0;
    };
    fork_join(plan.threads, bands, [&](int k) {
        band_space& band = space[static_cast<std::size_t>(k % spaces)];
        {
            std::unique_lock<std::mutex> hold(lock);
            handed_on.wait(hold, [&] { return handed > k - spaces || stopped; });
            if (stopped) return;
        }
        try {
            if (band.records == nullptr) {
                band.records = std::make_unique_for_overwrite<unsigned char[]>(
                    plan.row_records * static_cast<std::size_t>(plan.band_rows));
                source.prepare(band);
            }
            vector_band records(band.records.get());
            drawing_scan<vector_band, false> scan(records, cols, rows);
            const int first = k * plan.band_rows;
            band.rows_end = std::min(rows, first + plan.band_rows);
            source.wait_for(band.rows_end);
            for (int y = first; y < band.rows_end; ++y) scan.scan_row(source.row(band, y), cols, y);
            band.end = records.end();
            band.first_colour = records.first_colour();
            band.last_colour = scan.current_colour();
            band.counts = scan.counts();
        } catch (...) {
            stop();
            throw;
        }
        // Whoever finds the next band for the block ready takes it, and the ready ones after it.
        std::unique_lock<std::mutex> hold(lock);
        band.ready = true;
        while (!stopped && handed < bands) {
            band_space& next = space[static_cast<std::size_t>(handed % spaces)];
            if (!next.ready) break;
            next.ready = false;
            hold.unlock();
            const bool written = take(next);
            hold.lock();
            ++handed;
            if (!written) stopped = true;
            handed_on.notify_all();
        }
    });
    if (!stopped) out.end();
    return counts;
}

// Vector mode from labels made through lookup, on the job's threads.
drawing_summary scan_looked_up_vectors(slide_writer& out, record_block& block,
                                       const drawing_job& job, const label_lookup& lookup,
                                       const compact_image& image) {
    const vector_band_plan plan =
        plan_vector_bands(image.cols, image.rows, job.settings.threads, image.rows);
    return scan_vector_bands(out, block, job, plan, looked_up_rows(lookup, image, plan.threads > 1),
                             image.cols, image.rows);
}

// Vector mode from labels made by error diffusion: of the job's threads, most diffuse and the
// rest scan bands from the ring of rows they fill, which holds every band under way and one
// more. Without helpers each row is made when its band of one row is scanned, into a ring of
// one row.
drawing_summary scan_dithered_vectors(slide_writer& out, record_block& block,
                                      const drawing_job& job, dither_state& dithering) {
    const int cols = dithering.image->cols;
    const int rows = dithering.image->rows;
    const int threads = job.settings.threads;
    const int scanners = std::max(1, std::min(threads, available_processors()) / scanning_share);
    const int helpers = diffusing_helpers(threads, scanners);
    const vector_band_plan one_row = plan_vector_bands(cols, rows, 1, 1);
    vector_band_plan plan = helpers > 0 ? plan_vector_bands(cols, rows, scanners, rows) : one_row;
    const int ring =
        helpers > 0 ? std::min(std::max(rows, 1), (plan.spaces + 1) * plan.band_rows) : 1;
    std::vector<unsigned char> room(static_cast<std::size_t>(cols) *
                                    static_cast<std::size_t>(ring));
    dithered_rows made(dithering, room.data(), ring, helpers);
    if (!made.ahead()) plan = one_row;
    return scan_vector_bands(out, block, job, plan, diffused_rows(made), cols, rows);
}

}  // namespace

bool drawing_size_problem(const settings_record& settings, int cols, int rows, char* message,
                          std::size_t size) {
    if (mode_of(settings) == drawing_mode::kvf_solids)
        return kvf_writer::size_problem(settings, cols, rows, message, size);
    return slide_writer::size_problem(settings, cols, rows, message, size);
}

drawing_summary write_drawing(const compact_image& image, const colour_reduction& colours,
                              const drawing_job& job) {
    char too_large[160];
    if (drawing_size_problem(job.settings, image.cols, image.rows, too_large, sizeof too_large))
        pm_error("%s", too_large);

    // Labels by error diffusion, or through the reduction's colours on the 0 to 255 scale,
    // matched to the job's palette.
    const std::size_t colour_count = colours.colours.size();
    std::vector<unsigned char> palette_index(colour_count);
    label_lookup lookup;
    dither_state dithering;
    dither_state* dither = nullptr;
    if (job.settings.dither) {
        start_dither(dithering, image,
                     std::span(job.palette)
                         .first(static_cast<std::size_t>(job.settings.palette_size)));
        dither = &dithering;
    } else {
        std::vector<unsigned char> table(3 * colour_count);
        unsigned char* red = table.data();
        unsigned char* green = red + colour_count;
        unsigned char* blue = green + colour_count;
        fill_colour_table(colours, red, green, blue);
        match_colours(job.palette, static_cast<int>(colour_count), red, green, blue,
                      palette_index.data(), job.settings.palette_size);
        make_label_lookup(lookup, image, colours, palette_index.data());
    }

    if (job.progress != nullptr) {
        job.progress->rows_done.store(0, std::memory_order_relaxed);
        job.progress->rows_total.store(image.rows > 0 ? image.rows : 1, std::memory_order_relaxed);
    }
    drawing_summary counts;
    {
        record_block block(job.output);
        switch (mode_of(job.settings)) {
            case drawing_mode::slide_vectors: {
                slide_writer out(block, job.settings);
                if (dither != nullptr)
                    counts = scan_dithered_vectors(out, block, job, *dither);
                else
                    counts = scan_looked_up_vectors(out, block, job, lookup, image);
                break;
            }
            case drawing_mode::slide_fills: {
                slide_writer out(block, job.settings);
                counts = scan_filled(out, block, job, lookup, dither, image);
                break;
            }
            case drawing_mode::kvf_solids: {
                kvf_writer out(block, job.settings);
                counts = scan_filled(out, block, job, lookup, dither, image);
                break;
            }
        }
        block.pass();
        counts.bytes = block.passed();
        finish_output(job, block);
    }
    if (job.progress != nullptr) job.progress->rows_total.store(-1, std::memory_order_relaxed);
    return counts;
}
