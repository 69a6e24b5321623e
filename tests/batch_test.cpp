// Tests of several images in one call, through the real program: the drawings' names, the
// refusals, a failing image among good ones, -jobs, options anywhere, interruption and the
// progress line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Pixels of a few colours in blocks, different for each seed, so that drawings differ.
std::string patterned_image(int cols, int rows, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<pixel> pixels;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const auto v = static_cast<pixval>((x / 3 + y / 2 + seed) % 5 * 60);
            pixels.push_back({v, static_cast<pixval>(255 - v), static_cast<pixval>(random() % 2)});
        }
    return make_ppm(cols, rows, 255, pixels);
}

// Noise in many colours: slow enough to convert that a test can act while it runs.
std::string noisy_image(int cols, int rows) {
    std::mt19937 random(7);
    std::vector<pixel> pixels(static_cast<std::size_t>(cols) * rows);
    for (pixel& p : pixels)
        p = {static_cast<pixval>(random() % 256), static_cast<pixval>(random() % 256),
             static_cast<pixval>(random() % 256)};
    return make_ppm(cols, rows, 255, pixels);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The drawing and messages of one image converted alone, each message line as a batch shows
// it: naming the image after the program's name (errors about its reading name it already).
run_result alone(std::vector<std::string> options, const std::string& image) {
    options.push_back(image);
    run_result r = run_program(quorvec_path(), options);
    std::string named;
    const std::string prefix = "quorvec: " + image + ": ";
    for (const std::string& line : lines_of(r.err))
        named += line.rfind(prefix, 0) == 0 ? line + "\n" : prefix + line.substr(9) + "\n";
    r.err = named;
    return r;
}

// The message lines a batch printed for one image.
std::vector<std::string> lines_about(const std::string& err, const std::string& image) {
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(err))
        if (line.rfind("quorvec: " + image + ": ", 0) == 0) lines.push_back(line);
    return lines;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Each image's drawing is the one it has alone, beside it under its derived name; the one that
// fails is named and the rest go on; the last line counts them.
TEST(Batch, DrawingsBesideTheImages) {
    const std::string folder = fresh_folder();
    const struct {
        const char* image;
        const char* drawing;  // null for the one that fails
    } files[] = {
        {"first.ppm", "first.sld"},
        {"cut.ppm", nullptr},
        {"no_extension", "no_extension.sld"},
        {"two.dots.pnm", "two.dots.sld"},
        {".hidden", ".hidden.sld"},
    };
    std::vector<std::string> images;
    unsigned seed = 1;
    for (const auto& f : files) {
        const std::string path = folder + "/" + f.image;
        write_file(path, f.drawing != nullptr ? patterned_image(13, 9, seed++) : "P6\n4 3\n255\nab");
        images.push_back(path);
    }
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"-poly", "-white"}}) {
        const run_result r = run_program(quorvec_path(), with(options, images));
        const std::string name = testing::PrintToString(options);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        for (std::size_t i = 0; i < images.size(); ++i) {
            const run_result single = alone(options, images[i]);
            EXPECT_EQ(lines_about(r.err, images[i]), lines_of(single.err)) << images[i];
            if (files[i].drawing == nullptr) continue;
            EXPECT_EQ(read_file(folder + "/" + files[i].drawing), single.out) << images[i];
        }
        EXPECT_EQ(lines_of(r.err).back(),
                  "quorvec: converted 4 of 5 images; failed: " + images[1]) << name;
        EXPECT_EQ(listing(folder),
                  (std::vector<std::string>{".hidden", ".hidden.sld", "cut.ppm", "first.ppm",
                                            "first.sld", "no_extension", "no_extension.sld",
                                            "two.dots.pnm", "two.dots.sld"}))
            << name;
    }
    // -kvf names its drawings .kvf; all converted is status 0.
    const std::vector<std::string> good = {images[0], images[2]};
    const run_result kvf = run_program(quorvec_path(), with({"-kvf"}, good));
    EXPECT_EQ(kvf.status, 0) << kvf.err;
    EXPECT_EQ(lines_of(kvf.err).back(), "quorvec: converted 2 of 2 images");
    EXPECT_EQ(read_file(folder + "/first.kvf"), alone({"-kvf"}, images[0]).out);
    EXPECT_EQ(read_file(folder + "/no_extension.kvf"), alone({"-kvf"}, images[2]).out);
    // -quiet keeps only the errors: of the failed image, and the last line when one failed.
    const run_result quiet = run_program(quorvec_path(), with({"-quiet"}, images));
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(lines_of(quiet.err),
              (std::vector<std::string>{
                  lines_of(alone({"-quiet"}, images[1]).err)[0],
                  "quorvec: converted 4 of 5 images; failed: " + images[1]}));
    EXPECT_EQ(run_program(quorvec_path(), with({"-quiet"}, good)).err, "");
}

