// Helpers shared by the tests: running the real programs and capturing their streams, files,
// and building small PNM images.
#include "support.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>

namespace {

const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvec-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return std::filesystem::path(pattern);
    }();
    // Only the process that made the folder removes it: forked children that exit (death
    // tests, for instance) must not take it away from the rest of the run.
    static const struct cleanup {
        pid_t owner = getpid();
        ~cleanup() {
            if (getpid() != owner) return;
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } remover;
    return dir;
}

int counter = 0;

// Opens path close-on-exec: a child gets only the copies start_child puts on its standard
// streams.
int open_for_child(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    return fd;
}

// With on_terminal the child leads a session of its own whose controlling terminal is out, as
// a program started from a shell has its terminal (and /dev/tty).
pid_t start_child(const std::string& program, const std::vector<char*>& argv, int in, int out,
                  int err, bool on_terminal = false) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A test run from a shell in the background inherits ignored interrupts.
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        if (on_terminal && (setsid() < 0 || ioctl(1, TIOCSCTTY, 0) != 0)) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// The exit status of a started child, or 128 + signal number; its peak memory to max_rss_kb.
int wait_for_program(pid_t pid, long* max_rss_kb = nullptr) {
    int wstatus = 0;
    rusage usage{};
    if (wait4(pid, &wstatus, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    if (max_rss_kb != nullptr) *max_rss_kb = usage.ru_maxrss;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Runs program with argv as its whole argument list, input on its standard input and its
// standard output on out_fd (captured from a file when out_fd < 0); standard error is captured.
run_result run_with(const std::string& program, const std::vector<std::string>& argv,
                    const std::string& input, int out_fd, bool on_terminal = false) {
    const std::string in_path = temp_file(input, "stdin");
    const std::string out_path = temp_file("", "stdout");
    const std::string err_path = temp_file("", "stderr");
    const int in = open_for_child(in_path, O_RDONLY);
    const int out = out_fd >= 0 ? out_fd : open_for_child(out_path, O_WRONLY | O_TRUNC);
    const int err = open_for_child(err_path, O_WRONLY | O_TRUNC);
    std::vector<char*> pointers;
    for (const auto& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    const pid_t pid = start_child(program, pointers, in, out, err, on_terminal);
    close(in);
    if (out != out_fd) close(out);
    close(err);
    run_result result;
    result.status = wait_for_program(pid, &result.max_rss_kb);
    if (out_fd < 0) result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

}  // namespace

std::string temp_file(const std::string& contents, const std::string& name) {
    auto path = scratch_dir() / (std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
                                 name);
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

std::string fresh_folder() {
    const std::string folder = temp_file("", "folder") + ".d";
    std::filesystem::create_directory(folder);
    return folder;
}

std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> help_options(const std::string& help, std::size_t from) {
    std::vector<std::string> options;
    for (std::size_t at = from; at < help.size();) {
        const std::size_t end = help.find('\n', at);
        // Shown as such, so that a comparison with the expected options fails on it.
        if (end == std::string::npos) {
            options.push_back("unfinished line: " + help.substr(at));
            break;
        }
        const std::string line = help.substr(at, end - at);
        const std::size_t word = line.find_first_not_of(' ');
        options.push_back(word == std::string::npos
                              ? line
                              : line.substr(word, line.find(' ', word) - word));
        at = end + 1;
    }
    return options;
}

pid_t start_program(const std::string& program, const std::vector<std::string>& args, int in,
                    int out, int err) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return start_child(program, argv, in, out, err);
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input, const std::string& stdout_path) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    if (stdout_path.empty()) return run_with(program, argv, input, -1);
    const int out = open_for_child(stdout_path, O_WRONLY | O_TRUNC);
    run_result result = run_with(program, argv, input, out);
    close(out);
    return result;
}

run_result run_with_argv(const std::string& program, const std::vector<std::string>& argv) {
    return run_with(program, argv, {}, -1);
}

run_result run_capped(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const std::string& stdout_path, long cap_mb) {
#if defined(__SANITIZE_ADDRESS__)
    const bool capped = false;
#else
    const bool capped = std::filesystem::exists("/usr/bin/prlimit");
#endif
    if (!capped) return run_program(program, args, input, stdout_path);
    std::vector<std::string> limited = {"--as=" + std::to_string(cap_mb << 20), program};
    limited.insert(limited.end(), args.begin(), args.end());
    return run_program("/usr/bin/prlimit", limited, input, stdout_path);
}

namespace {

// A pseudo-terminal: its controlling end, returned, and in terminal the end a child writes to.
int open_terminal(int& terminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || grantpt(master) != 0 ||
        unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    terminal = open_for_child(ptsname(master), O_WRONLY | O_NOCTTY);
    return master;
}

}  // namespace

run_result run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input) {
    int terminal = -1;
    const int master = open_terminal(terminal);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result result = run_with(program, argv, input, terminal, true);
    close(terminal);
    // The terminal's other end is closed now: what was written can be read, then EIO.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        result.out.append(buffer, static_cast<std::size_t>(n));
    close(master);
    return result;
}

run_result run_with_terminal_errors(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::string& input) {
    int terminal = -1;
    const int master = open_terminal(terminal);
    const std::string in_path = temp_file(input, "stdin");
    const std::string out_path = temp_file("", "stdout");
    const int in = open_for_child(in_path, O_RDONLY);
    const int out = open_for_child(out_path, O_WRONLY | O_TRUNC);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = start_child(program, argv, in, out, terminal);
    close(in);
    close(out);
    close(terminal);
    // Read while it runs: a terminal holds only a few KB before its writer blocks.
    run_result result;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        result.err.append(buffer, static_cast<std::size_t>(n));
    close(master);
    result.status = wait_for_program(pid, &result.max_rss_kb);
    result.out = read_file(out_path);
    // The terminal turns each line feed into a carriage return and a line feed.
    for (std::size_t at; (at = result.err.find("\r\n")) != std::string::npos;)
        result.err.erase(at, 1);
    return result;
}

run_result run_into_closed_pipe(const std::string& program, const std::vector<std::string>& args,
                                const std::string& input) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    close(ends[0]);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result result = run_with(program, argv, input, ends[1]);
    close(ends[1]);
    return result;
}

run_result in_child(const std::function<void()>& body) {
    const std::string out_path = temp_file("", "stdout");
    const std::string err_path = temp_file("", "stderr");
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        // An exit() in the child must not run the test program's own clean-up (which would
        // remove the parent's temporary files): leave at once, keeping the status.
        on_exit(
            [](int status, void*) {
                std::fflush(stdout);
                _exit(status);
            },
            nullptr);
        pm_error_throws(false);
        body();
        std::fflush(stdout);
        _exit(0);
    }
    run_result result;
    result.status = wait_for_program(pid);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

const std::string& quorvec_path() {
    static const std::string path = QUORVEC_BIN;
    return path;
}

const std::string& quorvec_view_path() {
    static const std::string path = QUORVEC_VIEW_BIN;
    return path;
}

std::string make_ppm(int cols, int rows, int maxval, const std::vector<pixel>& pixels, bool raw) {
    std::string s = (raw ? "P6\n" : "P3\n") + std::to_string(cols) + " " + std::to_string(rows) +
                    "\n" + std::to_string(maxval) + "\n";
    for (const pixel& p : pixels) {
        for (const pixval v : {p.r, p.g, p.b}) {
            if (!raw) {
                s += std::to_string(v) + "\n";
            } else if (maxval > 255) {
                s += static_cast<char>(v >> 8);
                s += static_cast<char>(v & 0xFF);
            } else {
                s += static_cast<char>(v);
            }
        }
    }
    return s;
}

std::string small_image() {
    return make_ppm(4, 3, 255,
                    {{0, 0, 0}, {255, 0, 0}, {255, 0, 0}, {0, 0, 0},
                     {255, 255, 255}, {255, 255, 255}, {0, 0, 0}, {255, 0, 0},
                     {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {255, 255, 255}});
}

std::uint64_t pixel_key(const pixel& p) {
    return std::uint64_t{p.r} << 32 | std::uint64_t{p.g} << 16 | p.b;
}

std::string le16(int value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

std::string le32(long value) {
    return le16(static_cast<int>(value & 0xFFFF)) + le16(static_cast<int>((value >> 16) & 0xFFFF));
}

std::string make_pnm(char digit, int maxval, int cols, int rows, const std::vector<pixel>& px) {
    std::string out = std::string("P") + digit + "\n" + std::to_string(cols) + " " +
                      std::to_string(rows) + "\n";
    const bool bitmap = digit == '1' || digit == '4';
    const bool grey = digit == '2' || digit == '5';
    const bool plain = digit <= '3';
    if (!bitmap) out += std::to_string(maxval) + "\n";
    for (int y = 0; y < rows; ++y) {
        unsigned bits = 0;
        int nbits = 0;
        for (int x = 0; x < cols; ++x) {
            const pixel& p = px[static_cast<std::size_t>(y * cols + x)];
            if (bitmap) {
                const unsigned bit = p.r == 0 ? 1U : 0U;
                if (plain) {
                    out += bit ? "1 " : "0 ";
                } else {
                    bits = bits << 1 | bit;
                    if (++nbits == 8) {
                        out += static_cast<char>(bits);
                        bits = 0;
                        nbits = 0;
                    }
                }
                continue;
            }
            const pixval s[3] = {p.r, p.g, p.b};
            for (int k = 0; k < (grey ? 1 : 3); ++k) {
                if (plain) {
                    out += std::to_string(s[k]) + " ";
                } else if (maxval > 255) {
                    out += static_cast<char>(s[k] >> 8);
                    out += static_cast<char>(s[k] & 0xFF);
                } else {
                    out += static_cast<char>(s[k]);
                }
            }
        }
        if (bitmap && !plain && nbits > 0) out += static_cast<char>(bits << (8 - nbits));
        if (plain) out += "\n";
    }
    return out;
}

compact_image* read_compact(const std::string& bytes) {
    std::FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (file == nullptr) throw std::runtime_error("fmemopen failed");
    image_header header;
    compact_image* image = pm_readimagepixels(pm_readimageheader(file, &header), 0, 0, 0);
    std::fclose(file);
    return image;
}

#if defined(__SANITIZE_ADDRESS__)
// A child's peak memory counts the test process's own at the fork, and the sanitizer's
// quarantine of freed blocks would let that grow with every program run; a small one keeps the
// memory checks of the programs meaningful.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }
#endif

// The program's own operator new, so that a test can make allocations fail. The sanitizers
// replace operator new themselves, with checks a second replacement would lose.
namespace {
std::atomic<std::size_t> failing_size{no_failing_allocations};
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
bool allocations_can_fail() { return false; }
void fail_allocations_from(std::size_t) {}
#else
bool allocations_can_fail() { return true; }
void fail_allocations_from(std::size_t bytes) { failing_size = bytes; }

void* operator new(std::size_t size) {
    if (size >= failing_size.load(std::memory_order_relaxed)) throw std::bad_alloc();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
