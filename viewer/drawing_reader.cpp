// Checker of slide and KVF drawings: every byte against the layouts the converter writes.
#include "drawing_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kvf_format.h"
#include "slide_format.h"
#include "vorlix.h"

namespace {

using bytes = std::span<const unsigned char>;

// Why the data is refused.
[[gnu::format(printf, 2, 3)]] bool failure(std::string& message, const char* format, ...) {
    // A message longer than 255 characters is cut, not overrun. The result is false so that a
    // check can refuse and explain in one return statement.
    char text[256];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    message = text;
    return false;
}

// Marks a slot that holds nothing yet. Page numbers are offsets divided by the page size and never
// get this high, so the first look-up in each slot misses and loads.
constexpr std::uint64_t no_page = ~std::uint64_t{0};

// Reads the page into its slot; a file that has become shorter than it was ends the program,
// as its records could no longer be the ones checked.
[[gnu::noinline]] void load_page(file_window& w, std::size_t slot, std::uint64_t page) {
    // Each slot is a page plus max_record_bytes of the page after it, so a record that starts on
    // the last byte of a page still lies in one piece.
    unsigned char* to = w.pages.data() + slot * (file_window::page_bytes + max_record_bytes);
    const std::uint64_t from = page * file_window::page_bytes;
    // Near the end of the file there is less to read than a full slot. The subtraction needs the
    // page to start before the end, which holds because records are fetched only at offsets below
    // the size.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(file_window::page_bytes + max_record_bytes, w.size - from));
    std::size_t got = 0;
    while (got < want) {
        // pread may deliver less than asked for, hence the loop. The drawing may begin inside the
        // file, so base is added to every position; the descriptor's own file position is neither
        // used nor moved.
        const ssize_t n = pread(w.fd, to + got, want - got, static_cast<off_t>(w.base + from + got));
        if (n < 0 && errno == EINTR) continue;
        // Both error calls must not return: after this one n is -1 and would be added to got, and
        // after the next one the loop would never advance.
        if (n < 0) pm_error("%s: cannot read the drawing: %s", w.name.c_str(), std::strerror(errno));
        if (n == 0) pm_error("%s: the file became shorter while it was read", w.name.c_str());
        got += static_cast<std::size_t>(n);
    }
    // Set only once the slot is full, so that a page number in held stands for bytes that were
    // really read.
    w.held[slot] = page;
}

// The bytes from offset at to the end of the record that may start there (fewer at the end
// of the file), valid until the next call. Inlined: every walk takes it for every record.
[[gnu::always_inline]] inline bytes record_bytes(const drawing_file& d, std::size_t at) {
    // The offset must not be past the size, or the unsigned subtraction wraps. Near the end the
    // span gets shorter, and the record readers find truncation by its length alone.
    const std::size_t n = std::min(max_record_bytes, d.size - at);
    if (d.window != nullptr) {
        file_window& w = *d.window;
        // Each page has just one slot it can be in, its number modulo the slot count. Pages that
        // far apart push each other out, which is why an earlier span may be overwritten by a
        // later call.
        const std::uint64_t page = at / file_window::page_bytes;
        const auto slot = static_cast<std::size_t>(page % file_window::slots);
        if (w.held[slot] != page) [[unlikely]]
            load_page(w, slot, page);
        return {w.pages.data() + slot * (file_window::page_bytes + max_record_bytes) +
                    at % file_window::page_bytes,
                n};
    }
    // The same layout as the window: each block is followed by a copy of the start of the next
    // one, so the record is contiguous here too.
    if (d.held != nullptr)
        return {d.held->blocks[at / held_stream::block_bytes].data() +
                    at % held_stream::block_bytes,
                n};
    return d.data.subspan(at, n);
}

// Low byte first, whatever the machine's own order: bytes 34 12 give 0x1234. The caller has to
// make sure that both bytes are there.
unsigned word_at(bytes data, std::size_t offset) {
    return static_cast<unsigned>(data[offset]) | static_cast<unsigned>(data[offset + 1]) << 8;
}

// Coordinates are signed 16-bit values, as the CAD system reads them: 0xFFFE is -2.
int signed_word_at(bytes data, std::size_t offset) {
    const unsigned w = word_at(data, offset);
    return w >= 0x8000 ? static_cast<int>(w) - 0x10000 : static_cast<int>(w);
}

// The low word comes first. The halves are joined as unsigned, so a set top bit is shifted without
// touching a sign, and only the whole is turned into a signed value.
std::int32_t long_at(bytes data, std::size_t offset) {
    const std::uint32_t v = word_at(data, offset) | std::uint32_t{word_at(data, offset + 2)} << 16;
    return static_cast<std::int32_t>(v);
}

// Compares only as many bytes as both have, so an input that stops inside the magic still matches.
// The caller must compare lengths as well before it takes the match as complete.
bool has_prefix(bytes data, std::span<const unsigned char> magic) {
    const std::size_t n = std::min(data.size(), magic.size());
    return std::equal(magic.begin(), magic.begin() + static_cast<std::ptrdiff_t>(n), data.begin());
}

// For a colour record, colour is the new colour; for the others it is the one in force. Records
// without a shape keep zero coordinates.
drawing_record make_record(std::size_t offset, std::size_t size, record_kind kind, int colour,
                           int x1 = 0, int y1 = 0, int x2 = 0, int y2 = 0) {
    drawing_record r;
    r.offset = offset;
    r.size = size;
    r.kind = kind;
    r.colour = colour;
    r.x1 = x1;
    r.y1 = y1;
    r.x2 = x2;
    r.y2 = y2;
    return r;
}

// A slide coordinate lies in the drawing area its header declares. Offsets into rec, which
// starts at offset at of the file.
bool slide_coordinate_fits(std::string& message, bytes rec, std::size_t at, std::size_t offset,
                           int highest, int& value) {
    value = signed_word_at(rec, offset);
    if (value >= 0 && value <= highest) return true;
    return failure(message, "coordinate %d at offset %zu is outside the drawing (0 to %d)", value,
                   at + offset, highest);
}

// The converter's filled quadrilateral: an opening triple (FD00, 4, -2), the corners from the
// top left round the rectangle, and a closing triple equal to the opening one.
bool read_slide_fill(const drawing_file& d, bytes rec, std::size_t at, int colour,
                     drawing_record& r, std::string& message) {
    // Six bytes are enough for the opening triple. Its mark is tested before the count, so a stray
    // vertex, which has a coordinate in that place, is reported as such and not as a wrong count.
    if (rec.size() < 6) return failure(message, "truncated polygon at offset %zu", at);
    const int count = signed_word_at(rec, 2);
    if (signed_word_at(rec, 4) != slide_polygon_open)
        return failure(message, "polygon vertex without an opening record at offset %zu", at);
    if (count != slide_polygon_vertices)
        return failure(message, "polygon at offset %zu has %d vertices, not %d", at, count,
                       slide_polygon_vertices);
    // From here on the whole polygon is present: the reads below reach up to byte 35, the end of
    // the sixth triple.
    if (rec.size() < 2 * slide_fill_words)
        return failure(message, "truncated polygon at offset %zu", at);
    int x[4];
    int y[4];
    // Triples 1 to 4, at bytes 6, 12, 18 and 24, are corners; triple 5 is the closing one. The
    // command word is tested before the coordinates, so a polygon that breaks off is reported at
    // the triple where it does.
    for (std::size_t k = 1; k <= 5; ++k) {
        const std::size_t triple = 6 * k;
        if (static_cast<int>(word_at(rec, triple)) != slide_polygon_command)
            return failure(message, "polygon at offset %zu is cut short at offset %zu", at,
                           at + triple);
        // The closing triple holds the count and the mark in place of a coordinate, so the range
        // check must not see it.
        if (k == 5) break;
        if (!slide_coordinate_fits(message, rec, at, triple + 2, d.slide.highest_x, x[k - 1]) ||
            !slide_coordinate_fits(message, rec, at, triple + 4, d.slide.highest_y, y[k - 1]))
            return false;
    }
    // Five triples of 6 bytes precede the closing one.
    const std::size_t closing = 30;
    if (signed_word_at(rec, closing + 2) != slide_polygon_vertices ||
        signed_word_at(rec, closing + 4) != slide_polygon_open)
        return failure(message, "polygon at offset %zu is not closed at offset %zu", at,
                       at + closing);
    // Corners: (left, top), (right, top), (right, bottom), (left, bottom).
    if (y[1] != y[0] || x[2] != x[1] || y[3] != y[2] || x[3] != x[0] || x[0] > x[1] ||
        y[2] > y[0])
        return failure(message,
                       "polygon at offset %zu is not a rectangle traced from its top left corner",
                       at);
    // Y grows upwards, so y1 is the top and y2 the bottom. Corners (10, 50), (30, 50), (30, 20),
    // (10, 20) become x1 = 10, y1 = 50, x2 = 30, y2 = 20. The checks above ensure x1 <= x2 and y2
    // <= y1, which shape_units relies on; equal sides are accepted.
    r = make_record(at, 2 * slide_fill_words, record_kind::fill, colour, x[0], y[0], x[1], y[2]);
    return true;
}

// Decodes the one record at offset at, which may be at most the size. r is set only on success,
// and its size then tells where the next record starts.
bool read_slide_record(const drawing_file& d, std::size_t at, int colour, drawing_record& r,
                       std::string& message) {
    // Only an end record may finish a drawing, so running into the size is an error. Testing it
    // first also means that record_bytes is asked only where at least one byte is left.
    if (at == d.size) return failure(message, "missing end marker at offset %zu", at);
    const bytes rec = record_bytes(d, at);
    if (rec.size() < 2) return failure(message, "truncated record at offset %zu", at);
    const unsigned word = word_at(rec, 0);
    if (word < slide_first_command) {
        // A vector has no command word: its first coordinate is below every command.
        if (rec.size() < 8) return failure(message, "truncated vector at offset %zu", at);
        // The order is x1, y1, x2, y2: even places are held against the highest x, odd ones
        // against the highest y.
        int v[4];
        for (std::size_t k = 0; k < 4; ++k)
            if (!slide_coordinate_fits(message, rec, at, 2 * k,
                                       k % 2 == 0 ? d.slide.highest_x : d.slide.highest_y, v[k]))
                return false;
        r = make_record(at, 8, record_kind::vector, colour, v[0], v[1], v[2], v[3]);
        return true;
    }
    // The command is in the high byte and the colour number in the low one, so every number from 0
    // to 255 is possible and no range check is needed.
    if ((word & slide_command_mask) == static_cast<unsigned>(slide_colour_command)) {
        r = make_record(at, 2, record_kind::colour, static_cast<int>(word & 0xFF));
        return true;
    }
    if (word == static_cast<unsigned>(slide_polygon_command))
        return read_slide_fill(d, rec, at, colour, r, message);
    if (word == static_cast<unsigned>(slide_end_command)) {
        // The end marker has to be the last two bytes: at offset 100 it fits only a drawing of 102
        // bytes.
        if (at + 2 != d.size)
            return failure(message, "unexpected data after the end marker at offset %zu", at + 2);
        r = make_record(at, 2, record_kind::end, colour);
        return true;
    }
    return failure(message, "unknown command word 0x%04X at offset %zu", word, at);
}

// The fields are stored first and checked afterwards. A refusal may leave d half filled, which
// does no harm as check_drawing then resets it.
bool read_slide_header(drawing_file& d, bytes data, std::string& message) {
    if (data.size() < slide_header_size)
        return failure(message, "truncated slide header at offset 0");
    slide_header_fields& header = d.slide;
    header.file_type = data[17];
    header.format_level = data[18];
    header.highest_x = signed_word_at(data, 19);
    header.highest_y = signed_word_at(data, 21);
    header.aspect = long_at(data, 23);
    header.fill_capability = static_cast<int>(word_at(data, 27));
    header.byte_order = static_cast<int>(word_at(data, 29));
    if (header.file_type != slide_file_type)
        return failure(message, "unknown slide file type 0x%02X at offset 17", header.file_type);
    if (header.format_level != slide_format_level)
        return failure(message, "unsupported slide format level %d at offset 18",
                       header.format_level);
    // The test word is read low byte first like all the others. If it does not come out as
    // expected, the other words of the header cannot be relied on, so this comes before the size
    // checks.
    if (header.byte_order != slide_byte_order_test)
        return failure(message, "bad byte-order test 0x%04X at offset 29", header.byte_order);
    // With both limits at least 0, the range 0 to highest is never empty and the extent never
    // negative. A limit of 0 itself is accepted.
    if (header.highest_x < 0)
        return failure(message, "negative highest x %d at offset 19", header.highest_x);
    if (header.highest_y < 0)
        return failure(message, "negative highest y %d at offset 21", header.highest_y);
    d.first_record = slide_header_size;
    return true;
}

// KVF coordinates are 16-bit and never negative in a drawing made from an image.
bool kvf_coordinate_fits(std::string& message, bytes rec, std::size_t at, std::size_t offset,
                         int& value) {
    // There is no upper limit to test against here, as the extent of a KVF drawing is found from
    // its solids; the 16-bit form itself stops at 32767.
    value = signed_word_at(rec, offset);
    if (value >= 0) return true;
    return failure(message, "negative coordinate %d at offset %zu", value, at + offset);
}

// The converter's solid: corners top left, top right, bottom left, bottom right of an upright
// rectangle. With a small aspect ratio left and right may coincide.
bool read_kvf_solid(bytes rec, std::size_t at, int colour, drawing_record& r,
                    std::string& message) {
    if (rec.size() < kvf_solid_size) return failure(message, "truncated solid at offset %zu", at);
    // Byte 0 is the item code, so the eight words stand at bytes 1, 3 and so on up to 15, as x and
    // y of each corner in turn.
    int v[8];
    for (std::size_t k = 0; k < 8; ++k)
        if (!kvf_coordinate_fits(message, rec, at, 1 + 2 * k, v[k])) return false;
    // Three corners' numbers give the four sides, and the test below holds the rest to them. The
    // words 10, 50, 30, 50, 10, 20, 30, 20 give left 10, top 50, right 30, bottom 20.
    const int left = v[0];
    const int top = v[1];
    const int right = v[2];
    const int bottom = v[5];
    if (v[3] != top || v[4] != left || v[6] != right || v[7] != bottom || left > right ||
        bottom > top)
        return failure(message,
                       "solid at offset %zu is not a rectangle with its corners in the order top "
                       "left, top right, bottom left, bottom right",
                       at);
    r = make_record(at, kvf_solid_size, record_kind::solid, colour, left, top, right, bottom);
    return true;
}

// A number-mode item: only 16-bit integer coordinates are read.
bool read_kvf_number_mode(bytes rec, std::size_t at, std::string& message) {
    // The mode follows the item code, so rec must begin at the code and have three bytes; both
    // callers check the length beforehand.
    const int mode = static_cast<int>(word_at(rec, 1));
    if (mode != kvf_number_mode_integer)
        return failure(message, "unsupported number mode %d at offset %zu", mode, at + 1);
    return true;
}

bool read_kvf_record(const drawing_file& d, std::size_t at, int colour, drawing_record& r,
                     std::string& message) {
    // As for slides, this must come first: it guarantees the item code read from rec[0] below.
    if (at == d.size) return failure(message, "missing end marker at offset %zu", at);
    const bytes rec = record_bytes(d, at);
    const unsigned char code = rec[0];
    if (code == kvf_end_code) {
        // The end item is a single byte, and it must be the last one.
        if (at + 1 != d.size)
            return failure(message, "unexpected data after the end marker at offset %zu", at + 1);
        r = make_record(at, 1, record_kind::end, colour);
        return true;
    }
    if (code == kvf_solid_code) return read_kvf_solid(rec, at, colour, r, message);
    if (code == kvf_colour_code || code == kvf_number_mode_code) {
        if (rec.size() < 3)
            return failure(message, "truncated %s at offset %zu",
                           code == kvf_colour_code ? "colour change" : "number-mode item", at);
        // Unlike in a slide, the number has a whole word, so values above 255 can occur and are
        // refused.
        if (code == kvf_colour_code) {
            const int value = static_cast<int>(word_at(rec, 1));
            if (value > 255)
                return failure(message, "colour number %d out of range at offset %zu", value,
                               at + 1);
            r = make_record(at, 3, record_kind::colour, value);
            return true;
        }
        if (!read_kvf_number_mode(rec, at, message)) return false;
        // A repeated number-mode item can only name the mode already in force, so it changes
        // nothing; it is still returned as a record, with the current colour.
        r = make_record(at, 3, record_kind::number_mode, colour);
        return true;
    }
    return failure(message, "unknown item code 0x%02X at offset %zu", code, at);
}

bool read_kvf_header(drawing_file& d, bytes data, std::string& message) {
    if (data.size() < kvf_header_size) return failure(message, "truncated KVF header at offset 0");
    // The number-mode item stands directly behind the magic. The subspan below starts at its code,
    // so the same check serves the header and the records, and the offset passed along keeps
    // messages in file positions.
    const std::size_t mode_at = kvf_magic.size();
    if (data[mode_at] != kvf_number_mode_code)
        return failure(message, "missing number-mode item at offset %zu", mode_at);
    if (!read_kvf_number_mode(data.subspan(mode_at), mode_at, message)) return false;
    // Needed before any record is read, since read_record and drawing_extent choose by it.
    // read_slide_header leaves the format as drawing_file starts out.
    d.format = drawing_format::kvf;
    d.number_mode = kvf_number_mode_integer;
    d.first_record = kvf_header_size;
    return true;
}

// The check and all later walks decode through here, so what was accepted once is read the same
// way again.
bool read_record(const drawing_file& d, std::size_t at, int colour, drawing_record& r,
                 std::string& message) {
    return d.format == drawing_format::slide ? read_slide_record(d, at, colour, r, message)
                                             : read_kvf_record(d, at, colour, r, message);
}

// The records, checked one by one; then the units the shapes cover, against the extent that
// only the whole walk can tell.
bool read_records(drawing_file& d, std::string& message) {
    // Holds for shapes that come before the first colour record.
    int colour = default_drawing_colour;
    drawing_record r;
    // The loop needs no bound of its own: each accepted record is at least one byte long, and
    // reaching the size without an end record is a failure.
    for (std::size_t at = d.first_record;; at += r.size) {
        if (!read_record(d, at, colour, r, message)) return false;
        if (r.kind == record_kind::end) break;
        if (r.kind == record_kind::colour) colour = r.colour;
        if (r.kind == record_kind::vector) d.has_vectors = true;
        if (r.kind == record_kind::fill || r.kind == record_kind::solid) d.has_areas = true;
        if (r.kind == record_kind::solid) {
            // x2 is the right side and y1 the top, so the reach is the farthest of each over all
            // solids, counted from 0.
            d.kvf_reach.width = std::max(d.kvf_reach.width, r.x2);
            d.kvf_reach.height = std::max(d.kvf_reach.height, r.y1);
        }
    }
    // Must come after the walk, as the extent depends on has_vectors, has_areas and kvf_reach,
    // which the loop has just filled.
    const picture_size extent = drawing_extent(d);
    const std::uint64_t area =
        static_cast<std::uint64_t>(extent.width) * static_cast<std::uint64_t>(extent.height);
    // Shapes that do not overlap cannot cover more than the picture, so a larger sum proves an
    // overlap. With 10 by 10 units, two fills of 60 reach 120 and the second is refused; two of 40
    // pass even if they overlap. Stopping at the first excess also limits how much there is to
    // draw.
    std::uint64_t covered = 0;
    record_cursor cursor = first_record(d);
    while (next_record(d, cursor, r)) {
        covered += shape_units(r);
        if (covered > area)
            return failure(message,
                           "not a drawing quorvec writes: shapes overlap: with the shape at "
                           "offset %llu they cover more than the %llu units of the picture",
                           static_cast<unsigned long long>(r.offset),
                           static_cast<unsigned long long>(area));
    }
    return true;
}

// Checks the drawing whose bytes d reads (data or window, and size, set).
read_result check_drawing(drawing_file d) {
    read_result result;
    if (d.size == 0) {
        failure(result.message, "empty input: not a slide or KVF drawing");
        return result;
    }
    // The copy still reads the caller's bytes through its span or pointer, so these must stay
    // alive as long as the drawing is used.
    result.drawing = d;
    // Both headers are shorter than the longest record.
    const bytes head = record_bytes(result.drawing, 0);
    // Both tests also accept an input that ends inside the magic. Hence the length tests below: a
    // full magic selects a reader, a partial one only selects the message, and an input short
    // enough to fit both gets the message that names neither.
    const bool slide = has_prefix(head, slide_magic);
    const bool kvf = has_prefix(head, kvf_magic);
    bool ok = false;
    if (slide && head.size() >= slide_magic.size()) {
        ok = read_slide_header(result.drawing, head, result.message) &&
             read_records(result.drawing, result.message);
    } else if (kvf && head.size() >= kvf_magic.size()) {
        ok = read_kvf_header(result.drawing, head, result.message) &&
             read_records(result.drawing, result.message);
    } else if (slide && kvf) {
        failure(result.message, "truncated header at offset 0");
    } else if (slide) {
        failure(result.message, "truncated slide header at offset 0");
    } else if (kvf) {
        failure(result.message, "truncated KVF header at offset 0");
    } else {
        failure(result.message, "not a slide or KVF drawing: bad magic at offset 0");
    }
    result.ok = ok;
    // A refused input leaves no half-read drawing behind, only the message.
    if (!ok) result.drawing = {};
    return result;
}

}  // namespace

