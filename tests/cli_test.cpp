// Tests of the command line: the errors and usage of the real program, and the settings that
// each accepted form of an option gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "quorvec.h"
#include "support.h"
#include "support_drawing.h"

namespace {

// These tests check a command-line program from two sides. Most start the built program through
// run_program and compare its exit status, standard output and standard error with exact text. The
// rest call parse_options and convert_image inside the test process, through the helpers parse and
// convert_in_process, to see settings and drawing bytes directly. The usage text below is shared
// by several tests and has no final newline, so comparisons add it. In-process tests that expect a
// failure must switch on throwing errors first and switch it off afterwards.
const std::string usage =
    "usage: quorvec [-poly] [-kvf] [-white] [-background <col>]\n"
    "                  [-aspect <f>] [-8] [-dither] [-output <file|folder>]\n"
    "                  [-jobs <n>] [-threads <n>] [-quiet] [-help] [-version]\n"
    "                  [imagefile ...]";

// The usage as the program prints it: first on standard output for help, after the naming line
// on standard error for a mistake.
TEST(CommandLine, UsageTextIsExact) {
    const run_result help = run_program(quorvec_path(), {"-help"});
    EXPECT_EQ(help.status, 0);
    // Help goes on after the usage, so just the start is compared. The extra character in the
    // length takes in the newline that must end the usage; the option lines that follow are left
    // to the Help test.
    EXPECT_EQ(help.out.substr(0, usage.size() + 1), usage + "\n");
    const run_result mistake = run_program(quorvec_path(), {"-x"});
    EXPECT_EQ(mistake.status, 1);
    // Here the whole of standard error is compared, so anything printed after the usage would fail
    // the test.
    EXPECT_EQ(mistake.err, "quorvec: unknown option '-x'\n" + usage + "\n");
}

// A repeated option, or a number that can be read but is out of range, gives one line of error
// without the usage. A missing or unreadable value belongs to UsageCases, where the usage follows.
TEST(CommandLine, OptionErrors) {
    // The option -white counts as a background, so it clashes with -background in either order,
    // and even giving the same value twice is refused.
    const std::string background_twice = "quorvec: already specified a background colour\n";
    const std::string background_range = "quorvec: background colour must be >= 0 and <= 255\n";
    const std::string aspect_twice = "quorvec: already specified an aspect ratio\n";
    const std::string aspect_range = "quorvec: aspect ratio must be greater than 0\n";
    // The tests for sign and finiteness overlap, and the cases fix which message wins. Minus
    // infinity and nan get the range message, while inf and 1e999, which overflows to infinity,
    // are above 0 and get this one.
    const std::string aspect_finite = "quorvec: aspect ratio must be a finite number\n";
    // The values 4294967296 and -4294967296 are 2 to the power 32 and its negative. Cut down to 32
    // bits both would become 0, a valid background, so these cases fail if the number is narrowed
    // before its range is checked.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-white", "-white"}, background_twice},
        {{"-background", "0", "-white"}, background_twice},
        {{"-white", "-background", "3"}, background_twice},
        {{"-background", "5", "-background", "5"}, background_twice},
        // The repeat is refused before its value is looked at.
        {{"-white", "-background"}, background_twice},
        {{"-white", "-b", "junk"}, background_twice},
        {{"-background", "256"}, background_range},
        {{"-background", "-1"}, background_range},
        {{"-background", "4294967296"}, background_range},
        {{"-background", "-4294967296"}, background_range},
        {{"-aspect", "1", "-aspect", "1"}, aspect_twice},
        {{"-aspect", "2", "-aspect"}, aspect_twice},
        {{"-aspect", "0"}, aspect_range},
        {{"-aspect", "-1.5"}, aspect_range},
        {{"-aspect", "-0"}, aspect_range},
        {{"-aspect", "nan"}, aspect_range},
        {{"-aspect", "inf"}, aspect_finite},
        {{"-aspect", "-inf"}, aspect_range},
        {{"-aspect", "1e999"}, aspect_finite},
        {{"-output", "a.sld", "-o", "b.sld"}, "quorvec: already specified an output file\n"},
    };
    for (const auto& c : cases) {
        // A good image waits on standard input, so the options are the sole reason for a run to
        // fail.
        const run_result r = run_program(quorvec_path(), c.args, small_image());
        const std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, c.err) << name;
        // Nothing may reach standard output before the refusal, or a caller that redirects it
        // would be left with part of a drawing.
        EXPECT_EQ(r.out, "") << name;
    }
}

