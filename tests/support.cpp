// Helpers shared by the tests: running the real programs and building small PNM images.
#include "support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

}  // namespace

std::string temp_file(const std::string& contents, const std::string& name) {
    auto path = scratch_dir() / (std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
                                 name);
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input, const std::string& stdout_path) {
    const std::string in_path = temp_file(input, "stdin");
    const std::string out_path = stdout_path.empty() ? temp_file("", "stdout") : stdout_path;
    const std::string err_path = temp_file("", "stderr");

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    rusage usage{};
    wait4(pid, &wstatus, 0, &usage);
    run_result result;
    result.max_rss_kb = usage.ru_maxrss;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (stdout_path.empty()) result.out = read_whole(out_path);
    result.err = read_whole(err_path);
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
