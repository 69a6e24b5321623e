// Reading any image: the table of formats, the dispatch by the first bytes of the input, and the
// boundary where a decoder's failure becomes pm_error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "image_store.h"

using vorlix_detail::read_outcome;
using vorlix_detail::reader_state;

namespace {

// A sample on the 0 to 255 scale brought to maxval, rounded to the nearest.
pixval to_maxval(unsigned char v, pixval maxval) {
    // Adding 127, just under half of 255, before the division rounds to the nearest. With maxval
    // 15, v 128 gives (1920 + 127) / 255 = 8, while 0 stays 0 and 255 gives exactly maxval.
    return static_cast<pixval>((std::uint32_t{v} * maxval + 127) / 255);
}

// Fills outcome with a read error or the end-of-data message after a short read.
read_outcome short_read(std::FILE* file, int saved_errno, const char* end_message) {
    read_outcome outcome;
    // A short read alone doesn't tell a failed stream from one that ended, so the stream's error
    // flag decides. Either way ok keeps its default of false.
    if (std::ferror(file))
        std::snprintf(outcome.message, sizeof outcome.message, "error reading input: %s",
                      std::strerror(saved_errno));
    else
        std::snprintf(outcome.message, sizeof outcome.message, "%s", end_message);
    return outcome;
}

}  // namespace

namespace vorlix_detail {

// A format read: its first bytes, its name (for messages) and its decoder.
struct format_entry {
    // Both arguments are ints as getc returns them, so second may be EOF, which matches no entry.
    bool (*signature)(int first, int second) noexcept;
    const char* name;
    read_outcome (*open)(reader_state& reader) noexcept;
    read_outcome (*read)(reader_state& reader, image_store& store,
                         const pixel& background) noexcept;
    void (*close)(reader_state& reader) noexcept;  // null when the decoder keeps nothing
};

}  // namespace vorlix_detail

namespace {

using vorlix_detail::format_entry;

// No two signatures accept the same pair of bytes, so the order decides nothing but how
// not_an_image lists the names.
constexpr format_entry formats[] = {
    {[](int a, int b) noexcept { return a == 'P' && b >= '1' && b <= '6'; }, "PNM",
     vorlix_detail::pnm_open, vorlix_detail::pnm_read, nullptr},
    {[](int a, int b) noexcept { return a == 'P' && b == '7'; }, "PAM", vorlix_detail::pam_open,
     vorlix_detail::pam_read, vorlix_detail::pam_close},
    {[](int a, int b) noexcept { return a == 0x89 && b == 'P'; }, "PNG", vorlix_detail::png_open,
     vorlix_detail::png_read, vorlix_detail::png_close},
    {[](int a, int b) noexcept { return a == 0xFF && b == 0xD8; }, "JPEG",
     vorlix_detail::jpeg_open, vorlix_detail::jpeg_read, vorlix_detail::jpeg_close},
    {[](int a, int b) noexcept { return (a == 'I' && b == 'I') || (a == 'M' && b == 'M'); },
     "TIFF", vorlix_detail::tiff_open, vorlix_detail::tiff_read, vorlix_detail::tiff_close},
    {[](int a, int b) noexcept { return a == 'R' && b == 'I'; }, "WebP",
     vorlix_detail::webp_open, vorlix_detail::webp_read, vorlix_detail::webp_close},
};

}  // namespace

namespace vorlix_detail {

read_outcome not_an_image(const char* found) noexcept {
    // What is read, for the message on input of another kind: "(PNM, PAM, ...)".
    char names[64] = "(";
    for (const format_entry& format : formats) {
        // names[1] stays zero until the first name is appended, which keeps the separator from
        // following the parenthesis. Each bound leaves one byte for the terminator that strncat
        // adds.
        if (names[1] != '\0') std::strncat(names, ", ", sizeof names - std::strlen(names) - 1);
        std::strncat(names, format.name, sizeof names - std::strlen(names) - 1);
    }
    std::strncat(names, ")", sizeof names - std::strlen(names) - 1);
    read_outcome outcome;
    if (found != nullptr)
        std::snprintf(outcome.message, sizeof outcome.message,
                      "input is %s, not an image format %s reads %s", found, pm_progname(),
                      names);
    else
        std::snprintf(outcome.message, sizeof outcome.message,
                      "input is not an image format %s reads %s", pm_progname(), names);
    return outcome;
}

}  // namespace vorlix_detail

