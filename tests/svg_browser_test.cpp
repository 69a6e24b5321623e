// quorvec-view's SVG documents in a real browser: a headless Chromium screenshot of each, at
// scale 1, equals the viewer's PPM picture pixel for pixel. Skipped where no Chromium is found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "support_drawing.h"

namespace {

namespace fs = std::filesystem;

// A browser that has not finished by then is taken to hang.
constexpr unsigned browser_seconds = 120;

// The page's own colour around and between the documents: in no drawing, so that a document
// painting outside its box shows.
constexpr pixel page_colour{1, 2, 3};
constexpr const char* page_colour_css = "#010203";
// Pixels of page between two documents.
constexpr int gap = 4;
// In a short headless window (100 rows, say) Chromium shows only the top of the page, so the
// window is never smaller than this; what lies past the documents is page.
constexpr int min_window_width = 400;
constexpr int min_window_height = 300;

// QUORVEC_CHROMIUM when set (a path that is not executable finds none), else chromium or
// chromium-browser on PATH; empty when there is none.
std::string find_chromium() {
    if (const char* set = std::getenv("QUORVEC_CHROMIUM"))
        return access(set, X_OK) == 0 ? std::string(set) : std::string();
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        for (const char* name : {"chromium", "chromium-browser"}) {
            const std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return {};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder, removed with everything in it when the object goes.
struct scratch_folder {
    fs::path path;
    scratch_folder() {
        std::string pattern = (fs::temp_directory_path() / "quorvec-browser-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    ~scratch_folder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// Runs the browser headless on page with a window of width x height and writes its screenshot
// to shot; the browser's messages go to log. Returns the exit status (128 + signal when killed).
int take_screenshot(const std::string& chromium, const fs::path& folder, const fs::path& page,
                    int width, int height, const fs::path& shot, const fs::path& log) {
    std::vector<std::string> args = {
        chromium,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + (folder / "profile").string(),
        "--hide-scrollbars",
        "--force-device-scale-factor=1",
        "--force-color-profile=srgb",
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "--screenshot=" + shot.string(),
    };
    // The sandbox refuses to start as root; users are not root, so only then is it off.
    if (geteuid() == 0) args.emplace_back("--no-sandbox");
    args.push_back("file://" + page.string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // The alarm outlives exec and ends a browser that hangs.
        alarm(browser_seconds);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One drawing and how the viewer is run on it.
struct browser_case {
    std::string name;
    std::string drawing;
    std::vector<std::string> view_args;  // background and size options, the same for both
    std::string ppm;                     // the viewer's picture at scale 1
    std::string svg;                     // the viewer's document at scale 1
    int width = 0;
    int height = 0;
    int top = 0;  // the document's first row in the page
};

bool same_pixel(const pixel& a, const pixel& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

std::string describe(const pixel& p) {
    std::ostringstream s;
    s << '(' << p.r << ", " << p.g << ", " << p.b << ')';
    return s.str();
}

// 9 x 6 pixels on black: one-pixel specks of four colours at the corners and the middle of each
// edge, and a diagonal of single pixels from corner to corner.
std::string specks_image() {
    constexpr int cols = 9;
    constexpr int rows = 6;
    std::vector<pixel> pixels(cols * rows, pixel{0, 0, 0});
    const auto set = [&](int x, int y, pixel p) {
        pixels[static_cast<std::size_t>(y * cols + x)] = p;
    };
    const pixel red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
    set(0, 0, red);
    set(cols - 1, 0, green);
    set(0, rows - 1, blue);
    set(cols - 1, rows - 1, white);
    set(cols / 2, 0, white);
    set(cols / 2, rows - 1, red);
    set(0, rows / 2, green);
    set(cols - 1, rows / 2, blue);
    for (int y = 1; y < rows - 1; ++y) set(y + 1, y, pixel{255, 255, 0});
    return make_ppm(cols, rows, 255, pixels);
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += " " + a;
    return s;
}

TEST(ViewerSvgBrowser, ScreenshotEqualsThePictureAtScaleOne) {
    const std::string chromium = find_chromium();
    if (chromium.empty())
        GTEST_SKIP() << "no Chromium: set QUORVEC_CHROMIUM or put chromium on PATH";

    const std::string example = std::string(QUORVEC_SOURCE_DIR) + "/examples/example.ppm";
    const std::string specks = temp_file(specks_image(), "specks.ppm");
    // The example in each mode, with black and with white as the background; the specks in each
    // mode; and vectors in every direction, which the viewer breaks into runs of units.
    const struct {
        std::string image;
        const char* label;
        std::vector<std::string> convert_args;
        std::vector<std::string> view_args;
    } conversions[] = {
        {example, "example.ppm", {}, {}},
        {example, "example.ppm", {"-white"}, {"-white"}},
        {example, "example.ppm", {"-poly"}, {}},
        {example, "example.ppm", {"-poly", "-white"}, {"-white"}},
        {example, "example.ppm", {"-kvf"}, {"-size", "160", "100"}},
        {example, "example.ppm", {"-kvf", "-white"}, {"-white", "-size", "160", "100"}},
        {specks, "specks.ppm", {}, {}},
        {specks, "specks.ppm", {"-poly"}, {}},
        {specks, "specks.ppm", {"-kvf"}, {"-size", "9", "6"}},
    };
    std::vector<browser_case> cases;
    for (const auto& c : conversions) {
        browser_case b;
        b.name = "quorvec" + joined(c.convert_args) + " " + c.label + " | quorvec-view" +
                 joined(c.view_args);
        std::vector<std::string> args = c.convert_args;
        args.push_back(c.image);
        const run_result drawing = run_program(quorvec_path(), args);
        ASSERT_EQ(drawing.status, 0) << b.name << ": " << drawing.err;
        b.drawing = drawing.out;
        b.view_args = c.view_args;
        cases.push_back(b);
    }
    {
        browser_case b;
        b.name = "vectors in every direction";
        // A diagonal, a vertical up each edge, a shallow line and a right-to-left line, in five
        // colours and on units of their own: where shapes of different colours overlap, the
        // picture shows the later one and the document the higher colour number.
        b.drawing = slide_header(4, 4) + words({0xFF02, 0, 0, 4, 4, 0xFF03, 4, 0, 4, 2, 0xFF05,
                                                0, 4, 2, 3, 0xFF01, 3, 1, 2, 1, 0xFF04, 0, 1, 0,
                                                3, 0xFC00});
        cases.push_back(b);
    }

    scratch_folder folder;
    ASSERT_FALSE(folder.path.empty()) << "cannot make a scratch folder";
    // Every document in one page, one below the other with page between them: one browser run.
    std::string page = std::string("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><style>") +
                       "html,body{margin:0;padding:0;overflow:hidden;background:" +
                       page_colour_css + "}img{display:block;margin:0 0 " + std::to_string(gap) +
                       "px 0;border:0}</style></head><body>\n";
    int page_width = 0;
    int page_height = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        browser_case& c = cases[i];
        const run_result ppm = run_program(quorvec_view_path(), c.view_args, c.drawing);
        std::vector<std::string> svg_args = c.view_args;
        svg_args.push_back("-svg");
        const run_result svg = run_program(quorvec_view_path(), svg_args, c.drawing);
        ASSERT_EQ(ppm.status, 0) << c.name << ": " << ppm.err;
        ASSERT_EQ(svg.status, 0) << c.name << ": " << svg.err;
        c.ppm = ppm.out;
        c.svg = svg.out;
        compact_image* picture = read_compact(c.ppm);
        c.width = picture->cols;
        c.height = picture->rows;
        pm_freeimage(picture);
        c.top = page_height;
        page_height += c.height + gap;
        page_width = std::max(page_width, c.width);
        const std::string file = "drawing" + std::to_string(i) + ".svg";
        std::ofstream(folder.path / file, std::ios::binary) << c.svg;
        // The document at its own size: no scaling between its units and the page's pixels.
        page += "<img src=\"" + file + "\" width=\"" + std::to_string(c.width) + "\" height=\"" +
                std::to_string(c.height) + "\" alt=\"\">\n";
    }
    page += "</body></html>\n";
    const fs::path page_path = folder.path / "page.html";
    std::ofstream(page_path, std::ios::binary) << page;

    const fs::path shot_path = folder.path / "shot.png";
    const fs::path log_path = folder.path / "browser.log";
    const int window_width = std::max(page_width, min_window_width);
    const int window_height = std::max(page_height, min_window_height);
    const int status = take_screenshot(chromium, folder.path, page_path, window_width,
                                       window_height, shot_path, log_path);
    const std::string shot = read_file(shot_path);
    ASSERT_TRUE(status == 0 && shot.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
        << chromium << " exited with status " << status << " and no screenshot:\n"
        << read_file(log_path);

    compact_image* screen = read_compact(shot);
    ASSERT_EQ(screen->maxval, 255);
    ASSERT_GE(screen->cols, window_width);
    ASSERT_GE(screen->rows, window_height);
    // Which document each row of the screen shows, or page.
    std::vector<int> row_case(static_cast<std::size_t>(screen->rows), -1);
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (int y = 0; y < cases[i].height; ++y)
            row_case[static_cast<std::size_t>(cases[i].top + y)] = static_cast<int>(i);
    std::vector<compact_image*> pictures;
    for (const browser_case& c : cases) pictures.push_back(read_compact(c.ppm));

    // A fault shows as many wrong pixels: each document reports its count and its first.
    std::vector<long> wrong(cases.size() + 1, 0);
    std::vector<std::string> first_wrong(cases.size() + 1);
    for (int y = 0; y < screen->rows; ++y) {
        const int i = row_case[static_cast<std::size_t>(y)];
        const browser_case* c = i >= 0 ? &cases[static_cast<std::size_t>(i)] : nullptr;
        for (int x = 0; x < screen->cols; ++x) {
            const pixel seen = compact_pixel(*screen, screen->row[y], x);
            const bool inside = c != nullptr && x < c->width;
            const pixel expected =
                inside ? compact_pixel(*pictures[static_cast<std::size_t>(i)],
                                       pictures[static_cast<std::size_t>(i)]->row[y - c->top], x)
                       : page_colour;
            if (same_pixel(seen, expected)) continue;
            const std::size_t k = inside ? static_cast<std::size_t>(i) : cases.size();
            if (wrong[k]++ == 0)
                first_wrong[k] = "at (" + std::to_string(x) + ", " +
                                 std::to_string(inside ? y - c->top : y) + ") " +
                                 describe(seen) + " instead of " + describe(expected);
        }
    }
    for (std::size_t k = 0; k < cases.size(); ++k)
        EXPECT_EQ(wrong[k], 0) << cases[k].name << ": " << wrong[k]
                               << " pixels differ from the picture, the first " << first_wrong[k]
                               << "\n" << cases[k].svg.substr(0, 2000);
    EXPECT_EQ(wrong[cases.size()], 0) << "the page around the documents, in screen coordinates, "
                                      << first_wrong[cases.size()];
    for (compact_image* p : pictures) pm_freeimage(p);
    pm_freeimage(screen);
}

}  // namespace
