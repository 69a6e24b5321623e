// quorvec-view through its binary: dumps and pictures of known drawings, refusals, options.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <string>
#include <vector>

#include "palette.h"
#include "support.h"
#include "support_drawing.h"

namespace {

// The worked examples: a 4 x 3 image whose only drawn pixel is colour 1 at the top left.
const std::string vector_slide = slide_header(3, 2, 15000000) + words({0xFF01, 0, 2, 0, 2, 0xFC00});
const std::string poly_slide =
    slide_header(4, 3, 13333333) + words({0xFF01}) + slide_fill(0, 3, 1, 2) + words({0xFC00});
const std::string kvf_file = kvf_header() + "\x88" + words({1}) + kvf_solid(0, 3, 1, 2) + '\0';
const std::string empty_slide = slide_header(3, 2, 15000000) + words({0xFC00});
const std::string empty_kvf = kvf_header() + '\0';

run_result view(const std::vector<std::string>& args, const std::string& input) {
    return run_program(quorvec_view_path(), args, input);
}

// A P6 picture from rows of characters: '.' is black, the others name palette colours.
std::string picture(const std::vector<std::string>& rows) {
    std::string s = "P6\n" + std::to_string(rows[0].size()) + " " + std::to_string(rows.size()) +
                    "\n255\n";
    for (const std::string& row : rows)
        for (const char c : row) {
            switch (c) {
                case 'r': s += std::string("\xff\x00\x00", 3); break;
                case 'y': s += std::string("\xff\xff\x00", 3); break;
                case 'g': s += std::string("\x00\xff\x00", 3); break;
                case 'b': s += std::string("\x00\x00\xff", 3); break;
                case 'w': s += std::string("\xff\xff\xff", 3); break;
                default: s += std::string(3, '\0'); break;
            }
        }
    return s;
}

TEST(ViewerDump, ListsEveryRecordOfTheWorkedExamples) {
    const std::string slide_line =
        " fill_capability=2 byte_order=0x1234\n";
    const struct {
        const char* name;
        std::string drawing;
        std::size_t size;
        std::string dump;
    } cases[] = {
        {"vector slide", vector_slide, 43,
         "0 slide type=V level=2 highest_x=3 highest_y=2 aspect=15000000" + slide_line +
             "31 colour 1\n33 vector x1=0 y1=2 x2=0 y2=2\n41 end\n"},
        {"poly slide", poly_slide, 71,
         "0 slide type=V level=2 highest_x=4 highest_y=3 aspect=13333333" + slide_line +
             "31 colour 1\n33 fill left=0 top=3 right=1 bottom=2\n69 end\n"},
        {"kvf", kvf_file, 43,
         "0 kvf number_mode=0\n22 colour 1\n25 solid left=0 top=3 right=1 bottom=2\n42 end\n"},
        {"empty slide", empty_slide, 33,
         "0 slide type=V level=2 highest_x=3 highest_y=2 aspect=15000000" + slide_line +
             "31 end\n"},
        {"empty kvf", empty_kvf, 23, "0 kvf number_mode=0\n22 end\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.drawing.size(), c.size);
        const run_result r = view({"-dump"}, c.drawing);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.dump);
        EXPECT_EQ(r.err, "");
    }
}

TEST(ViewerDump, ShowsTheRawHeaderFields) {
    // A one-row image in vector mode has highest y 0; its aspect field is whatever the writer
    // made of the division, and the reader shows it as a signed value.
    const run_result r = view({"-d"}, slide_header(9, 0, -2147483647L - 1) + words({0xFC00}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0 slide type=V level=2 highest_x=9 highest_y=0 aspect=-2147483648 "
              "fill_capability=2 byte_order=0x1234\n31 end\n");
}

TEST(ViewerPicture, WorkedExamplesShowThePixelAtTheTopLeft) {
    const std::string expected = picture({"r...", "....", "...."});
    for (const std::string* drawing : {&vector_slide, &poly_slide}) {
        const run_result r = view({}, *drawing);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
    }
    // A KVF file has no extent: the picture reaches its rightmost and topmost coordinates
    // unless -size gives the image's own.
    EXPECT_EQ(view({}, kvf_file).out, picture({"r", ".", "."}));
    EXPECT_EQ(view({"-size", "4", "3"}, kvf_file).out, expected);
}

TEST(ViewerPicture, EmptyDrawings) {
    // An empty slide cannot tell its mode: it is read as the converter's default, vector mode.
    EXPECT_EQ(view({}, empty_slide).out, picture({"....", "....", "...."}));
    const run_result kvf = view({}, empty_kvf);
    EXPECT_EQ(kvf.status, 1);
    EXPECT_EQ(kvf.out, "");
    EXPECT_NE(kvf.err.find("the drawing has no extent: give the picture size with -size"),
              std::string::npos);
    EXPECT_EQ(view({"-size", "2", "1"}, empty_kvf).out, picture({".."}));
}

TEST(ViewerPicture, DrawsVectorsInAnyDirection) {
    // 5 x 5 units: a diagonal, a vertical, a shallow line and a right-to-left horizontal line.
    const std::string drawing = slide_header(4, 4, 10000000) +
                                words({0xFF02, 0, 0, 4, 4, 0xFF03, 4, 0, 4, 2, 0xFF05, 0, 4, 2, 3,
                                       0xFF01, 3, 1, 1, 1, 0xFC00});
    const run_result r = view({}, drawing);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, picture({"b...y", ".bby.", "..y.g", ".rrrg", "y...g"}));
}

TEST(ViewerPicture, ScaleAndBackgroundSwap) {
    // A filled slide of 3 x 2 units: white along the bottom, black (colour 7 after -white)
    // at the top right.
    const std::string drawing = slide_header(3, 2, 15000000) + words({0xFF07}) +
                                slide_fill(0, 1, 3, 0) + words({0xFF01}) + slide_fill(2, 2, 3, 1) +
                                words({0xFC00});
    EXPECT_EQ(view({}, drawing).out, picture({"..r", "www"}));
    EXPECT_EQ(view({"-white"}, drawing).out, picture({"wwr", "..."}));
    // -background 1: red is the background, black is drawn in colour 1.
    EXPECT_EQ(view({"-background", "1"}, drawing).out, picture({"rr.", "www"}));
    EXPECT_EQ(view({"-scale", "2"}, drawing).out,
              picture({"....rr", "....rr", "wwwwww", "wwwwww"}));
    // -size crops and pads, keeping the origin at the bottom left.
    EXPECT_EQ(view({"-size", "4", "1"}, drawing).out, picture({"www."}));
}

TEST(ViewerSvg, OnePathPerColourOfWholeUnitRectangles) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" ";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string drawing;
        std::string svg;
    } cases[] = {
        {"poly slide", {"-svg"}, poly_slide,
         head + "width=\"4\" height=\"3\" viewBox=\"0 0 4 3\" shape-rendering=\"crispEdges\">\n"
                "<rect width=\"4\" height=\"3\" fill=\"#000000\"/>\n"
                "<path fill=\"#ff0000\" d=\"M0 0h1v1h-1z\"/>\n</svg>\n"},
        {"vector slide, scaled, white background", {"-svg", "-white", "-scale", "10"}, vector_slide,
         head + "width=\"40\" height=\"30\" viewBox=\"0 0 4 3\" shape-rendering=\"crispEdges\">\n"
                "<rect width=\"4\" height=\"3\" fill=\"#ffffff\"/>\n"
                "<path fill=\"#ff0000\" d=\"M0 0h1v1h-1z\"/>\n</svg>\n"},
        // Two colours, each shape of a colour a subpath of its one path; the vertical and the
        // diagonal vector become runs along their longer axis.
        {"colours and vectors", {"-svg"},
         slide_header(4, 4, 10000000) +
             words({0xFF02, 0, 0, 4, 4, 0xFF03, 4, 0, 4, 2, 0xFF02, 3, 1, 1, 1, 0xFC00}),
         head + "width=\"5\" height=\"5\" viewBox=\"0 0 5 5\" shape-rendering=\"crispEdges\">\n"
                "<rect width=\"5\" height=\"5\" fill=\"#000000\"/>\n"
                "<path fill=\"#ffff00\" d=\"M0 4h1v1h-1zM1 3h1v1h-1zM2 2h1v1h-1zM3 1h1v1h-1zM4 0h1v1h-1z"
                "M1 3h3v1h-3z\"/>\n"
                "<path fill=\"#00ff00\" d=\"M4 2h1v3h-1z\"/>\n</svg>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = view(c.args, c.drawing);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.svg);
    }
}

