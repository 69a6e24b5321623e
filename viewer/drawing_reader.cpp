// Decoder of slide and KVF drawings: checks every byte against the layouts the converter writes.
#include "drawing_reader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "kvf_format.h"
#include "slide_format.h"

namespace {

using bytes = std::span<const unsigned char>;

// Records why the data is refused; the drawing read so far is dropped.
[[gnu::format(printf, 2, 3)]] read_result& failure(read_result& result, const char* format, ...) {
    char text[256];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    result.ok = false;
    result.message = text;
    result.drawing = {};
    return result;
}

unsigned word_at(bytes data, std::size_t offset) {
    return static_cast<unsigned>(data[offset]) | static_cast<unsigned>(data[offset + 1]) << 8;
}

// Coordinates are signed 16-bit values, as the CAD system reads them: 0xFFFE is -2.
int signed_word_at(bytes data, std::size_t offset) {
    const unsigned w = word_at(data, offset);
    return w >= 0x8000 ? static_cast<int>(w) - 0x10000 : static_cast<int>(w);
}

std::int32_t long_at(bytes data, std::size_t offset) {
    const std::uint32_t v = word_at(data, offset) | std::uint32_t{word_at(data, offset + 2)} << 16;
    return static_cast<std::int32_t>(v);
}

bool has_prefix(bytes data, std::span<const unsigned char> magic) {
    const std::size_t n = std::min(data.size(), magic.size());
    return std::equal(magic.begin(), magic.begin() + static_cast<std::ptrdiff_t>(n), data.begin());
}

drawing_record make_record(std::size_t offset, record_kind kind, int colour, int x1 = 0,
                           int y1 = 0, int x2 = 0, int y2 = 0) {
    return {offset,
            static_cast<std::int16_t>(x1),
            static_cast<std::int16_t>(y1),
            static_cast<std::int16_t>(x2),
            static_cast<std::int16_t>(y2),
            kind,
            static_cast<std::uint8_t>(colour)};
}

// A slide coordinate lies in the drawing area its header declares.
bool slide_coordinate_fits(read_result& result, bytes data, std::size_t offset, int highest,
                           int& value) {
    value = signed_word_at(data, offset);
    if (value >= 0 && value <= highest) return true;
    failure(result, "coordinate %d at offset %zu is outside the drawing (0 to %d)", value, offset,
            highest);
    return false;
}

// The converter's filled quadrilateral: an opening triple (FD00, 4, -2), the corners from the
// top left round the rectangle, and a closing triple equal to the opening one.
bool read_slide_fill(read_result& result, bytes data, std::size_t at, int colour) {
    const slide_header_fields& header = result.drawing.slide;
    if (data.size() - at < 6) {
        failure(result, "truncated polygon at offset %zu", at);
        return false;
    }
    const int count = signed_word_at(data, at + 2);
    if (signed_word_at(data, at + 4) != slide_polygon_open) {
        failure(result, "polygon vertex without an opening record at offset %zu", at);
        return false;
    }
    if (count != slide_polygon_vertices) {
        failure(result, "polygon at offset %zu has %d vertices, not %d", at, count,
                slide_polygon_vertices);
        return false;
    }
    if (data.size() - at < 2 * slide_fill_words) {
        failure(result, "truncated polygon at offset %zu", at);
        return false;
    }
    int x[4];
    int y[4];
    for (std::size_t k = 1; k <= 5; ++k) {
        const std::size_t triple = at + 6 * k;
        if (static_cast<int>(word_at(data, triple)) != slide_polygon_command) {
            failure(result, "polygon at offset %zu is cut short at offset %zu", at, triple);
            return false;
        }
        if (k == 5) break;
        if (!slide_coordinate_fits(result, data, triple + 2, header.highest_x, x[k - 1]) ||
            !slide_coordinate_fits(result, data, triple + 4, header.highest_y, y[k - 1]))
            return false;
    }
    const std::size_t closing = at + 30;
    if (signed_word_at(data, closing + 2) != slide_polygon_vertices ||
        signed_word_at(data, closing + 4) != slide_polygon_open) {
        failure(result, "polygon at offset %zu is not closed at offset %zu", at, closing);
        return false;
    }
    // Corners: (left, top), (right, top), (right, bottom), (left, bottom).
    if (y[1] != y[0] || x[2] != x[1] || y[3] != y[2] || x[3] != x[0] || x[0] > x[1] ||
        y[2] > y[0]) {
        failure(result, "polygon at offset %zu is not a rectangle traced from its top left corner",
                at);
        return false;
    }
    result.drawing.records.push_back(
        make_record(at, record_kind::fill, colour, x[0], y[0], x[1], y[2]));
    result.drawing.has_areas = true;
    return true;
}

read_result read_slide(bytes data) {
    read_result result;
    if (data.size() < slide_header_size) return failure(result, "truncated slide header at offset 0");

    slide_header_fields& header = result.drawing.slide;
    header.file_type = data[17];
    header.format_level = data[18];
    header.highest_x = signed_word_at(data, 19);
    header.highest_y = signed_word_at(data, 21);
    header.aspect = long_at(data, 23);
    header.fill_capability = static_cast<int>(word_at(data, 27));
    header.byte_order = static_cast<int>(word_at(data, 29));
    if (header.file_type != slide_file_type)
        return failure(result, "unknown slide file type 0x%02X at offset 17", header.file_type);
    if (header.format_level != slide_format_level)
        return failure(result, "unsupported slide format level %d at offset 18",
                       header.format_level);
    if (header.byte_order != slide_byte_order_test)
        return failure(result, "bad byte-order test 0x%04X at offset 29", header.byte_order);
    if (header.highest_x < 0)
        return failure(result, "negative highest x %d at offset 19", header.highest_x);
    if (header.highest_y < 0)
        return failure(result, "negative highest y %d at offset 21", header.highest_y);

    int colour = default_drawing_colour;
    std::size_t at = slide_header_size;
    for (;;) {
        if (at == data.size()) return failure(result, "missing end marker at offset %zu", at);
        if (data.size() - at < 2) return failure(result, "truncated record at offset %zu", at);
        const unsigned word = word_at(data, at);
        if (word < slide_first_command) {
            // A vector has no command word: its first coordinate is below every command.
            if (data.size() - at < 8) return failure(result, "truncated vector at offset %zu", at);
            int x1 = 0;
            int y1 = 0;
            int x2 = 0;
            int y2 = 0;
            if (!slide_coordinate_fits(result, data, at, header.highest_x, x1) ||
                !slide_coordinate_fits(result, data, at + 2, header.highest_y, y1) ||
                !slide_coordinate_fits(result, data, at + 4, header.highest_x, x2) ||
                !slide_coordinate_fits(result, data, at + 6, header.highest_y, y2))
                return result;
            result.drawing.records.push_back(
                make_record(at, record_kind::vector, colour, x1, y1, x2, y2));
            result.drawing.has_vectors = true;
            at += 8;
        } else if ((word & slide_command_mask) == static_cast<unsigned>(slide_colour_command)) {
            colour = static_cast<int>(word & 0xFF);
            result.drawing.records.push_back(make_record(at, record_kind::colour, colour));
            at += 2;
        } else if (word == static_cast<unsigned>(slide_polygon_command)) {
            if (!read_slide_fill(result, data, at, colour)) return result;
            at += 2 * slide_fill_words;
        } else if (word == static_cast<unsigned>(slide_end_command)) {
            result.drawing.records.push_back(make_record(at, record_kind::end, colour));
            at += 2;
            if (at != data.size())
                return failure(result, "unexpected data after the end marker at offset %zu", at);
            result.ok = true;
            return result;
        } else {
            return failure(result, "unknown command word 0x%04X at offset %zu", word, at);
        }
    }
}

// KVF coordinates are 16-bit and never negative in a drawing made from an image.
bool kvf_coordinate_fits(read_result& result, bytes data, std::size_t offset, int& value) {
    value = signed_word_at(data, offset);
    if (value >= 0) return true;
    failure(result, "negative coordinate %d at offset %zu", value, offset);
    return false;
}

// The converter's solid: corners top left, top right, bottom left, bottom right of an upright
// rectangle. With a small aspect ratio left and right may coincide.
bool read_kvf_solid(read_result& result, bytes data, std::size_t at, int colour) {
    if (data.size() - at < kvf_solid_size) {
        failure(result, "truncated solid at offset %zu", at);
        return false;
    }
    int v[8];
    for (std::size_t k = 0; k < 8; ++k)
        if (!kvf_coordinate_fits(result, data, at + 1 + 2 * k, v[k])) return false;
    const int left = v[0];
    const int top = v[1];
    const int right = v[2];
    const int bottom = v[5];
    if (v[3] != top || v[4] != left || v[6] != right || v[7] != bottom || left > right ||
        bottom > top) {
        failure(result,
                "solid at offset %zu is not a rectangle with its corners in the order top left, "
                "top right, bottom left, bottom right",
                at);
        return false;
    }
    result.drawing.records.push_back(
        make_record(at, record_kind::solid, colour, left, top, right, bottom));
    result.drawing.has_areas = true;
    return true;
}

// A number-mode item: only 16-bit integer coordinates are read.
bool read_kvf_number_mode(read_result& result, bytes data, std::size_t at) {
    const int mode = static_cast<int>(word_at(data, at + 1));
    if (mode != kvf_number_mode_integer) {
        failure(result, "unsupported number mode %d at offset %zu", mode, at + 1);
        return false;
    }
    return true;
}

read_result read_kvf(bytes data) {
    read_result result;
    if (data.size() < kvf_header_size) return failure(result, "truncated KVF header at offset 0");
    const std::size_t mode_at = kvf_magic.size();
    if (data[mode_at] != kvf_number_mode_code)
        return failure(result, "missing number-mode item at offset %zu", mode_at);
    if (!read_kvf_number_mode(result, data, mode_at)) return result;
    result.drawing.format = drawing_format::kvf;
    result.drawing.number_mode = kvf_number_mode_integer;

    int colour = default_drawing_colour;
    std::size_t at = kvf_header_size;
    for (;;) {
        if (at == data.size()) return failure(result, "missing end marker at offset %zu", at);
        const unsigned char code = data[at];
        if (code == kvf_end_code) {
            result.drawing.records.push_back(make_record(at, record_kind::end, colour));
            if (at + 1 != data.size())
                return failure(result, "unexpected data after the end marker at offset %zu", at + 1);
            result.ok = true;
            return result;
        }
        if (code == kvf_solid_code) {
            if (!read_kvf_solid(result, data, at, colour)) return result;
            at += kvf_solid_size;
        } else if (code == kvf_colour_code || code == kvf_number_mode_code) {
            if (data.size() - at < 3)
                return failure(result, "truncated %s at offset %zu",
                               code == kvf_colour_code ? "colour change" : "number-mode item", at);
            if (code == kvf_colour_code) {
                const int value = static_cast<int>(word_at(data, at + 1));
                if (value > 255)
                    return failure(result, "colour number %d out of range at offset %zu", value,
                                   at + 1);
                colour = value;
                result.drawing.records.push_back(make_record(at, record_kind::colour, colour));
            } else {
                if (!read_kvf_number_mode(result, data, at)) return result;
                result.drawing.records.push_back(make_record(at, record_kind::number_mode, colour));
            }
            at += 3;
        } else {
            return failure(result, "unknown item code 0x%02X at offset %zu", code, at);
        }
    }
}

}  // namespace

read_result read_drawing(std::span<const unsigned char> data) {
    if (data.empty()) {
        read_result result;
        return failure(result, "empty input: not a slide or KVF drawing");
    }
    const bool slide = has_prefix(data, slide_magic);
    const bool kvf = has_prefix(data, kvf_magic);
    if (slide && data.size() >= slide_magic.size()) return read_slide(data);
    if (kvf && data.size() >= kvf_magic.size()) return read_kvf(data);
    read_result result;
    if (slide && kvf) return failure(result, "truncated header at offset 0");
    if (slide) return failure(result, "truncated slide header at offset 0");
    if (kvf) return failure(result, "truncated KVF header at offset 0");
    return failure(result, "not a slide or KVF drawing: bad magic at offset 0");
}
