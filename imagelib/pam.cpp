// The PAM reader (P7): the PNM family's format with named tuple types and an alpha channel.
//
// Layout: "P7", a line end, then header lines of a keyword and a value ("WIDTH n",
// "HEIGHT n", "DEPTH n", "MAXVAL n", "TUPLTYPE name"; '#' starts a comment line), ended by a
// line "ENDHDR". Then rows top to bottom, each cols tuples of DEPTH samples, a sample one byte
// for maxval up to 255, else two bytes, most significant first. Alpha is the last sample of a
// tuple; 0 is transparent, maxval opaque. BLACKANDWHITE samples are 0 black, 1 white.
//
// Limits: width and height at least 1, at most INT_MAX pixels in all; maxval 1 to 65535;
// depth as the tuple type says (1 to 4).
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_store.h"

namespace {

using vorlix_detail::decoder_failure;
using vorlix_detail::read_outcome;
using vorlix_detail::reader_state;

constexpr char format_name[] = "PAM";
constexpr std::size_t max_line = 256;
// Rows are read this many tuples at a time (a multiple of eight), so that the buffers stay
// small however wide a row the header claims.
constexpr std::size_t piece_tuples = 8192;

struct tuple_type {
    const char* name;
    int depth;
    bool colour;
    bool alpha;
    bool bilevel;
};

constexpr tuple_type tuple_types[] = {
    {"BLACKANDWHITE", 1, false, false, true},
    {"GRAYSCALE", 1, false, false, false},
    {"RGB", 3, true, false, false},
    {"BLACKANDWHITE_ALPHA", 2, false, true, true},
    {"GRAYSCALE_ALPHA", 2, false, true, false},
    {"RGB_ALPHA", 4, true, true, false},
};

// What the header says, kept from open to read.
struct pam_decoder {
    const tuple_type* type = nullptr;
    int cols = 0;
    int rows = 0;
    unsigned maxval = 0;  // as in the file
    unsigned scale = 1;   // samples and alpha are multiplied by this (see alpha_min_maxval)
};

// One header line without its line end; false at the end of the input.
bool read_line(std::FILE* file, char* line, bool& too_long) {
    std::size_t length = 0;
    too_long = false;
    int c = getc_unlocked(file);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = getc_unlocked(file)) {
        if (length + 1 < max_line)
            line[length++] = static_cast<char>(c);
        else
            too_long = true;
    }
    if (length > 0 && line[length - 1] == '\r') --length;
    line[length] = '\0';
    return true;
}

// A decimal field value from 1 to limit; false when it is missing, malformed or out of range.
bool parse_value(const char* text, unsigned long limit, unsigned long& value) {
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return false;
    value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<unsigned long>(*text - '0');
        if (value > limit) return false;
    }
    while (*text == ' ' || *text == '\t') ++text;
    return *text == '\0' && value >= 1;
}