// The picture's size after scaling is bounded a side, checked before anything is written; the
// SVG document only states its scaled size, so it is not.
TEST(ViewerPicture, ScaledSizeIsBounded) {
    const std::string huge = slide_header(32767, 32767, 10000000) + words({0xFC00});
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-scale", "100"}, "a picture of 3276800 x 3276800 pixels is too large: its width and "
                            "height must be at most 32768 pixels"},
        {{"-scale", "2", "-size", "16385", "1"}, "a picture of 32770 x 2 pixels is too large"},
        {{"-scale", "2", "-size", "1", "16385"}, "a picture of 2 x 32770 pixels is too large"},
    };
    for (const auto& c : cases) {
        for (const bool png : {false, true}) {
            SCOPED_TRACE(c.args[1] + (png ? " -png" : ""));
            std::vector<std::string> args = c.args;
            if (png) args.push_back("-png");
            const run_result r = view(args, huge);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
    const run_result edge = view({"-scale", "2", "-size", "16384", "1"}, huge);
    EXPECT_EQ(edge.status, 0) << edge.err;
    EXPECT_EQ(edge.out.size(), std::string("P6\n32768 2\n255\n").size() + 32768 * 2 * 3);
    const run_result svg = view({"-svg", "-scale", "100"}, huge);
    EXPECT_EQ(svg.status, 0) << svg.err;
    EXPECT_NE(svg.out.find("width=\"3276800\" height=\"3276800\""), std::string::npos);
}

// -palette writes the palette after the background swap, one unit per entry row by row; with
// -dump a table. It reads no drawing.
TEST(ViewerPalette, PictureAndTableOfTheSwappedPalette) {
    const struct {
        std::vector<std::string> args;
        int background;
        int entries;
    } cases[] = {
        {{"-palette"}, -1, 256},
        {{"-white", "-palette"}, 7, 256},
        {{"-p", "-background", "200"}, 200, 256},
        {{"-8", "-palette"}, -1, 8},
        {{"-palette", "-8", "-background", "3"}, 3, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        palette_table palette = base_palette;
        if (c.background > 0) {
            palette[static_cast<std::size_t>(c.background)] = {0, 0, 0};
            palette[0] = base_palette[static_cast<std::size_t>(c.background)];
        }
        const int columns = c.entries == 256 ? 16 : c.entries;
        std::string picture = "P6\n" + std::to_string(columns) + " " +
                              std::to_string(c.entries / columns) + "\n255\n";
        std::string table;
        for (int i = 0; i < c.entries; ++i) {
            const palette_colour& e = palette[static_cast<std::size_t>(i)];
            picture += {static_cast<char>(e.red), static_cast<char>(e.green),
                        static_cast<char>(e.blue)};
            table += std::to_string(i) + " " + std::to_string(e.red) + " " +
                     std::to_string(e.green) + " " + std::to_string(e.blue) + "\n";
        }
        const run_result r = view(c.args, "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == picture);
        std::vector<std::string> dump_args = c.args;
        dump_args.push_back("-dump");
        EXPECT_EQ(view(dump_args, "").out, table);
    }
    // Scaled, each entry is a square.
    const run_result scaled = view({"-palette", "-8", "-scale", "2"}, "");
    std::string expected = "P6\n16 2\n255\n";
    std::string row;
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 2; ++k)
            row += {static_cast<char>(base_palette[static_cast<std::size_t>(i)].red),
                    static_cast<char>(base_palette[static_cast<std::size_t>(i)].green),
                    static_cast<char>(base_palette[static_cast<std::size_t>(i)].blue)};
    EXPECT_TRUE(scaled.out == expected + row + row);
}

run_result view_on_terminal(const std::vector<std::string>& args, const std::string& input) {
    return run_on_terminal(quorvec_view_path(), args, input);
}

// A binary picture is not written to a terminal; an SVG document or a dump is.
TEST(ViewerOutput, NoBinaryPictureToATerminal) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-scale", "2"},
          std::vector<std::string>{"-png"}, std::vector<std::string>{"-palette"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run_result r = view_on_terminal(args, poly_slide);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "quorvec-view: the picture is binary: redirect standard output to a file or a "
                  "pipe, or use -svg or -dump\n");
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-svg"}, std::vector<std::string>{"-dump"},
          std::vector<std::string>{"-palette", "-dump"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run_result r = view_on_terminal(args, poly_slide);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out, "");
    }
}

