// Tests of where the drawing goes: -output files that appear only when complete, the refusal
// to write a drawing to a terminal, and the closing report of what was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver.h"
#include "quorvec.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string terminal_refusal =
    "quorvec: the drawing is binary: redirect standard output to a file or a pipe, or use "
    "-output\n";

mode_t permissions(const std::string& path) {
    struct stat s {};
    if (stat(path.c_str(), &s) != 0) return 0;
    return s.st_mode & 07777;
}

mode_t umask_now() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Blocks of a few colours with some single pixels in them, so that runs grow into rectangles
// of different heights and colours come back after others.
std::string blocks_image(int cols, int rows) {
    const pixel colours[] = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}, {255, 255, 0}, {200, 200, 200}};
    std::vector<pixel> pixels;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            pixels.push_back((x * 7 + y * 3) % 29 == 0 ? pixel{0, 255, 0}
                                                       : colours[(x / 5 + y / 4) % 5]);
    return make_ppm(cols, rows, 255, pixels);
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(OutputFile, HoldsTheDrawingOfStandardOutput) {
    const std::string image = temp_file(blocks_image(23, 17), "blocks.ppm");
    const mode_t new_mode = 0666 & ~umask_now();
    const struct {
        std::vector<std::string> options;  // the last one takes the file name
        bool existing;                     // a file of that name is there already
    } cases[] = {
        {{"-output"}, false},
        {{"-poly", "-o"}, false},
        {{"-kvf", "-white", "--OUTPUT"}, true},
        {{"-8", "-background", "3", "-out"}, true},
    };
    for (const auto& c : cases) {
        const std::string name = testing::PrintToString(c.options);
        const std::string folder = fresh_folder();
        const std::string path = folder + "/out.sld";
        if (c.existing) {
            write_file(path, "an older drawing");
            chmod(path.c_str(), 0640);
        }
        std::vector<std::string> plain(c.options.begin(), c.options.end() - 1);
        const run_result expected = run_program(quorvec_path(), with(plain, {image}));
        ASSERT_EQ(expected.status, 0) << name;
        const run_result r = run_program(quorvec_path(), with(c.options, {path, image}));
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, expected.err) << name;
        EXPECT_TRUE(read_file(path) == expected.out) << name;
        EXPECT_EQ(listing(folder), std::vector<std::string>{"out.sld"}) << name;
        // A new file gets what the umask allows, not the temporary file's 0600; a replaced
        // one keeps its permissions.
        EXPECT_EQ(permissions(path), c.existing ? 0640 : new_mode) << name;
    }

    // A link is followed, and stays a link; a device is written in place, not replaced;
    // "-" is standard output.
    const std::string folder = fresh_folder();
    write_file(folder + "/real.sld", "old");
    fs::create_symlink("real.sld", folder + "/link.sld");
    const run_result expected = run_program(quorvec_path(), {image});
    EXPECT_EQ(run_program(quorvec_path(), {"-output", folder + "/link.sld", image}).status, 0);
    EXPECT_TRUE(fs::is_symlink(folder + "/link.sld"));
    EXPECT_TRUE(read_file(folder + "/real.sld") == expected.out);
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"link.sld", "real.sld"}));

    EXPECT_EQ(run_program(quorvec_path(), {"-output", "/dev/null", image}).status, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    const run_result dash = run_program(quorvec_path(), {"-o", "-", image});
    EXPECT_EQ(dash.status, 0);
    EXPECT_TRUE(dash.out == expected.out);
}