read_outcome parse_header(reader_state& reader, pam_decoder& pam) {
    std::FILE* file = reader.file;
    char line[max_line];
    bool too_long = false;
    // The magic's line end.
    if (!read_line(file, line, too_long) || line[0] != '\0')
        return decoder_failure(format_name, "malformed header: no line end after P7");
    unsigned long width = 0, height = 0, depth = 0, maxval = 0;
    const tuple_type* type = nullptr;
    for (;;) {
        if (!read_line(file, line, too_long)) {
            if (std::ferror(file))
                return decoder_failure(format_name, "error reading input: %s",
                                       std::strerror(errno));
            return decoder_failure(format_name, "truncated header: no ENDHDR line");
        }
        if (too_long) return decoder_failure(format_name, "malformed header: line too long");
        char* keyword = line;
        while (*keyword == ' ' || *keyword == '\t') ++keyword;
        if (*keyword == '#' || *keyword == '\0') continue;
        char* value = keyword;
        while (*value != '\0' && *value != ' ' && *value != '\t') ++value;
        if (*value != '\0') *value++ = '\0';
        if (std::strcmp(keyword, "ENDHDR") == 0) break;
        bool ok = true;
        if (std::strcmp(keyword, "WIDTH") == 0) {
            ok = parse_value(value, INT_MAX, width);
        } else if (std::strcmp(keyword, "HEIGHT") == 0) {
            ok = parse_value(value, INT_MAX, height);
        } else if (std::strcmp(keyword, "DEPTH") == 0) {
            ok = parse_value(value, 4, depth);
        } else if (std::strcmp(keyword, "MAXVAL") == 0) {
            ok = parse_value(value, ppm_maxmaxval, maxval);
        } else if (std::strcmp(keyword, "TUPLTYPE") == 0) {
            while (*value == ' ' || *value == '\t') ++value;
            char* end = value + std::strlen(value);
            while (end > value && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
            type = nullptr;
            for (const tuple_type& t : tuple_types)
                if (std::strcmp(value, t.name) == 0) type = &t;
            if (type == nullptr)
                return decoder_failure(format_name,
                                       "tuple type '%.40s' is not read (BLACKANDWHITE, GRAYSCALE, "
                                       "RGB and their _ALPHA forms are)",
                                       value);
        } else {
            return decoder_failure(format_name, "unknown header line '%.40s'", keyword);
        }
        if (!ok) return decoder_failure(format_name, "missing or malformed %s in the header",
                                        keyword);
    }
    if (width == 0 || height == 0 || depth == 0 || maxval == 0)
        return decoder_failure(format_name, "header lacks %s",
                               width == 0    ? "WIDTH"
                               : height == 0 ? "HEIGHT"
                               : depth == 0  ? "DEPTH"
                                             : "MAXVAL");
    if (type == nullptr) {
        // Without a tuple type the depth alone says what the samples are.
        static constexpr int by_depth[] = {1, 4, 2, 5};
        type = &tuple_types[by_depth[depth - 1]];
    }
    if (static_cast<unsigned long>(type->depth) != depth)
        return decoder_failure(format_name, "tuple type %s needs depth %d, not %lu", type->name,
                               type->depth, depth);
    if (type->bilevel && maxval != 1)
        return decoder_failure(format_name, "tuple type %s needs maxval 1, not %lu", type->name,
                               maxval);
    read_outcome outcome;
    if (!vorlix_detail::image_size_ok(format_name, width, height, outcome)) return outcome;

    pam.type = type;
    pam.cols = static_cast<int>(width);
    pam.rows = static_cast<int>(height);
    pam.maxval = static_cast<unsigned>(maxval);
    pam.scale = type->alpha && maxval < vorlix_detail::alpha_min_maxval ? 255U : 1U;
    const auto stored_maxval = static_cast<pixval>(maxval * pam.scale);
    image_header& header = reader.header;
    header.cols = pam.cols;
    header.rows = pam.rows;
    header.maxval = stored_maxval;
    header.layout = type->bilevel && !type->alpha
                        ? image_layout::bitmap
                        : vorlix_detail::plain_layout(type->colour, stored_maxval);
    header.alpha = type->alpha;
    header.format = format_name;
    outcome.ok = true;
    return outcome;
}

}  // namespace