// -output names the folder the drawings go to, which must exist; one image into a folder is
// a batch too.
TEST(Batch, DrawingsIntoAFolder) {
    const std::string from = fresh_folder();
    const std::string to = fresh_folder();
    const std::string a = from + "/a.ppm";
    const std::string b = from + "/b.pgm.ppm";
    write_file(a, patterned_image(11, 7, 3));
    write_file(b, patterned_image(7, 11, 4));
    for (const std::string& folder : {to, to + "/"}) {
        const run_result r = run_program(quorvec_path(), {"-poly", "-output", folder, a, b});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listing(to), (std::vector<std::string>{"a.sld", "b.pgm.sld"}));
        EXPECT_EQ(read_file(to + "/a.sld"), alone({"-poly"}, a).out);
        EXPECT_EQ(read_file(to + "/b.pgm.sld"), alone({"-poly"}, b).out);
    }
    const run_result one = run_program(quorvec_path(), {"-kvf", "-o", to, a});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(read_file(to + "/a.kvf"), alone({"-kvf"}, a).out);
    EXPECT_EQ(lines_of(one.err).back(), "quorvec: converted 1 of 1 image");
    EXPECT_EQ(listing(from), (std::vector<std::string>{"a.ppm", "b.pgm.ppm"}));
}

// Every refusal comes before any image is converted: nothing is written anywhere.
TEST(Batch, Refusals) {
    const std::string folder = fresh_folder();
    const std::string a = folder + "/a.ppm";
    const std::string a_pgm = folder + "/a.pgm";
    const std::string drawing = folder + "/x.sld";
    const std::string plain = folder + "/plain";
    for (const std::string& path : {a, a_pgm, drawing}) write_file(path, small_image());
    write_file(plain, "x");
    const std::string no_name =
        "quorvec: standard input (-) cannot be converted with other images or into a folder: "
        "its drawing would have no name\n";
    const auto not_folder = [](const std::string& name) {
        return "quorvec: -output " + name +
               " is not a folder: with several images it names the existing folder their "
               "drawings go to\n";
    };
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{a, a_pgm}, "quorvec: " + a + " and " + a_pgm + " would both be written to " +
                         folder + "/a.sld\n"},
        {{a, folder + "/./a.ppm"}, "quorvec: " + a + " and " + folder +
                                       "/./a.ppm would both be written to " + folder + "/a.sld\n"},
        {{"-output", folder, a, a_pgm}, "quorvec: " + a + " and " + a_pgm +
                                            " would both be written to " + folder + "/a.sld\n"},
        {{a, drawing}, "quorvec: " + drawing + " would be written over itself\n"},
        {{"-kvf", a, folder + "/a.kvf"}, "quorvec: the drawing of " + a +
                                            " would be written over the image " + folder +
                                            "/a.kvf\n"},
        {{"-output", folder, "/dev/null", drawing},
         "quorvec: " + drawing + " would be written over itself\n"},
        {{a, "-"}, no_name},
        {{"-", a}, no_name},
        {{"-output", folder, "-"}, no_name},
        {{"-output", plain, a, a_pgm}, not_folder(plain)},
        {{"-output", folder + "/missing", a, a_pgm}, not_folder(folder + "/missing")},
        {{"-output", "-", a, a_pgm}, not_folder("-")},
    };
    for (const auto& c : cases) {
        const run_result r = run_program(quorvec_path(), c.args, small_image());
        const std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, c.err) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(listing(folder), (std::vector<std::string>{"a.pgm", "a.ppm", "plain", "x.sld"}))
            << name;
    }
    // The drawing of one image over another image of the batch.
    const std::string other = fresh_folder();
    write_file(other + "/a.sld", small_image());
    const run_result over = run_program(quorvec_path(), {"-output", other, a, other + "/a.sld"});
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err, "quorvec: the drawing of " + a + " would be written over the image " +
                            other + "/a.sld\n");
}