// A link to a file that does not exist yet creates that file, relative to the folder of each
// link of a chain, and stays a link; a loop of links is refused with nothing written.
TEST(OutputFile, LinkToAMissingFileCreatesIt) {
    const std::string image = temp_file(blocks_image(9, 7), "blocks.ppm");
    const std::string drawing = run_program(quorvec_path(), {"-poly", image}).out;
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link, what it leads to
        std::string created;  // the file that gets the drawing
    } cases[] = {
        {"beside", {{"out.sld", "nowhere.sld"}}, "nowhere.sld"},
        {"chain", {{"out.sld", "next.sld"}, {"next.sld", "last.sld"}}, "last.sld"},
        {"into a folder, then relative to it",
         {{"out.sld", "sub/next.sld"}, {"sub/next.sld", "last.sld"}},
         "sub/last.sld"},
        {"absolute", {{"out.sld", "@/sub/last.sld"}}, "sub/last.sld"},
    };
    for (const auto& c : cases) {
        const std::string folder = fresh_folder();
        fs::create_directory(folder + "/sub");
        for (const auto& [link, leads_to] : c.links) {
            std::string destination = leads_to;
            if (destination[0] == '@') destination.replace(0, 1, folder);
            fs::create_symlink(destination, folder + "/" + link);
        }
        const run_result r =
            run_program(quorvec_path(), {"-poly", "-quiet", "-o", folder + "/out.sld", image});
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        for (const auto& link : c.links)
            EXPECT_TRUE(fs::is_symlink(folder + "/" + link.first)) << c.name << link.first;
        EXPECT_TRUE(fs::is_regular_file(folder + "/" + c.created)) << c.name;
        EXPECT_TRUE(read_file(folder + "/" + c.created) == drawing) << c.name;
        EXPECT_EQ(permissions(folder + "/" + c.created), 0666 & ~umask_now()) << c.name;
        // Nothing else, and no temporary file, in either folder.
        std::set<std::string> expected = {"sub", c.created};
        for (const auto& link : c.links) expected.insert(link.first);
        std::set<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            found.insert(entry.path().lexically_relative(folder).string());
        EXPECT_EQ(found, expected) << c.name;
    }

    const std::string folder = fresh_folder();
    fs::create_symlink("b.sld", folder + "/a.sld");
    fs::create_symlink("a.sld", folder + "/b.sld");
    const run_result loop = run_program(quorvec_path(), {"-o", folder + "/a.sld", image});
    EXPECT_EQ(loop.status, 1);
    EXPECT_EQ(loop.err, "quorvec: cannot write " + folder + "/a.sld: Too many levels of symbolic links\n");
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"a.sld", "b.sld"}));
    EXPECT_TRUE(fs::is_symlink(folder + "/a.sld"));
}

// A conversion that fails, before or while the drawing is written, leaves the folder as it was.
TEST(OutputFile, FailedConversionLeavesTheFolderAsItWas) {
    const std::string truncated = temp_file("P6\n4 3\n255\nshort", "truncated.ppm");
    // Refused by the writer, once the image has been read and its colours prepared.
    const std::string wide =
        temp_file(make_ppm(40000, 1, 255, std::vector<pixel>(40000, pixel{9, 9, 9})), "wide.ppm");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{truncated}, truncated + ": truncated pixel data: premature end of file"},
        {{"-kvf", truncated}, truncated + ": truncated pixel data"},
        {{wide}, "image too large for a slide file"},
        {{"/nonexistent/image.ppm"}, "cannot open '/nonexistent/image.ppm'"},
        {{"-aspect", "0", truncated}, "aspect ratio must be greater than 0"},
    };
    for (const auto& c : cases) {
        for (const bool existing : {false, true}) {
            const std::string name =
                testing::PrintToString(c.args) + (existing ? " over a file" : "");
            const std::string folder = fresh_folder();
            const std::string path = folder + "/out.sld";
            if (existing) write_file(path, "precious");
            const run_result r = run_program(quorvec_path(), with({"-output", path}, c.args));
            EXPECT_EQ(r.status, 1) << name;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << name << r.err;
            EXPECT_EQ(r.out, "") << name;
            EXPECT_EQ(listing(folder),
                      existing ? std::vector<std::string>{"out.sld"} : std::vector<std::string>{})
                << name;
            EXPECT_EQ(read_file(path), existing ? "precious" : "") << name;
        }
    }
}