// Reads nothing yet; pages are loaded when a record in them is asked for. The descriptor is kept
// as it is, so it must stay open while drawings read through this window.
void open_window(file_window& window, int fd, std::uint64_t base, std::uint64_t size,
                 const char* name) {
    window.fd = fd;
    window.base = base;
    window.size = size;
    window.name = name;
    // assign also clears what an earlier use left, so a window can be opened again for another
    // drawing.
    window.pages.assign(file_window::slots * (file_window::page_bytes + max_record_bytes), 0);
    window.held.assign(file_window::slots, no_page);
}

read_result read_drawing(std::span<const unsigned char> data) {
    drawing_file d;
    d.data = data;
    d.size = data.size();
    return check_drawing(d);
}

// Keeps the whole stream in memory, for input that is read once from front to back. Blocks are
// added as needed, so the bytes already read are not copied into ever larger buffers.
bool hold_stream(held_stream& held, std::FILE* in) {
    held.blocks.clear();
    held.size = 0;
    for (;;) {
        // The extra room takes the start of the next block, copied in at the end. In the last
        // block it stays zero, and record_bytes never hands it out because it stops at the size.
        std::vector<unsigned char>& block = held.blocks.emplace_back(held_stream::block_bytes +
                                                                     max_record_bytes);
        const std::size_t got = std::fread(block.data(), 1, held_stream::block_bytes, in);
        held.size += got;
        // A short count means the end or an error, which ferror tells apart below. If the size is
        // an exact multiple of the block size, one more block without data is added.
        if (got < held_stream::block_bytes) break;
    }
    // The tails are filled only after this, when all blocks have been read, because each needs the
    // bytes of its successor.
    if (std::ferror(in)) return false;
    // Each block ends with the first bytes of the next one.
    for (std::size_t k = 0; k + 1 < held.blocks.size(); ++k)
        std::memcpy(held.blocks[k].data() + held_stream::block_bytes, held.blocks[k + 1].data(),
                    max_record_bytes);
    return true;
}