// A slide of 2000 x 1500 units, larger than the window a named file is read through: strips
// of rectangles 10 units wide, of heights from 1 to 7, written strip by strip so that the
// shapes of every band lie all over the file.
std::string striped_slide() {
    std::string records;
    for (int strip = 0; strip < 200; ++strip) {
        records += words({0xFF00 + 1 + strip % 200});
        int top = 1500;
        for (int k = 0; top > 0; ++k) {
            const int height = std::min(top, 1 + (strip * 3 + k * 5) % 7);
            records += slide_fill(10 * strip, top, 10 * strip + 10, top - height);
            top -= height;
        }
    }
    return slide_header(2000, 1500) + records + words({0xFC00});
}

// A named file is read through a window and again by offset; a pipe is held whole. Every output
// is the same either way.
TEST(ViewerInput, NamedFileOrStandardInput) {
    const std::string path = temp_file(poly_slide, "poly.sld");
    const std::string expected = view({}, poly_slide).out;
    EXPECT_EQ(run_program(quorvec_view_path(), {path}).out, expected);
    EXPECT_EQ(view({"-"}, poly_slide).out, expected);
    const run_result missing = run_program(quorvec_view_path(), {path + ".none"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");

    const std::string striped = striped_slide();
    ASSERT_GT(striped.size(), std::size_t{2} << 20);
    const std::string striped_path = temp_file(striped, "striped.sld");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-png"},
          std::vector<std::string>{"-svg"}, std::vector<std::string>{"-dump"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<std::string> named = args;
        named.push_back(striped_path);
        const run_result from_file = run_program(quorvec_view_path(), named);
        EXPECT_EQ(from_file.status, 0) << from_file.err;
        EXPECT_GT(from_file.out.size(), std::size_t{1000});
        std::string command = "cat '" + striped_path + "' | '" + quorvec_view_path() + "'";
        for (const std::string& a : args) command += " " + a;
        const run_result from_pipe = run_program("/bin/sh", {"-c", command});
        EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
        EXPECT_TRUE(from_file.out == from_pipe.out);
    }
    // The PPM picture drawn from the file is the one drawn from its bytes in order: every strip
    // in its colour.
    const run_result picture = run_program(quorvec_view_path(), {"-size", "2000", "1", striped_path});
    ASSERT_EQ(picture.status, 0) << picture.err;
    const std::string header = "P6\n2000 1\n255\n";
    ASSERT_EQ(picture.out.size(), header.size() + 2000 * 3);
    for (int x = 0; x < 2000; x += 10) {
        const palette_colour& c = base_palette[static_cast<std::size_t>(1 + x / 10)];
        const std::size_t at = header.size() + 3 * static_cast<std::size_t>(x);
        EXPECT_EQ(picture.out.substr(at, 3),
                  std::string({static_cast<char>(c.red), static_cast<char>(c.green),
                               static_cast<char>(c.blue)}))
            << x;
    }
}

// Errors about the input name it, as the converter's do.
TEST(ViewerInput, ErrorsNameTheInput) {
    const std::string path = temp_file("\x89PNG\r\n\x1a\n", "pixels.png");
    const run_result named = run_program(quorvec_view_path(), {path});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, "");
    EXPECT_EQ(named.err,
              "quorvec-view: " + path + ": not a slide or KVF drawing: bad magic at offset 0\n");
    const run_result piped = view({"-dump"}, vector_slide.substr(0, 40));
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "quorvec-view: standard input: truncated vector at offset 33\n");
}