// Everything that gets the usage gets it exactly, after a line that names what was wrong.
TEST(CommandLine, UsageCases) {
    const std::string image = temp_file(small_image(), "image.ppm");
    // A shortened option is reported under its full name, as -o and -j show. A name with extra
    // characters, such as -kvfx, is unknown and not taken as -kvf. The jobs count must be a number
    // to its last character, so 2x is refused, although 12abc is accepted as a background of 12.
    const struct {
        std::vector<std::string> args;
        std::string reason;  // % stands for the image's path
    } cases[] = {
        {{"-x"}, "unknown option '-x'"},
        {{"-kvfx"}, "unknown option '-kvfx'"},
        {{"-poly-"}, "unknown option '-poly-'"},
        {{"-ploy"}, "unknown option '-ploy'"},
        {{"-background"}, "-background needs a value"},
        {{"-background", "abc"}, "-background needs a number, not 'abc'"},
        {{"-background", ""}, "-background needs a number, not ''"},
        {{"-background", "-"}, "-background needs a number, not '-'"},
        {{"-aspect"}, "-aspect needs a value"},
        {{"-aspect", "x1"}, "-aspect needs a number, not 'x1'"},
        {{"-aspect", "."}, "-aspect needs a number, not '.'"},
        {{"-poly", "-aspect"}, "-aspect needs a value"},
        {{"-output"}, "-output needs a value"},
        {{"-poly", "-o"}, "-output needs a value"},
        {{image, "-x"}, "unknown option '-x'"},
        {{"-jobs"}, "-jobs needs a value"},
        {{"-jobs", "0"}, "-jobs needs a whole number of at least 1, not '0'"},
        {{"-j", "2x"}, "-jobs needs a whole number of at least 1, not '2x'"},
        {{"-jobs", "99999999999"}, "-jobs needs a whole number of at least 1, not '99999999999'"},
    };
    for (const auto& c : cases) {
        const run_result r = run_program(quorvec_path(), c.args, small_image());
        const std::string name = testing::PrintToString(c.args);
        std::string reason = c.reason;
        if (const std::size_t at = reason.find('%'); at != std::string::npos)
            reason.replace(at, 1, image);
        EXPECT_EQ(r.status, 1) << name;
        // The comparison is of the full text, so a second complaint or a missing newline fails
        // too.
        EXPECT_EQ(r.err, "quorvec: " + reason + "\n" + usage + "\n") << name;
        EXPECT_EQ(r.out, "") << name;
    }
}

// Help goes to standard output with status 0: the usage and a line for every option, the
// library's included, however -help is spelt and whatever comes before it.
TEST(CommandLine, Help) {
    // The last two spellings show that help is acted on where it stands: options before it do no
    // harm, and the unknown -x after it is not reported.
    const std::vector<std::vector<std::string>> spellings = {
        {"-help"}, {"--help"}, {"-h"}, {"-HE"}, {"-poly", "-8", "-help"}, {"-help", "-x"}};
    for (const auto& args : spellings) {
        const run_result r = run_program(quorvec_path(), args, small_image());
        const std::string name = testing::PrintToString(args);
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.err, "") << name;
        // Searching backwards from position 0 can match just at the start, so this means "begins
        // with". It is an assertion because the next check reads from the position right after the
        // usage.
        ASSERT_EQ(r.out.rfind(usage + "\n", 0), 0U) << name << "\n" << r.out;
        // The options must come in this order, and -output is expected on two lines. A new option
        // needs an entry here as well as in the usage text.
        EXPECT_EQ(help_options(r.out, usage.size() + 1),
                  (std::vector<std::string>{"-poly", "-kvf", "-white", "-background", "-aspect",
                                            "-8", "-dither", "-output", "-output", "-jobs", "-threads",
                                            "-help", "-quiet", "-version"}))
            << name;
    }
    // Help that cannot be written is an error like any other.
    const run_result full = run_program(quorvec_path(), {"-help"}, "", "/dev/full");
    // On Linux, writes to /dev/full fail as if the disk were full. Buffered output may not meet
    // that failure until it is flushed, so status 1 shows that the program checks the flush as
    // well.
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "quorvec: error writing standard output: No space left on device\n");
}

