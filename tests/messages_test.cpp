// Tests of option matching, start-up options, messages, error exits and little-endian output.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"
#include "vorlix.h"

namespace {

// ppm_init on a copy of args, which come back as the vector leaves them.
std::vector<std::string> init_with(std::vector<std::string> args) {
    // The pointers refer to the characters of args itself, so args must not grow or shrink while
    // argv is in use.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The list ends in a null pointer, as main's does, and argc leaves it out.
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    ppm_init(&argc, argv.data());
    std::vector<std::string> left;
    for (int i = 0; i < argc; ++i) left.emplace_back(argv[static_cast<std::size_t>(i)]);
    // When options are taken out, the null has to move down to the new argc. If it has not, the
    // extra string makes the caller's comparison with its expected list fail.
    if (argv[static_cast<std::size_t>(argc)] != nullptr)
        left.emplace_back("(argv[argc] is not null)");
    return left;
}

TEST(Messages, KeymatchTakesPrefixesOfTheKeywordIgnoringCase) {
    struct match_case {
        const char* arg;
        const char* keyword;
        int minchars;
        bool matches;
    };
    // The leading dash counts towards minchars: "-kv" has the three characters asked for and "-k"
    // does not. One extra dash is accepted, two are not, and a bare "-" or "--" or an empty string
    // never matches, however low the minimum.
    const match_case cases[] = {
        {"-poly", "-poly", 2, true},     {"-p", "-poly", 2, true},
        {"-POLY", "-poly", 2, true},     {"-Po", "-poly", 2, true},
        {"--poly", "-poly", 2, true},    {"--p", "-poly", 2, true},
        {"-polyx", "-poly", 2, false},   {"-", "-poly", 2, false},
        {"--", "-poly", 2, false},       {"--", "-poly", 1, false},
        {"", "-poly", 0, false},         {"-q", "-poly", 2, false},
        {"poly", "-poly", 2, false},     {"---poly", "-poly", 2, false},
        {"-kv", "-kvf", 3, true},        {"-k", "-kvf", 3, false},
        {"-aspect", "-aspect", 2, true}, {"-asp", "-aspect", 2, true},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(std::string(c.arg) + " " + c.keyword);
        EXPECT_EQ(pm_keymatch(c.arg, c.keyword, c.minchars) != 0, c.matches);
    }
}

TEST(Messages, InitTakesTheCommonOptionsOutAndKeepsTheRestInOrder) {
    // The body ends its process, so it runs in a child. Each failed check leaves with its own
    // status, 2, 3 or 4, and the status 1 expected below comes from pm_error once all of them have
    // passed.
    const run_result r = in_child([] {
        const std::vector<std::string> left = init_with(
            {"/usr/local/bin/quorvec", "-poly", "-quiet", "-b", "3", "--quiet", "in.ppm"});
        const std::vector<std::string> want = {"/usr/local/bin/quorvec", "-poly", "-b", "3",
                                               "in.ppm"};
        if (left != want) std::_Exit(2);
        if (std::string(pm_progname()) != "quorvec") std::_Exit(3);
        // Abbreviations and other spellings are left for the program's own options.
        const std::vector<std::string> kept = {"quorvec", "-q",       "-qui",    "-Quiet",
                                               "-vers",   "-quietly", "---quiet"};
        // No argument here is exactly -quiet or --quiet, so the whole list must come back. The
        // message after it must still be suppressed, which means that a second ppm_init keeps the
        // quiet setting of the first.
        if (init_with(kept) != kept) std::_Exit(4);
        pm_message("suppressed");
        pm_error("still printed");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvec: still printed\n");
    EXPECT_EQ(r.out, "");
}

// "quorvec N.N.N" and a line feed. (Checked by hand: std::regex trips a false
// maybe-uninitialized warning in g++ 12 under the sanitizers, which -Werror turns into a failure.)
bool is_version_line(const std::string& s) {
    const std::string prefix = "quorvec ";
    if (s.rfind(prefix, 0) != 0 || s.empty() || s.back() != '\n') return false;
    int numbers = 0;
    std::size_t i = prefix.size();
    // The bound stops short of the final line feed. Each pass takes a run of digits and then,
    // unless the text ends there, one dot, so "quorvec 1.2.3" counts three numbers.
    while (i < s.size() - 1) {
        const std::size_t start = i;
        while (i < s.size() - 1 && s[i] >= '0' && s[i] <= '9') ++i;
        // An empty run means two dots in a row or a character that is neither digit nor dot.
        if (i == start) return false;
        ++numbers;
        if (i < s.size() - 1 && s[i++] != '.') return false;
        // A dot just before the line feed would otherwise end the loop unnoticed, and "1.2.3."
        // would count as three numbers.
        if (i == s.size() - 1 && s[i - 1] == '.') return false;
    }
    return numbers == 3;
}

TEST(Messages, VersionPrintsOnStandardOutputAndExits) {
    for (const char* spelling : {"-version", "--version"}) {
        const run_result r = in_child([spelling] {
            init_with({"bin/quorvec", "-poly", spelling});
            // Reached only if ppm_init returns, so status 0 shows that the option itself ended the
            // process.
            std::_Exit(5);
        });
        EXPECT_EQ(r.status, 0) << spelling;
        EXPECT_TRUE(is_version_line(r.out)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// The name a program sets stays when argv[0] is missing or has no name, and gives way to one
// that has.
TEST(Messages, ProgramNameFallsBackWithoutArguments) {
    const run_result r = in_child([] {
        pm_setprogname("quorvec");
        int argc = 0;
        char* argv[] = {nullptr};
        ppm_init(&argc, argv);
        pm_message("hello %d", 3);
        // Neither an empty string nor a path ending in a slash has a last component to use as a
        // name, so the next message still carries the name set above.
        init_with({""});
        init_with({"/usr/bin/"});
        pm_message("still");
        init_with({"/usr/bin/qv"});
        pm_message("renamed");
    });
    EXPECT_EQ(r.err, "quorvec: hello 3\nquorvec: still\nqv: renamed\n");
}

TEST(Messages, MessagesAndErrorsGoToStandardErrorWithThePrefix) {
    const run_result message = in_child([] {
        init_with({"./quorvec"});
        pm_message("computing colourmap...");
        pm_message("%d colours found", 42);
        // The prefix is repeated after the line feed inside the text, so each line of a message
        // names the program.
        pm_message("two\nlines");
    });
    EXPECT_EQ(message.status, 0);
    EXPECT_EQ(message.err,
              "quorvec: computing colourmap...\nquorvec: 42 colours found\nquorvec: two\nquorvec: "
              "lines\n");
    EXPECT_EQ(message.out, "");

    // A failing run leaves nothing on standard output, even what the program had buffered.
    const run_result error = in_child([] {
        init_with({"quorvec"});
        // The text is still in the stream's buffer when pm_error runs, and an ordinary exit would
        // flush it. The empty output expected below therefore requires the buffer to be discarded.
        std::fputs("partial drawing", stdout);
        pm_error("cannot do %s", "that");
    });
    EXPECT_EQ(error.status, 1);
    EXPECT_EQ(error.err, "quorvec: cannot do that\n");
    EXPECT_EQ(error.out, "");

    const run_result usage = in_child([] {
        init_with({"quorvec"});
        // Unlike a message, usage text gets "usage: " and the program name once, and its second
        // line is left as written.
        pm_usage("[-poly] [-kvf]\n       [ppmfile]");
    });
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "usage: quorvec [-poly] [-kvf]\n       [ppmfile]\n");
    EXPECT_EQ(usage.out, "");

    // Not silenced by -quiet: it is the reason for the failure.
    const run_result bad_usage = in_child([] {
        init_with({"quorvec", "-quiet"});
        pm_badusage("[-poly]\n       [ppmfile]", "unknown option '%s'", "-x");
    });
    EXPECT_EQ(bad_usage.status, 1);
    EXPECT_EQ(bad_usage.err,
              "quorvec: unknown option '-x'\nusage: quorvec [-poly]\n       [ppmfile]\n");
    EXPECT_EQ(bad_usage.out, "");
}

TEST(Messages, ThrowingModeCarriesTheMessageWithoutPrefix) {
    // From here errors are raised in the test process itself, so they must arrive as exceptions
    // and not end the run.
    pm_error_throws(true);
    try {
        pm_error("sample value %d is above maxval %d", 300, 255);
        // Runs only if pm_error comes back to its caller, which it must not do in this mode
        // either.
        ADD_FAILURE() << "pm_error returned";
    } catch (const pm_failure& failure) {
        EXPECT_STREQ(failure.what(), "sample value 300 is above maxval 255");
    }
    try {
        pm_usage("[ppmfile]");
        ADD_FAILURE() << "pm_usage returned";
    } catch (const pm_failure& failure) {
        // The name is asked for, as this test does not set one. The text carried has no final line
        // feed, unlike the printed form.
        EXPECT_EQ(std::string(failure.what()),
                  std::string("usage: ") + pm_progname() + " [ppmfile]");
    }
    try {
        pm_badusage("[ppmfile]", "-aspect needs a value");
        ADD_FAILURE() << "pm_badusage returned";
    } catch (const pm_failure& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  std::string("-aspect needs a value\nusage: ") + pm_progname() + " [ppmfile]");
    }
}

TEST(Messages, AllocationFailureIsOutOfMemory) {
    pm_error_throws(true);
    unsigned char* block = pm_allocrow(10, 1);
    // Writes the last of the ten bytes, which a memory checker would report if the block were
    // short.
    block[9] = 1;
    pm_freerow(block);
    // A row of no elements is a valid request: it must not raise an error, and its result must be
    // acceptable to pm_freerow.
    pm_freerow(pm_allocrow(0, 1));
    // A negative count or a negative size must be refused with the same message as a real
    // shortage, not turned into a huge unsigned size.
    std::vector<std::pair<int, int>> impossible = {{-1, 1}, {1, -5}};
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer aborts on oversized requests by itself
    impossible.emplace_back(INT_MAX, INT_MAX);
#endif
    for (const auto& [count, size] : impossible) {
        try {
            pm_allocrow(count, size);
            ADD_FAILURE() << count << " x " << size;
        } catch (const pm_failure& failure) {
            EXPECT_STREQ(failure.what(), "out of memory");
        }
    }
}

// Words come out low byte first, in order with the stream's other writes.
TEST(Messages, LittleEndianWordsInterleaveInOrder) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    ASSERT_NE(out, nullptr);
    pm_writelittleshort(out, 0x1234);
    std::putc('|', out);
    pm_writelittleshort(out, -2);
    pm_writelittleshort(out, 0x12345);  // only the low 16 bits
    pm_writelittleshort(out, -32768);
    std::fwrite("ab", 1, 2, out);
    pm_writelittlelong(out, 0x12345678);
    pm_writelittlelong(out, -2);
    pm_writelittlelong(out, INT32_MIN);
    // Closing the stream brings data and size up to date. The buffer then belongs to the caller,
    // who releases it with free.
    std::fclose(out);
    const std::string bytes(data, size);
    std::free(data);
    // The length is given because the bytes include zeros, which would end the string early. The
    // literal is split before "ab" because a and b are hex digits and would be read as part of
    // \x80.
    EXPECT_EQ(bytes, std::string("\x34\x12|\xfe\xff\x45\x23\x00\x80"
                                 "ab\x78\x56\x34\x12\xfe\xff\xff\xff\x00\x00\x00\x80",
                                 23));
}

// A record of words in one call gives the bytes of its words written one at a time, for short
// records and long ones alike.
TEST(Messages, LittleEndianRecordsAreTheirWords) {
    for (const int count : {0, 1, 3, 40}) {
        std::vector<int> values;
        // Odd entries are negative and even ones from 2 up exceed 16 bits, so both sign and
        // truncation are covered: 0x20406 must come out as 06 04.
        for (int i = 0; i < count; ++i) values.push_back(i % 2 ? -3 * i : 0x10203 * i);
        std::string one_call, word_by_word;
        for (std::string* into : {&one_call, &word_by_word}) {
            char* data = nullptr;
            std::size_t size = 0;
            std::FILE* out = open_memstream(&data, &size);
            ASSERT_NE(out, nullptr);
            if (into == &one_call) {
                pm_writelittleshorts(out, values.data(), count);
            } else {
                for (const int v : values) pm_writelittleshort(out, v);
            }
            std::fclose(out);
            into->assign(data, size);
            std::free(data);
        }
        // Two empty or equally cut results would still match each other, so the length is checked
        // on its own.
        EXPECT_EQ(one_call.size(), 2 * static_cast<std::size_t>(count));
        EXPECT_EQ(one_call, word_by_word) << count;
    }
}

// A word goes into the stream's buffer whole when it fits; one that would cross the buffer's
// end, and every word on an unbuffered stream, goes byte by byte, and nothing is lost or
// reordered either way.
TEST(Messages, LittleEndianWordsCrossTheBufferEnd) {
    for (const int mode : {_IOFBF, _IONBF}) {
        SCOPED_TRACE(mode == _IOFBF ? "five-byte buffer" : "unbuffered");
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        char buffer[5];
        // setvbuf has to come before any other operation on the stream, and the buffer has to
        // outlive it, so the stream is closed within this scope.
        ASSERT_EQ(std::setvbuf(out, mode == _IOFBF ? buffer : nullptr, mode, sizeof buffer), 0);
        std::string expected;
        // Two-byte and four-byte words and single separators shift the alignment as they go. The
        // writes for i = 0, 1 and 2 end at bytes 3, 5 and 9, so the short for i = 3 starts on the
        // last byte of the second group of five.
        for (int i = 0; i < 40; ++i) {
            if (i % 3 == 2) {
                pm_writelittlelong(out, 0x01020304 * i);
                const auto v = static_cast<std::uint32_t>(0x01020304 * i);
                for (int shift = 0; shift < 32; shift += 8) expected += static_cast<char>(v >> shift);
            } else {
                pm_writelittleshort(out, 0x0102 * i);
                expected += static_cast<char>(0x0102 * i);
                expected += static_cast<char>((0x0102 * i) >> 8);
            }
            if (i % 7 == 0) {
                std::putc('|', out);
                expected += '|';
            }
        }
        // Flushing explicitly lets a failed write show up here, where rewind would report nothing.
        ASSERT_EQ(std::fflush(out), 0);
        std::rewind(out);
        std::string bytes;
        // c is an int so that a byte of 0xFF stays distinct from EOF.
        for (int c = std::getc(out); c != EOF; c = std::getc(out)) bytes += static_cast<char>(c);
        std::fclose(out);
        EXPECT_EQ(bytes, expected);
    }
}

}  // namespace