// However many run at once, every drawing is the one it has alone, and each image's messages
// come whole and in their order.
TEST(Batch, JobsGiveTheSameDrawings) {
    const std::string folder = fresh_folder();
    std::vector<std::string> images;
    for (unsigned i = 0; i < 8; ++i) {
        images.push_back(folder + "/image" + std::to_string(i) + ".ppm");
        write_file(images.back(), patterned_image(60 + static_cast<int>(i) * 13, 50, i));
    }
    std::map<std::string, std::string> first;
    for (const std::vector<std::string>& jobs :
         {std::vector<std::string>{"-jobs", "1"}, {"-jobs", "3"}, {"-j", "8"}, {}}) {
        const run_result r = run_program(quorvec_path(), with(with({"-poly"}, jobs), images));
        const std::string name = testing::PrintToString(jobs);
        EXPECT_EQ(r.status, 0) << name << r.err;
        std::size_t lines = 1;
        for (const std::string& image : images) {
            const std::string drawing = image.substr(0, image.size() - 4) + ".sld";
            if (first.count(drawing) == 0) first[drawing] = read_file(drawing);
            EXPECT_EQ(read_file(drawing), first[drawing]) << name << image;
            const std::vector<std::string> own = lines_about(r.err, image);
            EXPECT_EQ(own, lines_of(alone({"-poly"}, image).err)) << name << image;
            lines += own.size();
        }
        EXPECT_EQ(lines_of(r.err).size(), lines) << name;
    }
    EXPECT_EQ(first[folder + "/image0.sld"], alone({"-poly"}, images[0]).out);
}

// Options stand anywhere; "--" ends them, so that a file may be called -poly.
TEST(Batch, OptionsAnywhere) {
    const std::string folder = fresh_folder();
    const std::string image = folder + "/image.ppm";
    write_file(image, patterned_image(17, 12, 5));
    const run_result before = run_program(quorvec_path(), {"-poly", "-8", "-output", "-", image});
    ASSERT_EQ(before.status, 0) << before.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{image, "-poly", "-8"}, {"-poly", image, "-8"},
          {"-8", image, "-poly", "--"}, {"-poly", "-8", "--", image}}) {
        const run_result r = run_program(quorvec_path(), args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(r.out, before.out) << testing::PrintToString(args);
        EXPECT_EQ(r.err, before.err) << testing::PrintToString(args);
    }
    // Only "--" with nothing after it: standard input.
    EXPECT_EQ(run_program(quorvec_path(), {"-poly", "-8", "--"}, read_file(image)).out, before.out);
    // After "--", names that look like options are files, -quiet among them.
    write_file(folder + "/-poly", read_file(image));
    const std::string shell = "cd '" + folder + "' && exec '" + quorvec_path() + "' ";
    const run_result dash = run_program("/bin/sh", {"-c", shell + "-8 -- -poly -quiet"});
    EXPECT_EQ(dash.status, 1);
    EXPECT_EQ(read_file(folder + "/-poly.sld"), alone({"-8"}, image).out);
    EXPECT_NE(dash.err.find("quorvec: -quiet: cannot open '-quiet': No such file or directory\n"),
              std::string::npos)
        << dash.err;
    EXPECT_EQ(lines_of(dash.err).back(), "quorvec: converted 1 of 2 images; failed: -quiet");
}