// A text dump ends quietly when its reader goes away, killed by SIGPIPE as cat is; a picture,
// binary or SVG, keeps its message and status 1 (the table in bad_input_test.cpp).
TEST(ViewerOutput, DumpEndsQuietlyWhenItsReaderGoesAway) {
    const std::string path = temp_file(striped_slide(), "striped.sld");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-dump", path}, std::vector<std::string>{"-palette", "-dump"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run_result r = run_into_closed_pipe(quorvec_view_path(), args, "");
        EXPECT_EQ(r.status, 128 + SIGPIPE);
        EXPECT_EQ(r.err, "");
    }
    // The README's idiom: the first lines, nothing on standard error, status 141 in the shell.
    const run_result head = run_program(
        "/bin/bash", {"-c", "'" + quorvec_view_path() + "' -dump '" + path +
                                "' | head -2; echo \"${PIPESTATUS[*]}\""});
    EXPECT_EQ(head.status, 0);
    EXPECT_EQ(head.out,
              "0 slide type=V level=2 highest_x=2000 highest_y=1500 aspect=10000000 "
              "fill_capability=2 byte_order=0x1234\n31 colour 1\n141 0\n");
    EXPECT_EQ(head.err, "");
}

// The pixels of a PNG picture as P6 bytes, decoded by libpng; empty when it does not decode.
// palette is set when the file is a palette PNG.
std::string png_as_ppm(const std::string& file, bool& palette) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) return "";
    palette = (image.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
    image.format = PNG_FORMAT_RGB;
    std::string pixels(PNG_IMAGE_SIZE(image), '\0');
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) return "";
    return "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n" +
           pixels;
}