// Every error about the input begins with its name, so that a batch's log tells which failed.
TEST(CommandLine, InputErrorsNameTheInput) {
    // The header promises 4 by 3 pixels of 3 bytes, which is 36 bytes, and the word "short"
    // supplies 5.
    const std::string cut = "truncated pixel data: premature end of file";
    const std::string broken = temp_file("P6\n4 3\n255\nshort", "broken.ppm");
    // There is a header but no pixel data. The expected error is about the width, not about
    // truncation, so the size has to be checked before any row is read.
    const std::string wide = temp_file("P4\n40000 1\n", "wide.pbm");
    // The highest coordinate depends on the options. For a width of 40000 it is the last pixel,
    // 39999, by default, and 40000 with -poly.
    const std::string too_wide = "image too large for a slide file: highest x coordinate ";
    // Linux lets a directory be opened for reading and fails at the first read. That is why the
    // folder case expects a reading error, while the nonexistent path gives one about opening.
    const std::string folder = std::filesystem::path(broken).parent_path().string();
    const struct {
        std::vector<std::string> args;
        // What the program gets on standard input; it is left empty where a named file or folder
        // supplies the input.
        std::string input;
        std::string err;
    } cases[] = {
        {{broken}, "", broken + ": " + cut},
        {{"-kvf", broken}, "", broken + ": " + cut},
        {{}, "P6\n4 3\n255\nshort", "standard input: " + cut},
        {{"-"}, "", "standard input: empty input: no image"},
        {{wide}, "", wide + ": " + too_wide + "39999 is above 32767"},
        {{"-poly"}, "P4\n40000 1\n", "standard input: " + too_wide + "40000 is above 32767"},
        {{folder}, "", folder + ": error reading input: Is a directory"},
        {{"/nonexistent/image.ppm"}, "",
         "cannot open '/nonexistent/image.ppm': No such file or directory"},
    };
    for (const auto& c : cases) {
        const run_result r = run_program(quorvec_path(), c.args, c.input);
        const std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "quorvec: " + c.err + "\n") << name;
        EXPECT_EQ(r.out, "") << name;
    }
}

// Without a name of its own in argv[0] a program still goes by its name, not the library's.
TEST(CommandLine, NamesHoldWithoutArgvZero) {
    // The three forms are no argument at all, an empty name, and a path with nothing after its
    // last slash. None holds a usable program name.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{}, std::vector<std::string>{""},
          std::vector<std::string>{"bin/"}}) {
        const std::string name = testing::PrintToString(argv);
        EXPECT_EQ(run_with_argv(quorvec_path(), argv).err,
                  "quorvec: standard input: empty input: no image\n")
            << name;
        std::vector<std::string> bad = argv;
        // With an empty list, -x would itself land in argv[0] and not be read as an option, so an
        // empty name takes that place first.
        if (bad.empty()) bad.emplace_back("");
        bad.emplace_back("-x");
        EXPECT_EQ(run_with_argv(quorvec_path(), bad).err,
                  "quorvec: unknown option '-x'\n" + usage + "\n")
            << name;
        const run_result view = run_with_argv(quorvec_view_path(), argv);
        EXPECT_EQ(view.status, 1) << name;
        // Just the prefix is compared, since what matters here is the name the second program
        // gives itself.
        EXPECT_EQ(view.err.rfind("quorvec-view: ", 0), 0U) << name << view.err;
    }
}