namespace {

read_outcome open_reader(reader_state& reader) {
    std::FILE* file = reader.file;
    const int c1 = getc_unlocked(file);
    // errno is passed by value here, before any later library call can change it.
    if (c1 == EOF) return short_read(file, errno, "empty input: no image");
    const int c2 = getc_unlocked(file);
    // An input of one byte is no read error: c2 stays EOF, no signature matches, and the messages
    // below deal with it.
    if (c2 == EOF && std::ferror(file)) return short_read(file, errno, "");
    reader.magic[0] = static_cast<unsigned char>(c1);
    reader.magic[1] = static_cast<unsigned char>(c2 == EOF ? 0 : c2);
    for (const format_entry& format : formats) {
        if (format.signature(c1, c2)) {
            // Set before open runs, so that after a failed open close_reader still finds the
            // decoder's close and frees what was already allocated, as jpeg_open stores its
            // decoder before it parses the header.
            reader.format = &format;
            return format.open(reader);
        }
    }
    // Any other 'P' is taken as a PNM file with a wrong digit.
    if (c1 == 'P') {
        read_outcome outcome;
        std::snprintf(outcome.message, sizeof outcome.message, "bad magic number - not a PNM file");
        return outcome;
    }
    if (c1 == 'G' && c2 == 'I') return vorlix_detail::not_an_image("a GIF image");
    if (c1 == 'B' && c2 == 'M') return vorlix_detail::not_an_image("a BMP image");
    return vorlix_detail::not_an_image(nullptr);
}

void close_reader(reader_state& reader) {
    // format is still null when no signature matched, and then there is no decoder state to free.
    if (reader.format != nullptr && reader.format->close != nullptr) reader.format->close(reader);
    reader.decoder = nullptr;
    // This looks the input's name up by its stream, so it has to run before the caller closes the
    // file.
    vorlix_detail::end_input_warnings(reader.file);
}

}  // namespace

// On success the caller owns the reader and gives it up through pm_readimagepixels, its threads
// variant or pm_closeimagereader. On failure *header is left untouched and the call does not
// return.
image_reader* pm_readimageheader(std::FILE* file, image_header* header) {
    read_outcome outcome;
    auto* reader = new (std::nothrow) image_reader;
    if (reader == nullptr) {
        std::snprintf(outcome.message, sizeof outcome.message, "out of memory");
    } else {
        reader->state.file = file;
        outcome = open_reader(reader->state);
        if (outcome.ok) {
            *header = reader->state.header;
            return reader;
        }
        // input_error ends the program, so the decoder is freed and the count of unshown warnings
        // printed first. The message survives because outcome is a local copy.
        close_reader(reader->state);
        delete reader;
    }
    vorlix_detail::input_error(file, outcome.message);
}

compact_image* pm_readimagepixels(image_reader* reader, unsigned char red, unsigned char green,
                                  unsigned char blue) {
    return pm_readimagepixels_threads(reader, red, green, blue, 1);
}

// Consumes the reader whether or not decoding succeeds, so it must not be used or closed
// afterwards.
compact_image* pm_readimagepixels_threads(image_reader* reader, unsigned char red,
                                          unsigned char green, unsigned char blue, int threads) {
    reader_state& state = reader->state;
    // Zero and negative counts become 1.
    state.threads = threads > 1 ? threads : 1;
    const pixval maxval = state.header.maxval;
    const pixel background{to_maxval(red, maxval), to_maxval(green, maxval),
                           to_maxval(blue, maxval)};
    vorlix_detail::image_store store;
    const read_outcome outcome = state.format->read(state, store, background);
    compact_image* image = outcome.ok ? vorlix_detail::store_finish(store) : nullptr;
    // After store_finish the store is empty and this releases nothing; after a failed read it
    // frees the rows stored so far.
    vorlix_detail::store_discard(store);
    // Copied out because the next call deletes the reader, while the error message still needs the
    // stream.
    std::FILE* file = state.file;
    pm_closeimagereader(reader);
    if (!outcome.ok) vorlix_detail::input_error(file, outcome.message);
    return image;
}

// For a reader whose pixels are not wanted, as well as the last step of reading them. The stream
// itself stays open and remains the caller's to close.
void pm_closeimagereader(image_reader* reader) {
    if (reader == nullptr) return;
    close_reader(reader->state);
    delete reader;
}