// -png is the PPM picture as a palette PNG: decoded by libpng, the same pixels, for every
// drawing form, scale, background, size and depth, over bands and clipping.
TEST(ViewerPng, DecodesToThePpmPicture) {
    const std::string striped = striped_slide();
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string drawing;
    } cases[] = {
        {"vector slide", {}, vector_slide},
        {"poly slide", {}, poly_slide},
        {"kvf", {"-size", "4", "3"}, kvf_file},
        {"empty", {}, empty_slide},
        {"scaled", {"-scale", "3"}, poly_slide},
        {"white", {"-white", "-scale", "2"}, vector_slide},
        {"background", {"-background", "1"}, poly_slide},
        // 2 and 4 bits a pixel, then 8.
        {"colours to 3", {"-white"},
         slide_header(4, 3) + words({0xFF02}) + slide_fill(0, 3, 1, 2) + words({0xFF03}) +
             slide_fill(1, 3, 4, 0) + words({0xFC00})},
        {"colours to 15", {},
         slide_header(4, 3) + words({0xFF0F}) + slide_fill(0, 3, 1, 2) + words({0xFF09}) +
             slide_fill(1, 3, 4, 0) + words({0xFC00})},
        {"striped", {}, striped},
        {"striped, scaled and clipped", {"-scale", "5", "-size", "700", "900"}, striped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result ppm = view(c.args, c.drawing);
        ASSERT_EQ(ppm.status, 0) << ppm.err;
        std::vector<std::string> args = c.args;
        args.push_back("-png");
        const run_result png = view(args, c.drawing);
        ASSERT_EQ(png.status, 0) << png.err;
        EXPECT_EQ(png.err, "");
        bool palette = false;
        EXPECT_TRUE(png_as_ppm(png.out, palette) == ppm.out);
        EXPECT_TRUE(palette);
    }
}

TEST(ViewerInput, WriteFailureIsReported) {
    const run_result r = run_program(quorvec_view_path(), {}, poly_slide, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quorvec-view: error writing to standard output: No space left on device"),
              std::string::npos)
        << r.err;
}