// The command line has two faults: a file that does not exist, and an option after the file name.
// The error tells which is met first.
TEST(CommandLine, FileIsOpenedBeforeTheArgumentCountIsChecked) {
    const run_result r = run_program(quorvec_path(), {"/nonexistent/image.ppm", "-poly"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/nonexistent/image.ppm"), std::string::npos) << r.err;
    // A complaint about the arguments would bring the usage with it, so its absence shows that
    // opening the file failed first.
    EXPECT_EQ(r.err.find("usage"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// The header is valid and the failure comes in the pixel data, so this would catch a program that
// starts its drawing before it has read the image.
TEST(CommandLine, UnreadableImageWritesNothing) {
    const run_result r = run_program(quorvec_path(), {"-poly"}, "P6\n4 3\n255\nshort");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quorvec: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// output, when given, receives the -output name ("(none)" without one).
settings_record parse(std::vector<std::string> args, bool* from_stdin,
                      std::string* output = nullptr) {
    // The list is taken by value because it is changed here and its characters are handed out as
    // writable pointers. The program name fills argv[0], so the options start at index 1.
    args.insert(args.begin(), "quorvec");
    // Pointers are collected after the insertion. Inserting moves the strings, and pointers taken
    // earlier could be left dangling.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The closing null matches what main receives. It is not part of the count, which comes from
    // args.
    argv.push_back(nullptr);
    command_line options;
    std::FILE* input = parse_options(static_cast<int>(args.size()), argv.data(), options);
    *from_stdin = input == stdin;
    // A named file is closed here because parsing alone does not use it. Standard input stays open
    // for the later parses in this process.
    if (input != stdin) pm_close(input);
    // output_name points into args, which go now.
    if (output != nullptr)
        *output = options.output_name != nullptr ? options.output_name : "(none)";
    return options.settings;
}

TEST(CommandLine, AcceptedForms) {
    const std::string image = temp_file(small_image(), "image.ppm");
    // Without options the background is -1 and the palette size 256; -white stands for background
    // 7. Rows that stop after five values leave dither at its default. Text after a number is
    // ignored, so "12abc" gives 12 and "1.5x" gives 1.5, and "007" is read as decimal 7.
    const struct {
        std::vector<std::string> args;
        settings_record want;
        bool from_stdin;
    } cases[] = {
        {{"-poly"}, {true, false, -1, 1.0, 256}, true},
        {{"-p"}, {true, false, -1, 1.0, 256}, true},
        {{"-POLY"}, {true, false, -1, 1.0, 256}, true},
        {{"--poly"}, {true, false, -1, 1.0, 256}, true},
        {{"-Po", "-poly"}, {true, false, -1, 1.0, 256}, true},
        {{"-kvf"}, {true, true, -1, 1.0, 256}, true},
        {{"-k"}, {true, true, -1, 1.0, 256}, true},
        {{"-kvf", "-poly"}, {true, true, -1, 1.0, 256}, true},
        {{"-poly", "--KVF", "-kvf"}, {true, true, -1, 1.0, 256}, true},
        {{"-white"}, {false, false, 7, 1.0, 256}, true},
        {{"-w"}, {false, false, 7, 1.0, 256}, true},
        {{"-background", "0"}, {false, false, 0, 1.0, 256}, true},
        {{"-b", "12abc"}, {false, false, 12, 1.0, 256}, true},
        {{"-backg", " +255"}, {false, false, 255, 1.0, 256}, true},
        {{"-background", "007"}, {false, false, 7, 1.0, 256}, true},
        {{"-aspect", "1.5x"}, {false, false, -1, 1.5, 256}, true},
        {{"-a", "2"}, {false, false, -1, 2.0, 256}, true},
        {{"-ASPECT", "5e-1"}, {false, false, -1, 0.5, 256}, true},
        {{"-8"}, {false, false, -1, 1.0, 8}, true},
        {{"-8", "-8"}, {false, false, -1, 1.0, 8}, true},
        {{"-k", "-w", "-a", "0.25", "-8", image}, {true, true, 7, 0.25, 8}, false},
        {{"-dither"}, {false, false, -1, 1.0, 256, true}, true},
        {{"-d"}, {false, false, -1, 1.0, 256, true}, true},
        {{"-DI", "-dither", "-8", "-p"}, {true, false, -1, 1.0, 8, true}, true},
        // A lone "-" is a file name, which means standard input.
        {{"-poly", "-"}, {true, false, -1, 1.0, 256}, true},
        {{image}, {false, false, -1, 1.0, 256}, false},
        // Each parse starts again from the defaults.
        {{}, {false, false, -1, 1.0, 256}, true},
    };
    for (const auto& c : cases) {
        bool from_stdin = false;
        const settings_record got = parse(c.args, &from_stdin);
        const std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(got.filled, c.want.filled) << name;
        EXPECT_EQ(got.interchange, c.want.interchange) << name;
        EXPECT_EQ(got.background, c.want.background) << name;
        // Comparing doubles exactly is sound here, because 0.25, 0.5, 1, 1.5 and 2 all have exact
        // binary forms.
        EXPECT_EQ(got.aspect, c.want.aspect) << name;
        EXPECT_EQ(got.palette_size, c.want.palette_size) << name;
        EXPECT_EQ(got.dither, c.want.dither) << name;
        EXPECT_EQ(from_stdin, c.from_stdin) << name;
    }

    // -output takes the next argument whatever it looks like, and "-o" is enough.
    const struct {
        std::vector<std::string> args;
        std::string output;
        // The palette size shows that parsing resumes after the output name: in the second row
        // -poly is taken as the name, and -8 still counts as an option.
        int palette_size;
    } outputs[] = {{{"-o", "a.sld"}, "a.sld", 256},
                   {{"--OUTPUT", "-poly", "-8"}, "-poly", 8},
                   {{"-kvf", "-out", "-"}, "-", 256},
                   {{"-poly"}, "(none)", 256}};
    for (const auto& c : outputs) {
        bool from_stdin = false;
        std::string output;
        const settings_record got = parse(c.args, &from_stdin, &output);
        const std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(output, c.output) << name;
        EXPECT_EQ(got.palette_size, c.palette_size) << name;
        // An output named "-" must not be mistaken for the input file; no row here names an input.
        EXPECT_TRUE(from_stdin) << name;
    }
}

// The whole program: equivalent command lines give the same drawing, and the input can come
// from standard input, "-" or a named file.
TEST(CommandLine, EquivalentCommandLinesGiveTheSameDrawing) {
    const std::string input = small_image();
    const std::string image = temp_file(input, "image.ppm");
    // Both command lines of a row must succeed and give identical bytes.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> same_as;
    } cases[] = {
        {{}, {"-"}},
        {{}, {image}},
        {{"-poly"}, {"-p", image}},
        {{"-poly"}, {"--POLY"}},
        {{"-kvf"}, {"-kvf", "-poly"}},
        {{"-white"}, {"-background", "7"}},
        {{"-background", "12"}, {"-b", "12abc"}},
        {{"-kvf", "-aspect", "1.5"}, {"-k", "-as", "1.5x"}},
        {{"-8"}, {"-8", "-8", "-quiet"}},
    };
    for (const auto& c : cases) {
        // Both runs get the image on standard input, even if one names the file. The contents are
        // the same, so where the input came from cannot change the drawing.
        const run_result a = run_program(quorvec_path(), c.args, input);
        const run_result b = run_program(quorvec_path(), c.same_as, input);
        const std::string name = testing::PrintToString(c.args) + testing::PrintToString(c.same_as);
        EXPECT_EQ(a.status, 0) << name << a.err;
        EXPECT_EQ(b.status, 0) << name << b.err;
        // Two empty outputs would be equal too, so this keeps the next check from passing on
        // nothing.
        EXPECT_FALSE(a.out.empty()) << name;
        // A plain truth test keeps the drawing's raw bytes out of the failure message.
        EXPECT_TRUE(a.out == b.out) << name;
    }
    // And options that differ do change the drawing.
    const std::vector<std::vector<std::string>> distinct = {
        {}, {"-poly"}, {"-kvf"}, {"-white"}, {"-aspect", "2"}, {"-kvf", "-aspect", "2"}};
    std::vector<std::string> outputs;
    // The outputs are compared in pairs, 15 for these six command lines, so an option without
    // effect shows up as a match.
    for (const auto& args : distinct) outputs.push_back(run_program(quorvec_path(), args, input).out);
    for (std::size_t i = 0; i < outputs.size(); ++i)
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            EXPECT_NE(outputs[i], outputs[j]) << i << " vs " << j;
}

TEST(CommandLine, LibraryOptions) {
    const run_result quiet = run_program(quorvec_path(), {"-quiet"}, small_image());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    const run_result loud = run_program(quorvec_path(), {}, small_image());
    // These figures belong to the picture from small_image, so changing that picture or how
    // drawings are encoded means updating them.
    EXPECT_EQ(loud.err,
              "quorvec: computing colourmap...\nquorvec: 3 colours found\n"
              "quorvec: wrote 4 vectors in 2 colours (4 colour changes), 50% of the pixels "
              "background, 73 bytes\n");
    // Progress lines go to standard error, so -quiet must leave the drawing as it was.
    EXPECT_EQ(quiet.out, loud.out);

    const run_result version = run_program(quorvec_path(), {"-version"});
    EXPECT_EQ(version.status, 0);
    // The version itself is not compared, so a new release does not break the test.
    EXPECT_EQ(version.out.rfind("quorvec ", 0), 0U) << version.out;
}

// A conversion run in-process, as tests and fuzz targets run it, gives the program's drawing,
// run after run, and a failure inside it is thrown with everything freed again.
std::string convert_in_process(std::vector<std::string> args) {
    // As in parse, the name goes in before the pointers are taken, since the insertion moves the
    // strings.
    args.insert(args.begin(), "quorvec");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    memory_output out;
    command_line options;
    std::FILE* input = parse_options(static_cast<int>(args.size()), argv.data(), options);
    // The job writes to the stream of out, which therefore has to outlive the conversion; the
    // bytes are collected once convert_image has returned.
    convert_image(input, make_drawing_job(options.settings, out.stream()));
    return out.bytes();
}

TEST(CommandLine, ConversionRunsInProcess) {
    const std::string image = temp_file(small_image(), "image.ppm");
    // The first set comes back at the end, so settings left behind by the runs in between would
    // change its drawing.
    const std::vector<std::vector<std::string>> option_sets = {
        {"-white"}, {}, {"-kvf", "-background", "1"}, {"-poly", "-8"}, {"-white"}};
    for (const auto& options : option_sets) {
        std::vector<std::string> args = options;
        args.push_back(image);
        const run_result expected = run_program(quorvec_path(), args);
        ASSERT_EQ(expected.status, 0);
        EXPECT_TRUE(convert_in_process(args) == expected.out) << testing::PrintToString(args);
    }

    // The checks below need errors to arrive as pm_failure exceptions. The switch goes back at the
    // end, because later tests run in the same process.
    pm_error_throws(true);
    const std::string broken = temp_file("P6\n4 3\n255\nshort", "broken.ppm");
    EXPECT_THROW(convert_in_process({"-poly", broken}), pm_failure);
    // The image is a good one, so the aspect ratio is the sole cause of this failure.
    EXPECT_THROW(convert_in_process({"-aspect", "0", image}), pm_failure);
    // Refused after the header, with the reader still open.
    const std::string wide =
        temp_file(make_ppm(40000, 1, 255, std::vector<pixel>(40000, pixel{9, 9, 9})), "wide.ppm");
    // This file has all its 40000 pixels, so the width is at fault and not missing data: the
    // highest coordinate, 39999, is above 32767.
    EXPECT_THROW(convert_in_process({wide}), pm_failure);
    pm_error_throws(false);
}

// Two conversions with different settings at the same time in one process each give the
// drawing they give alone: nothing of one conversion is shared with another.
TEST(CommandLine, TwoConversionsAtOnceGiveTheirOwnDrawings) {
    // Blocks of different sizes in the three channels give many colours and irregular edges, so a
    // conversion has real work to do. The remainders keep samples within 255: the last pixel, x
    // 239 and y 159, is 63, 248, 133.
    std::vector<pixel> pixels;
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 240; ++x)
            pixels.push_back({static_cast<pixval>((x / 7 * 37 + y / 5 * 11) % 256),
                              static_cast<pixval>((x * y / 50) % 256),
                              static_cast<pixval>((y / 9 * 53) % 256)});
    const std::string image = temp_file(make_ppm(240, 160, 255, pixels), "busy.ppm");
    const std::vector<std::vector<std::string>> option_sets = {
        {"-white", "-aspect", "0.3"}, {"-kvf", "-background", "200", "-8"}, {"-poly"}, {}};
    // The sets are taken in pairs, first with second and third with fourth.
    for (std::size_t a = 0; a + 1 < option_sets.size(); a += 2) {
        std::vector<std::string> first = option_sets[a], second = option_sets[a + 1];
        first.push_back(image);
        second.push_back(image);
        const std::string first_alone = convert_in_process(first);
        const std::string second_alone = convert_in_process(second);
        // If the two drawings were equal, a thread that produced the other's drawing would go
        // unnoticed.
        ASSERT_NE(first_alone, second_alone);
        // The results live outside the block that holds the threads. Each string is written by one
        // thread, and leaving the block joins both, so the comparisons below read finished values
        // without a lock.
        std::string first_together, second_together;
        {
            // Several rounds each, so that the two overlap whatever the threads' start-up costs.
            std::jthread one([&] {
                // Each round overwrites the result, so the drawing compared is that of the last
                // round.
                for (int round = 0; round < 4; ++round)
                    first_together = convert_in_process(first);
            });
            std::jthread two([&] {
                for (int round = 0; round < 4; ++round)
                    second_together = convert_in_process(second);
            });
        }
        EXPECT_TRUE(first_together == first_alone) << testing::PrintToString(first);
        EXPECT_TRUE(second_together == second_alone) << testing::PrintToString(second);
    }
}

}  // namespace