TEST(OutputFile, DestinationsThatCannotBeWritten) {
    const std::string image = temp_file(small_image(), "image.ppm");
    const std::string folder = fresh_folder();
    const std::string plain_file = folder + "/plain";
    write_file(plain_file, "x");
    struct destination {
        std::string path;
        std::string err;
    };
    std::vector<destination> cases = {
        {folder + "/missing/out.sld", "quorvec: cannot create a temporary file beside " + folder +
                                          "/missing/out.sld: No such file or directory\n"},
        {plain_file + "/out.sld", "quorvec: cannot create a temporary file beside " + plain_file +
                                      "/out.sld: Not a directory\n"},
        {"", "quorvec: cannot write '': No such file or directory\n"},
    };
    // Permissions do not stop the superuser.
    const std::string locked = fresh_folder();
    chmod(locked.c_str(), 0555);
    if (geteuid() != 0) {
        cases.push_back({locked + "/out.sld", "quorvec: cannot create a temporary file beside " +
                                                  locked + "/out.sld: Permission denied\n"});
    }
    for (const destination& c : cases) {
        const run_result r = run_program(quorvec_path(), {"-poly", "-output", c.path, image});
        EXPECT_EQ(r.status, 1) << c.path;
        // Refused before the image is read: no progress message comes first.
        EXPECT_EQ(r.err, c.err) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
    }
    EXPECT_EQ(listing(folder), std::vector<std::string>{"plain"});
    EXPECT_EQ(listing(locked), std::vector<std::string>{});
    chmod(locked.c_str(), 0755);
}

// A file the user may not write is refused before the image is read, as a shell's redirection
// refuses it, though the folder would let it be replaced; one the user may write is replaced.
// The superuser is checked as an ordinary user, since permissions do not stop it.
TEST(OutputFile, FileTheUserMayNotWriteStays) {
    std::vector<std::string> as_user;
    if (geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to drop privileges";
        as_user = {"--reuid=65534", "--regid=65534", "--clear-groups", quorvec_path()};
    }
    const std::string image = temp_file(small_image(), "image.ppm");
    chmod(image.c_str(), 0644);
    const std::string folder = fresh_folder();
    chmod(folder.c_str(), 0777);
    chmod(fs::path(folder).parent_path().c_str(), 0755);
    const std::string locked = folder + "/ro.sld";
    const std::string open = folder + "/rw.sld";
    write_file(locked, "precious");
    write_file(open, "old");
    chmod(locked.c_str(), 0444);
    chmod(open.c_str(), 0666);
    const auto run = [&](const std::string& path) {
        std::vector<std::string> args = as_user;
        args.insert(args.end(), {"-poly", "-output", path, image});
        return run_program(as_user.empty() ? quorvec_path() : "/usr/bin/setpriv", args);
    };
    const run_result refused = run(locked);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "quorvec: cannot write " + locked + ": Permission denied\n");
    EXPECT_EQ(read_file(locked), "precious");
    EXPECT_EQ(permissions(locked), 0444U);
    const run_result replaced = run(open);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(read_file(open), run_program(quorvec_path(), {"-poly", image}).out);
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"ro.sld", "rw.sld"}));
}

// A drawing that cannot be written out whole (here beyond the file size limit) is reported
// with the file's name, and the temporary file goes.
TEST(OutputFile, WriteFailureNamesTheFile) {
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
    std::vector<pixel> pixels;
    for (int i = 0; i < 400 * 300; ++i)
        pixels.push_back(i % 2 == 0 ? pixel{255, 0, 0} : pixel{255, 255, 0});
    const std::string image = temp_file(make_ppm(400, 300, 255, pixels), "stripes.ppm");
    for (const bool existing : {false, true}) {
        const std::string folder = fresh_folder();
        const std::string path = folder + "/out.sld";
        if (existing) write_file(path, "precious");
        const run_result r = run_program(
            "/usr/bin/prlimit", {"--fsize=65536", quorvec_path(), "-output", path, image});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string message =
            "quorvec: error writing the drawing to " + path + ": File too large\n";
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(listing(folder),
                  existing ? std::vector<std::string>{"out.sld"} : std::vector<std::string>{});
        EXPECT_EQ(read_file(path), existing ? "precious" : "");
    }
}

// A 16-bit grey picture: its labels take a table of every sample value (64 KiB) in the writer,
// the largest allocation made once the colours are counted.
std::string grey_image() {
    return make_pnm('5', 65535, 4, 3, std::vector<pixel>(12, pixel{10280, 10280, 10280}));
}