TEST(ViewerOptions, ErrorsAndUsage) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-white", "-white"}, "already specified a background colour"},
        {{"-background", "3", "-white"}, "already specified a background colour"},
        {{"-background", "256"}, "background colour must be >= 0 and <= 255"},
        {{"-background", "-1"}, "background colour must be >= 0 and <= 255"},
        {{"-scale", "0"}, "scale must be >= 1 and <= 100"},
        {{"-scale", "101"}, "scale must be >= 1 and <= 100"},
        {{"-scale", "2", "-scale", "2"}, "already specified a scale"},
        {{"-size", "0", "3"}, "picture width and height must be >= 1 and <= 32768"},
        {{"-size", "4", "32769"}, "picture width and height must be >= 1 and <= 32768"},
        {{"-size", "4", "3", "-size", "4", "3"}, "already specified a picture size"},
        {{"-svg", "-dump"}, "-svg and -dump cannot be used together"},
        {{"-png", "-svg"}, "-png and -svg cannot be used together"},
        {{"-dump", "-png"}, "-dump and -png cannot be used together"},
        {{"-palette", "-png"}, "-palette and -png cannot be used together"},
        // Values beyond int are out of range, not wrapped round to a small one.
        {{"-scale", "4294967346"}, "scale must be >= 1 and <= 100"},
        {{"-background", "4294967297"}, "background colour must be >= 0 and <= 255"},
        {{"-background", "-4294967296"}, "background colour must be >= 0 and <= 255"},
        {{"-size", "4294967297", "1"}, "picture width and height must be >= 1 and <= 32768"},
        {{"-palette", "-svg"}, "-palette and -svg cannot be used together"},
        {{"-palette", "-size", "4", "3"}, "-palette and -size cannot be used together"},
        {{"-palette", "a.sld"}, "-palette reads no drawing: give no drawing file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const run_result r = view(c.args, poly_slide);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Options are matched by a prefix of two characters or more; the first keyword decides.
    EXPECT_EQ(view({"-bac", "0", "-sc", "1", "-si", "4", "3"}, poly_slide).out,
              view({}, poly_slide).out);
    EXPECT_EQ(view({"-s"}, poly_slide).out, view({"-svg"}, poly_slide).out);
    EXPECT_EQ(view({"-p", "-dump"}, poly_slide).out, view({"-palette", "-dump"}, poly_slide).out);
    EXPECT_EQ(view({"-pn"}, poly_slide).out, view({"-png"}, poly_slide).out);
}

const std::string view_usage =
    "usage: quorvec-view [-white] [-background <col>] [-scale <n>] [-size <w> <h>]\n"
    "                    [-svg|-png|-dump] [-palette [-8]] [-help] [-version] [drawingfile]";

// Everything that gets the usage gets it exactly, after a line that names what was wrong.
TEST(ViewerOptions, UsageCases) {
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"-ploy"}, "unknown option '-ploy'"},
        {{"--"}, "unknown option '--'"},
        {{"-svgx"}, "unknown option '-svgx'"},
        {{"-background"}, "-background needs a value"},
        {{"-background", "x"}, "-background needs a number, not 'x'"},
        {{"-scale"}, "-scale needs a value"},
        {{"-scale", "two"}, "-scale needs a number, not 'two'"},
        {{"-size", "4"}, "-size needs a value"},
        {{"-size", "", "3"}, "-size needs a number, not ''"},
        {{"-size", "4", "h"}, "-size needs a number, not 'h'"},
        {{"a.sld", "b.sld"}, "unexpected argument 'b.sld' after the drawing file"},
        {{"a.sld", "-svg"}, "unexpected argument '-svg' after the drawing file"},
    };
    for (const auto& c : cases) {
        const run_result r = view(c.args, poly_slide);
        const std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "quorvec-view: " + c.reason + "\n" + view_usage + "\n") << name;
        EXPECT_EQ(r.out, "") << name;
    }
}