namespace vorlix_detail {

read_outcome pam_open(reader_state& reader) noexcept {
    auto* pam = static_cast<pam_decoder*>(checked_malloc(1, sizeof(pam_decoder)));
    if (pam == nullptr) return decoder_failure(format_name, "out of memory");
    *pam = pam_decoder{};
    reader.decoder = pam;
    return parse_header(reader, *pam);
}

read_outcome pam_read(reader_state& reader, image_store& store, const pixel& background) noexcept {
    const pam_decoder& pam = *static_cast<const pam_decoder*>(reader.decoder);
    const tuple_type& type = *pam.type;
    const pixval maxval = reader.header.maxval;
    const image_layout layout = type.alpha ? composited_layout(type.colour, maxval, background)
                                           : reader.header.layout;
    if (!store_begin(store, pam.cols, pam.rows, maxval, layout))
        return decoder_failure(format_name, "out of memory");

    const bool wide_file = pam.maxval > 255;
    const auto cols = static_cast<std::size_t>(pam.cols);
    const std::size_t piece_cols = cols < piece_tuples ? cols : piece_tuples;
    const std::size_t piece_samples = piece_cols * static_cast<std::size_t>(type.depth);
    auto* raw = static_cast<unsigned char*>(checked_malloc(piece_samples, wide_file ? 2 : 1));
    auto* words = static_cast<std::uint16_t*>(checked_malloc(piece_samples, sizeof(std::uint16_t)));
    unsigned char* wide_row = nullptr;
    const auto finish = [&](const read_outcome& result) {
        std::free(raw);
        std::free(words);
        std::free(wide_row);
        return result;
    };
    if (raw == nullptr || words == nullptr)
        return finish(decoder_failure(format_name, "out of memory"));

    const std::size_t row_bytes = store.image->row_bytes;
    for (int y = 0; y < pam.rows; ++y) {
        // A row larger than all stored so far grows as its samples arrive, so that memory
        // follows the data read whatever width the header claims.
        const std::size_t stored = store.rows_stored * row_bytes;
        std::size_t allowance = stored < min_block ? min_block : stored;
        if (allowance > max_block) allowance = max_block;
        const bool grows = row_bytes > allowance && row_bytes > stored;
        std::size_t capacity = cols;  // pixels the row's memory holds
        unsigned char* dst = nullptr;
        if (grows) {
            capacity = piece_cols;
            wide_row = static_cast<unsigned char*>(
                checked_malloc(layout_row_bytes(layout, static_cast<int>(capacity)), 1));
            dst = wide_row;
        } else {
            dst = store_next_row(store);
        }
        if (dst == nullptr) return finish(decoder_failure(format_name, "out of memory"));

        for (std::size_t x = 0; x < cols; x += piece_cols) {
            const std::size_t n = cols - x < piece_cols ? cols - x : piece_cols;
            if (x + n > capacity) {
                capacity = capacity * 2 < cols ? capacity * 2 : cols;
                void* larger =
                    checked_realloc(wide_row, layout_row_bytes(layout, static_cast<int>(capacity)), 1);
                if (larger == nullptr) return finish(decoder_failure(format_name, "out of memory"));
                wide_row = static_cast<unsigned char*>(larger);
                dst = wide_row;
            }
            const std::size_t samples = n * static_cast<std::size_t>(type.depth);
            const std::size_t file_bytes = samples * (wide_file ? 2 : 1);
            if (std::fread(raw, 1, file_bytes, reader.file) != file_bytes) {
                if (std::ferror(reader.file))
                    return finish(decoder_failure(format_name, "error reading input: %s",
                                                  std::strerror(errno)));
                return finish(
                    decoder_failure(format_name, "truncated pixel data: premature end of file"));
            }
            unsigned top = 0;
            for (std::size_t i = 0; i < samples; ++i) {
                const unsigned v = wide_file ? unsigned{raw[2 * i]} << 8 | raw[2 * i + 1] : raw[i];
                top = v > top ? v : top;
                words[i] = static_cast<std::uint16_t>(v * pam.scale);
            }
            if (top > pam.maxval)
                return finish(decoder_failure(format_name, "sample value %u is above maxval %u",
                                              top, pam.maxval));
            // Pieces start on a multiple of eight pixels, so a bitmap piece starts on a byte.
            unsigned char* out = dst + layout_row_bytes(layout, static_cast<int>(x));
            if (layout == image_layout::bitmap) {
                std::memset(out, 0, layout_row_bytes(layout, static_cast<int>(n)));
                for (std::size_t i = 0; i < n; ++i)
                    if (words[i] == 0) out[i >> 3] |= static_cast<unsigned char>(0x80U >> (i & 7));
            } else {
                pack_row(words, type.depth, true, static_cast<int>(n), maxval, background, layout,
                         out);
            }
        }
        if (grows) {
            unsigned char* row = wide_row;
            wide_row = nullptr;
            if (!store_adopt_row(store, row))
                return finish(decoder_failure(format_name, "out of memory"));
        }
    }
    read_outcome outcome;
    outcome.ok = true;
    return finish(outcome);
}

void pam_close(reader_state& reader) noexcept { std::free(reader.decoder); }

}  // namespace vorlix_detail
