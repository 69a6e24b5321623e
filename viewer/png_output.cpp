// Palette PNG pictures of drawings, through libpng, from the bands of the PPM renderer.
#include "png_output.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "render.h"
#include "vorlix.h"

namespace {

// What the callbacks report back past libpng's longjmp.
struct png_sink {
    std::FILE* out = nullptr;
    int write_errno = 0;     // the errno of the failed write
    char message[128] = {};  // libpng's own error otherwise
};

void write_data(png_structp png, png_bytep data, std::size_t length) {
    auto* sink = static_cast<png_sink*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, sink->out) != length) {
        sink->write_errno = errno != 0 ? errno : EIO;
        png_error(png, "write failed");
    }
}

// Standard output is flushed once, at the end of the program.
void flush_data(png_structp) {}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<png_sink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The rows, a band at a time; false when libpng stopped with an error. Only plain data lives
// in this frame across the longjmp.
bool put_rows(png_structp png, png_infop info, band_renderer& bands, int depth, int scale,
              const palette_table& palette, unsigned char* line) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    const auto unit = static_cast<std::size_t>(scale);
    const auto width = static_cast<std::size_t>(bands.size.width);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width * unit),
                 static_cast<png_uint_32>(static_cast<std::size_t>(bands.size.height) * unit),
                 depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color colours[palette_entries];
    const std::size_t entries = std::size_t{1} << depth;
    for (std::size_t c = 0; c < entries; ++c)
        colours[c] = {palette[c].red, palette[c].green, palette[c].blue};
    png_set_PLTE(png, info, colours, static_cast<int>(entries));
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    // Rows go in a byte a pixel; libpng packs them to the depth.
    if (depth < 8) png_set_packing(png);
    int first_row = 0;
    int rows = 0;
    std::span<const unsigned char> units;
    while (next_band(bands, first_row, rows, units)) {
        for (std::size_t row = 0; row < static_cast<std::size_t>(rows); ++row) {
            const unsigned char* in = units.data() + row * width;
            const unsigned char* out = in;
            if (unit > 1) {
                unsigned char* p = line;
                for (std::size_t x = 0; x < width; ++x, p += unit) std::memset(p, in[x], unit);
                out = line;
            }
            for (std::size_t k = 0; k < unit; ++k) png_write_row(png, out);
        }
    }
    png_write_end(png, info);
    return true;
}

// The fewest bits a pixel that hold every colour number drawn and the background's: a
// drawing of few colours (a bitmap, one made with -8, an empty one) deflates fewer bytes.
int depth_for(const band_renderer& bands) {
    std::uint64_t highest = 0;
    for (const std::uint64_t entry : bands.entries) highest = std::max(highest, entry & 0xFF);
    if (highest < 2) return 1;
    if (highest < 4) return 2;
    if (highest < 16) return 4;
    return 8;
}

}  // namespace

int write_png(const drawing_file& drawing, picture_size size, int scale,
              const palette_table& palette, std::FILE* out) {
    // Everything is allocated before the signature goes out.
    std::vector<unsigned char> line(static_cast<std::size_t>(size.width) *
                                    static_cast<std::size_t>(scale));
    band_renderer bands;
    start_bands(bands, drawing, size);
    png_sink sink;
    sink.out = out;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    if (png == nullptr) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        throw std::bad_alloc();
    }
    png_set_write_fn(png, &sink, write_data, flush_data);
    const bool ok = put_rows(png, info, bands, depth_for(bands), scale, palette, line.data());
    png_destroy_write_struct(&png, &info);
    if (ok) return std::ferror(out) != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (sink.write_errno != 0) return sink.write_errno;
    const std::string message = sink.message;
    pm_error("cannot write the PNG picture: %s", message.c_str());
}