// Help goes to standard output with status 0, also where standard output is a terminal: the
// usage and a line for every option, however -help is spelt and whatever comes before it.
TEST(ViewerOptions, Help) {
    const std::vector<std::vector<std::string>> spellings = {
        {"-help"}, {"--help"}, {"-h"}, {"-HE"}, {"-svg", "-scale", "2", "-help"}, {"-help", "-x"}};
    for (const auto& args : spellings) {
        for (const bool terminal : {false, true}) {
            const run_result r = terminal ? view_on_terminal(args, "") : view(args, "");
            const std::string name = testing::PrintToString(args) + (terminal ? " on a tty" : "");
            // A terminal turns each line feed into a carriage return and a line feed.
            std::string out = r.out;
            for (std::size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos;)
                out.erase(at, 1);
            EXPECT_EQ(r.status, 0) << name;
            EXPECT_EQ(r.err, "") << name;
            ASSERT_EQ(out.rfind(view_usage + "\n", 0), 0U) << name << "\n" << out;
            EXPECT_EQ(help_options(out, view_usage.size() + 1),
                      (std::vector<std::string>{"-white", "-background", "-scale", "-size", "-svg",
                                                "-png", "-dump", "-palette", "-8", "-help",
                                                "-version"}))
                << name;
        }
    }
    const run_result full = run_program(quorvec_view_path(), {"-help"}, "", "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "quorvec-view: error writing standard output: No space left on device\n");
}

// Every proper prefix of a valid drawing is refused, naming the offset of the piece it cuts.
TEST(ViewerRefusal, EveryTruncation) {
    const struct {
        const char* name;
        std::string drawing;
        std::vector<std::size_t> starts;  // where the header and every record start
    } cases[] = {
        {"vector slide", vector_slide, {0, 31, 33, 41}},
        {"poly slide", poly_slide, {0, 31, 33, 69}},
        {"kvf", kvf_file, {0, 22, 25, 42}},
    };
    for (const auto& c : cases) {
        for (std::size_t n = 1; n < c.drawing.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(n) + " bytes");
            std::size_t start = 0;
            for (const std::size_t s : c.starts)
                if (s <= n) start = s;
            const run_result r = view({}, c.drawing.substr(0, n));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("at offset " + std::to_string(start)), std::string::npos) << r.err;
            // Cut at a record boundary, the file lacks its end marker; anywhere else a piece
            // of the header or of a record is missing.
            const bool at_boundary = n == start && start > 0;
            EXPECT_NE(r.err.find(at_boundary ? "missing end marker" : "truncated"),
                      std::string::npos)
                << r.err;
        }
    }
    const run_result empty = view({}, "");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_NE(empty.err.find("empty input"), std::string::npos);
}