// Under address-space caps from a little below the least the conversion needs up to it, every
// run that fails, in the writer too (once the colours are counted), says "out of memory" and
// leaves the folder as it was.
TEST(OutputFile, AllocationFailureLeavesTheFolderAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space cap";
#endif
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
    const std::string image = temp_file(grey_image(), "grey.pgm");
    const auto capped = [&](long cap_kb, const std::string& path) {
        return run_program("/usr/bin/prlimit", {"--as=" + std::to_string(cap_kb << 10),
                                                quorvec_path(), "-output", path, image});
    };
    // The least cap it succeeds under, to 8 KiB.
    const std::string scratch = fresh_folder() + "/out.sld";
    long fails = 1024;
    long works = 64 * 1024;
    ASSERT_EQ(capped(works, scratch).status, 0);
    while (works - fails > 8) {
        const long middle = (fails + works) / 2;
        (capped(middle, scratch).status == 0 ? works : fails) = middle;
    }
    int writer_failures = 0;
    for (long cap = works - 96; cap < works; cap += 8) {
        for (const bool existing : {false, true}) {
            const std::string name = std::to_string(cap) + " KiB" + (existing ? ", over a file" : "");
            const std::string folder = fresh_folder();
            const std::string path = folder + "/out.sld";
            if (existing) write_file(path, "precious");
            const run_result r = capped(cap, path);
            if (r.status == 0) continue;
            EXPECT_EQ(r.status, 1) << name << r.err;
            EXPECT_EQ(r.out, "") << name;
            const std::string message = "quorvec: out of memory\n";
            EXPECT_TRUE(r.err.ends_with(message)) << name << r.err;
            if (r.err.find("colours found") != std::string::npos) ++writer_failures;
            EXPECT_EQ(listing(folder),
                      existing ? std::vector<std::string>{"out.sld"} : std::vector<std::string>{})
                << name;
            EXPECT_EQ(read_file(path), existing ? "precious" : "") << name;
        }
    }
    EXPECT_GT(writer_failures, 0);
}

// Interrupted while it waits for its image, the program dies of the signal and takes its
// temporary file with it.
TEST(OutputFile, InterruptedConversionRemovesTheTemporaryFile) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        const std::string folder = fresh_folder();
        const std::string path = folder + "/out.sld";
        write_file(path, "precious");
        int feed[2];
        ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(quiet, 0);
        const pid_t pid = start_program(quorvec_path(), {"-output", path}, feed[0], quiet, quiet);
        close(feed[0]);
        close(quiet);
        // The temporary file is made before the image is read; the program then blocks on the
        // pipe, which stays open and empty.
        bool started = false;
        for (int wait = 0; wait < 6000 && !started; ++wait) {
            started = listing(folder).size() == 2;
            if (!started) usleep(5000);
        }
        EXPECT_TRUE(started);
        // Named so that a file left by SIGKILL can be told.
        if (started) {
            EXPECT_EQ(listing(folder)[0].rfind(".out.sld.quorvec-", 0), 0U);
        }
        kill(pid, signal_number);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        close(feed[1]);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number) << wstatus;
        EXPECT_EQ(listing(folder), std::vector<std::string>{"out.sld"});
        EXPECT_EQ(read_file(path), "precious");
    }
}