// Interrupted, the batch ends its conversions first: no temporary file of any is left.
TEST(Batch, InterruptionLeavesNoTemporaryFile) {
    const std::string folder = fresh_folder();
    std::vector<std::string> args = {"-poly", "-jobs", "2"};
    for (int i = 0; i < 4; ++i) {
        args.push_back(folder + "/noise" + std::to_string(i) + ".ppm");
        write_file(args.back(), noisy_image(900, 700));
    }
    const std::vector<std::string> images = listing(folder);
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GE(quiet, 0);
        const pid_t pid = start_program(quorvec_path(), args, quiet, quiet, quiet);
        close(quiet);
        // Wait until a drawing is being written: its temporary file is a hidden name.
        bool writing = false;
        for (int wait = 0; wait < 12000 && !writing; ++wait) {
            for (const std::string& name : listing(folder)) writing |= name[0] == '.';
            if (!writing) usleep(1000);
        }
        EXPECT_TRUE(writing);
        kill(pid, signal_number);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number) << wstatus;
        for (const std::string& name : listing(folder)) EXPECT_NE(name[0], '.') << name;
        for (const std::string& name : listing(folder))
            if (name.ends_with(".sld")) std::remove((folder + "/" + name).c_str());
        EXPECT_EQ(listing(folder), images);
    }
}

// Takes each line drawn in place out of what reached a terminal (each is a carriage return,
// the text and an erase to the end of the line), returning the rest; lines gets the texts.
std::string without_progress(std::string text, std::vector<std::string>* lines) {
    for (std::size_t at; (at = text.find('\r')) != std::string::npos;) {
        const std::size_t end = text.find("\033[K", at);
        if (end == std::string::npos) break;
        lines->push_back(text.substr(at + 1, end - at - 1));
        text.erase(at, end + 3 - at);
    }
    return text;
}

// On a terminal, work that lasts more than a second shows one line updated in place, cleared
// before the next message; a pipe and -quiet never see it. The image arrives late, through a
// pipe or a named pipe, so that the work lasts long enough on any machine.
TEST(Progress, OnATerminalOnly) {
    const std::string folder = fresh_folder();
    const std::string image = folder + "/image.ppm";
    write_file(image, patterned_image(40, 30, 9));
    const run_result piped = run_program(quorvec_path(), {"-poly", image});
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::string late = "(sleep 2.5; cat '" + image + "') | '" + quorvec_path() + "' -poly ";
    for (const std::string quiet : {"", "-quiet"}) {
        const run_result shown = run_with_terminal_errors(
            "/bin/sh", {"-c", late + quiet + " > '" + folder + "/out.sld'"}, "");
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(read_file(folder + "/out.sld"), piped.out);
        std::vector<std::string> lines;
        const std::string rest = without_progress(shown.err, &lines);
        if (!quiet.empty()) {
            EXPECT_EQ(shown.err, "");
            continue;
        }
        EXPECT_EQ(rest, piped.err);
        ASSERT_GE(lines.size(), 2U) << shown.err;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_EQ(lines[i], "quorvec: standard input: reading the image");
        EXPECT_EQ(lines.back(), "");  // cleared before the first message
        EXPECT_EQ(shown.err.find('\r'), 0U) << "a message came before the line was cleared";
    }

    // A batch counts its images done; its own conversions show no line.
    const std::string fifo = folder + "/0.ppm";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const run_result counted = run_with_terminal_errors(
        "/bin/sh",
        {"-c", "(sleep 2.5; cat '" + image + "' > '" + fifo + "') & exec '" + quorvec_path() +
                   "' -poly -jobs 1 '" + fifo + "' '" + image + "'"},
        "");
    EXPECT_EQ(counted.status, 0) << counted.err;
    std::vector<std::string> lines;
    const std::string rest = without_progress(counted.err, &lines);
    EXPECT_EQ(lines_about(rest, image), lines_of(alone({"-poly"}, image).err));
    ASSERT_GE(lines.size(), 2U) << counted.err;
    EXPECT_EQ(lines.front(), "quorvec: 0 of 2 images done");
    EXPECT_EQ(lines.back(), "");
    EXPECT_TRUE(rest.ends_with("quorvec: converted 2 of 2 images\n")) << rest;
    EXPECT_EQ(read_file(folder + "/0.sld"), piped.out);
}

}  // namespace