TEST(ViewerRefusal, DamagedDrawings) {
    const std::string h = slide_header(3, 2, 15000000);
    const std::string p = slide_header(4, 3, 13333333) + words({0xFF01});
    const std::string k = kvf_header() + "\x88" + words({1});
    std::string flipped_colour = vector_slide;
    flipped_colour[32] = '\xfe';
    std::string bad_magic = vector_slide;
    bad_magic[12] = 'f';
    const struct {
        const char* name;
        std::string drawing;
        const char* message;
    } cases[] = {
        {"wrong magic", bad_magic, "not a slide or KVF drawing: bad magic at offset 0"},
        {"not a drawing", "P6\n4 3\n255\n", "bad magic at offset 0"},
        {"flipped colour word", flipped_colour, "unknown command word 0xFE01 at offset 31"},
        {"flipped end word", h + words({0xFF01, 0, 2, 0, 2, 0xFB00}),
         "unknown command word 0xFB00 at offset 41"},
        {"missing end marker", h + words({0xFF01, 0, 2, 0, 2}), "missing end marker at offset 41"},
        {"data after the end", vector_slide + words({0}),
         "unexpected data after the end marker at offset 43"},
        {"file type", std::string(h).replace(17, 1, "W") + words({0xFC00}),
         "unknown slide file type 0x57 at offset 17"},
        {"format level", std::string(h).replace(18, 1, "\x01") + words({0xFC00}),
         "unsupported slide format level 1 at offset 18"},
        {"big-endian", std::string(h).replace(29, 2, "\x12\x34") + words({0xFC00}),
         "bad byte-order test 0x3412 at offset 29"},
        {"negative extent", slide_header(-1, 2, 0) + words({0xFC00}),
         "negative highest x -1 at offset 19"},
        {"vector past the extent", h + words({0, 2, 4, 2, 0xFC00}),
         "coordinate 4 at offset 35 is outside the drawing (0 to 3)"},
        {"vector above the extent", h + words({0, 3, 0, 2, 0xFC00}),
         "coordinate 3 at offset 33 is outside the drawing (0 to 2)"},
        {"three-vertex polygon",
         p + words({0xFD00, 3, -2, 0xFD00, 0, 3, 0xFD00, 1, 3, 0xFD00, 1, 2, 0xFD00, 3, -2, 0xFC00}),
         "polygon at offset 33 has 3 vertices, not 4"},
        {"vertex without opening", p + words({0xFD00, 0, 3, 0xFC00}),
         "polygon vertex without an opening record at offset 33"},
        {"polygon cut short",
         p + words({0xFD00, 4, -2, 0xFD00, 0, 3, 0xFD00, 1, 3, 0xFD00, 1, 2, 0, 2, 0, 2, 0xFD00, 4,
                    -2, 0xFC00}),
         "polygon at offset 33 is cut short at offset 57"},
        {"polygon not closed",
         p + words({0xFD00, 4, -2, 0xFD00, 0, 3, 0xFD00, 1, 3, 0xFD00, 1, 2, 0xFD00, 0, 2, 0xFD00, 0,
                    2, 0xFC00}),
         "polygon at offset 33 is not closed at offset 63"},
        {"polygon in solid order",
         p + words({0xFD00, 4, -2, 0xFD00, 0, 3, 0xFD00, 1, 3, 0xFD00, 0, 2, 0xFD00, 1, 2, 0xFD00, 4,
                    -2, 0xFC00}),
         "polygon at offset 33 is not a rectangle traced from its top left corner"},
        {"polygon outside", p + slide_fill(0, 3, 5, 2) + words({0xFC00}),
         "coordinate 5 at offset 47 is outside the drawing (0 to 4)"},
        {"kvf wrong magic", std::string(kvf_file).replace(8, 3, "DXF"), "bad magic at offset 0"},
        {"kvf unknown item", k + "\x0c" + '\0', "unknown item code 0x0C at offset 25"},
        {"kvf missing number mode", std::string(kvf_file).replace(19, 1, "\x88"),
         "missing number-mode item at offset 19"},
        {"kvf float mode", std::string(kvf_file).replace(20, 1, "\x01"),
         "unsupported number mode 1 at offset 20"},
        {"kvf colour out of range", kvf_header() + "\x88" + words({256}) + '\0',
         "colour number 256 out of range at offset 23"},
        {"kvf solid in slide order",
         k + "\x0b" + words({0, 3, 1, 3, 1, 2, 0, 2}) + '\0',
         "solid at offset 25 is not a rectangle"},
        {"kvf negative coordinate", k + kvf_solid(0, 3, -1, 2) + '\0',
         "negative coordinate -1 at offset 30"},
        {"kvf missing end", k + kvf_solid(0, 3, 1, 2), "missing end marker at offset 42"},
        {"kvf data after the end", kvf_file + '\0', "unexpected data after the end marker at offset 43"},
        // Shapes that together cover more than the picture: the record that goes past it.
        {"fills over each other", p + slide_fill(0, 3, 4, 0) + slide_fill(0, 1, 1, 0) + words({0xFC00}),
         "not a drawing quorvec writes: shapes overlap: with the shape at offset 69 they cover "
         "more than the 12 units of the picture"},
        {"solids over each other", k + kvf_solid(0, 3, 1, 2) + kvf_solid(0, 3, 1, 0) + '\0',
         "shapes overlap: with the shape at offset 42 they cover more than the 3 units"},
        {"vectors over each other",
         slide_header(1, 1, 10000000) + words({0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0xFC00}),
         "shapes overlap: with the shape at offset 47 they cover more than the 4 units"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = view({"-dump"}, c.drawing);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