// Run in-process, with pm_error throwing, a failure still removes the temporary file.
TEST(OutputFile, FailureInProcessRemovesTheTemporaryFile) {
    const std::string image = temp_file(small_image(), "image.ppm");
    const std::string truncated = temp_file("P6\n4 3\n255\nshort", "truncated.ppm");
    const std::string wide =
        temp_file(make_ppm(40000, 1, 255, std::vector<pixel>(40000, pixel{9, 9, 9})), "wide.ppm");
    const std::string folder = fresh_folder();
    std::string path = folder + "/out.sld";
    auto convert = [&](std::string input) {
        std::string option = "-output";
        std::string program = "quorvec";
        char* argv[] = {program.data(), option.data(), path.data(), input.data(), nullptr};
        command_line options;
        std::FILE* stream = parse_options(4, argv, options);
        convert_to_output(stream, options);
    };
    const std::string grey = temp_file(grey_image(), "grey.pgm");
    const struct {
        std::string input;
        std::size_t fail_from;  // allocations of this many bytes or more fail
    } cases[] = {
        {truncated, no_failing_allocations},
        {wide, no_failing_allocations},
        // An exception of the language's own: the writer's first large container.
        {grey, allocations_can_fail() ? std::size_t{64} << 10 : no_failing_allocations},
    };
    pm_error_throws(true);
    write_file(path, "precious");
    for (const auto& [input, fail_from] : cases) {
        if (fail_from == no_failing_allocations && input == grey) continue;
        fail_allocations_from(fail_from);
        bool failed = false;
        try {
            convert(input);
        } catch (const pm_failure&) {
            failed = fail_from == no_failing_allocations;
        } catch (const std::bad_alloc&) {
            failed = fail_from != no_failing_allocations;
        }
        fail_allocations_from(no_failing_allocations);
        EXPECT_TRUE(failed) << input;
        EXPECT_EQ(listing(folder), std::vector<std::string>{"out.sld"}) << input;
        EXPECT_EQ(read_file(path), "precious") << input;
    }
    pm_error_throws(false);

    convert(image);
    EXPECT_TRUE(read_file(path) == run_program(quorvec_path(), {image}).out);
    EXPECT_EQ(listing(folder), std::vector<std::string>{"out.sld"});
}

// Runs quorvec with its standard output on a pseudo-terminal and the rest on files.
run_result on_terminal(const std::vector<std::string>& args, const std::string& input) {
    return run_on_terminal(quorvec_path(), args, input);
}

TEST(Terminal, DrawingIsNotWrittenToATerminal) {
    const std::string image = small_image();
    // The refusal comes before the image is read, so even no image gets it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-poly", "-"},
          std::vector<std::string>{"-kvf", "-output", "-"}}) {
        for (const std::string& input : {image, std::string("not an image")}) {
            const run_result r = on_terminal(args, input);
            const std::string name = testing::PrintToString(args) + " " + input.substr(0, 2);
            EXPECT_EQ(r.status, 1) << name;
            EXPECT_EQ(r.err, terminal_refusal) << name;
            EXPECT_EQ(r.out, "") << name;
        }
    }

    // Nor is it written to a terminal named by -output; that too is refused before the image
    // is read.
    for (const std::string name : {"/dev/tty", "/dev/stdout"}) {
        for (const std::string& input : {image, std::string("not an image")}) {
            const run_result r = on_terminal({"-output", name}, input);
            EXPECT_EQ(r.status, 1) << name;
            EXPECT_EQ(r.err, "quorvec: cannot write the drawing to " + name +
                                 ": it is a terminal, and the drawing is binary\n")
                << name;
            EXPECT_EQ(r.out, "") << name;
        }
    }

    // With -output the terminal gets nothing and the file the drawing; help is text.
    const std::string folder = fresh_folder();
    const run_result to_file = on_terminal({"-poly", "-output", folder + "/a.sld"}, image);
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    EXPECT_TRUE(read_file(folder + "/a.sld") == run_program(quorvec_path(), {"-poly"}, image).out);
    const run_result help = on_terminal({"-help"}, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: quorvec ", 0), 0U) << help.out;
}

// What quorvec-view -dump shows of a drawing, counted the way the report counts it.
struct dumped_counts {
    long long shapes = 0;
    long long colour_changes = 0;
    std::set<int> colours;
    long long drawn_pixels = 0;
};

dumped_counts count_dump(const std::string& dump) {
    dumped_counts counts;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        long offset = 0;
        std::string kind;
        fields >> offset >> kind;
        int a = 0, b = 0, c = 0, d = 0;
        if (kind == "colour") {
            fields >> a;
            ++counts.colour_changes;
            counts.colours.insert(a);
        } else if (kind == "vector") {
            const char* format = "%*d vector x1=%d y1=%d x2=%d y2=%d";
            if (std::sscanf(line.c_str(), format, &a, &b, &c, &d) != 4) ADD_FAILURE() << line;
            EXPECT_EQ(b, d) << "not a run: " << line;
            ++counts.shapes;
            counts.drawn_pixels += std::abs(c - a) + 1;
        } else if (kind == "fill" || kind == "solid") {
            const std::string format = "%*d " + kind + " left=%d top=%d right=%d bottom=%d";
            if (std::sscanf(line.c_str(), format.c_str(), &a, &b, &c, &d) != 4)
                ADD_FAILURE() << line;
            ++counts.shapes;
            counts.drawn_pixels += static_cast<long long>(c - a) * (b - d);
        }
    }
    return counts;
}