read_result read_drawing(const held_stream& held) {
    drawing_file d;
    // Only the address is kept: held must neither move nor change while the drawing is in use.
    d.held = &held;
    d.size = held.size;
    return check_drawing(d);
}

read_result read_drawing(file_window& window) {
    drawing_file d;
    // The window is shared, not copied: every walk over the drawing loads pages into it, so two
    // walks at the same time in different threads would disturb each other.
    d.window = &window;
    d.size = static_cast<std::size_t>(window.size);
    return check_drawing(d);
}

// For both formats this relies on what read_records collected, so it is right only for a drawing
// that has been walked to its end.
picture_size drawing_extent(const drawing_file& drawing) {
    if (drawing.format == drawing_format::kvf) return drawing.kvf_reach;
    const slide_header_fields& h = drawing.slide;
    // Vector coordinates name units, so 0 to 99 makes 100 of them. Fill coordinates name edges, so
    // a highest x of 99 means a width of 99. A single vector makes the first rule apply, and so
    // does a slide without shapes.
    if (drawing.has_vectors || !drawing.has_areas) return {h.highest_x + 1, h.highest_y + 1};
    return {h.highest_x, h.highest_y};
}

std::uint64_t shape_units(const drawing_record& r) {
    if (r.kind == record_kind::vector) {
        // A line takes one unit for each step along its longer axis, both ends included: (2, 5) to
        // (9, 5) covers 8, and a vector with equal ends covers 1.
        const int dx = r.x1 > r.x2 ? r.x1 - r.x2 : r.x2 - r.x1;
        const int dy = r.y1 > r.y2 ? r.y1 - r.y2 : r.y2 - r.y1;
        return static_cast<std::uint64_t>(std::max(dx, dy)) + 1;
    }
    // The sides are edges, so nothing is added: x from 10 to 30 and y from 20 to 50 give 20 * 30 =
    // 600. A rectangle whose sides coincide counts 0.
    if (r.kind == record_kind::fill || r.kind == record_kind::solid)
        return static_cast<std::uint64_t>(r.x2 - r.x1) * static_cast<std::uint64_t>(r.y1 - r.y2);
    return 0;
}

record_cursor first_record(const drawing_file& drawing) {
    record_cursor cursor;
    cursor.at = drawing.first_record;
    return cursor;
}

// Hands out the records in file order, the end record included: that call still returns true, and
// the next one returns false.
bool next_record(const drawing_file& drawing, record_cursor& cursor, drawing_record& r) {
    if (cursor.done) return false;
    std::string ignored;
    // The drawing was checked whole: every record decodes.
    if (!read_record(drawing, cursor.at, cursor.colour, r, ignored)) {
        cursor.done = true;
        return false;
    }
    cursor.at += r.size;
    // Takes effect from the next record on, the same rule as in read_records, so shapes come out
    // with the colour they were checked with.
    if (r.kind == record_kind::colour) cursor.colour = r.colour;
    if (r.kind == record_kind::end) cursor.done = true;
    return true;
}

// Decodes a single record without walking to it. The offset must be one that a walk has given, and
// the colour has to come from the caller because a shape's own bytes do not contain it.
drawing_record shape_at(const drawing_file& drawing, std::uint64_t offset, int colour) {
    drawing_record r;
    std::string ignored;
    read_record(drawing, static_cast<std::size_t>(offset), colour, r, ignored);
    return r;
}