std::string counted(long long n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The last progress line tells what the drawing holds, as its own records show, and -quiet
// silences it.
TEST(Summary, CountsMatchTheDrawing) {
    const struct {
        const char* name;
        int cols;
        int rows;
        std::string image;
    } images[] = {
        {"blocks", 37, 29, blocks_image(37, 29)},
        {"small", 4, 3, small_image()},
        {"one red pixel", 1, 1, make_ppm(1, 1, 255, {{255, 0, 0}})},
        {"all background", 5, 2, make_ppm(5, 2, 255, std::vector<pixel>(10, pixel{0, 0, 0}))},
    };
    const struct {
        std::vector<std::string> args;
        const char* one;
        const char* many;
    } modes[] = {
        {{}, "vector", "vectors"},
        {{"-white"}, "vector", "vectors"},
        {{"-poly"}, "filled rectangle", "filled rectangles"},
        {{"-poly", "-8", "-background", "2"}, "filled rectangle", "filled rectangles"},
        {{"-kvf"}, "solid", "solids"},
    };
    for (const auto& image : images) {
        for (const auto& mode : modes) {
            const std::string name = image.name + testing::PrintToString(mode.args);
            const run_result r = run_program(quorvec_path(), mode.args, image.image);
            ASSERT_EQ(r.status, 0) << name << r.err;
            std::vector<std::string> view_args = {"-dump"};
            if (mode.args == std::vector<std::string>{"-kvf"}) {
                view_args = {"-dump", "-size", std::to_string(image.cols),
                             std::to_string(image.rows)};
            }
            const run_result dump = run_program(quorvec_view_path(), view_args, r.out);
            ASSERT_EQ(dump.status, 0) << name << dump.err;
            const dumped_counts c = count_dump(dump.out);
            const long long pixels = static_cast<long long>(image.cols) * image.rows;
            const std::string want =
                "quorvec: wrote " + counted(c.shapes, mode.one, mode.many) + " in " +
                counted(static_cast<long long>(c.colours.size()), "colour", "colours") + " (" +
                counted(c.colour_changes, "colour change", "colour changes") + "), " +
                std::to_string((pixels - c.drawn_pixels) * 100 / pixels) +
                "% of the pixels background, ";
            const std::size_t at = r.err.rfind(want);
            ASSERT_NE(at, std::string::npos) << name << r.err;
            EXPECT_EQ(r.err.substr(0, at).find("wrote"), std::string::npos) << name;
            // The size, to three figures in decimal units.
            const std::string size = r.err.substr(at + want.size());
            double value = 0;
            char unit[8] = {};
            ASSERT_EQ(std::sscanf(size.c_str(), "%lf %7s", &value, unit), 2) << name << size;
            const std::map<std::string, double> units = {
                {"bytes", 1}, {"byte", 1}, {"kB", 1e3}, {"MB", 1e6}};
            ASSERT_EQ(units.count(unit), 1U) << name << size;
            const auto bytes = static_cast<double>(r.out.size());
            EXPECT_LE(std::abs(value * units.at(unit) - bytes), bytes * 0.005) << name << size;
            EXPECT_EQ(size.back(), '\n') << name;
            EXPECT_EQ(run_program(quorvec_path(), with(mode.args, {"-quiet"}), image.image).err, "")
                << name;
        }
    }
    // Written out, so that the counting above cannot go wrong unseen.
    EXPECT_NE(run_program(quorvec_path(), {}, small_image())
                  .err.find("quorvec: wrote 4 vectors in 2 colours (4 colour changes), 50% of the "
                            "pixels background, 73 bytes\n"),
              std::string::npos);
    EXPECT_NE(run_program(quorvec_path(), {}, blocks_image(37, 29))
                  .err.find("quorvec: wrote 240 vectors in 5 colours (239 colour changes), 19% of "
                            "the pixels background, 2.43 kB\n"),
              std::string::npos);
}

}  // namespace
