// Program name, common options, option matching, progress messages and error exits.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "vorlix.h"

namespace {

// A copy, so the name outlives whatever argument vector it came from.
char program_name[256] = "vorlix";
bool quiet = false;
bool throw_on_error = false;

// Standard output carries the whole drawing: one large buffer keeps writes cheap.
char stdout_buffer[1 << 20];
bool stdout_buffered = false;

std::string vformat(const char* format, std::va_list args) {
    std::va_list copy;
    va_copy(copy, args);
    char small[256];
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return format;
    if (static_cast<std::size_t>(length) < sizeof small) return std::string(small, length);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void (*before_message)() = nullptr;
void (*after_message)() = nullptr;

// Every line of a message carries the prefix; the whole message goes out in one write, so
// lines from programs sharing a terminal do not interleave.
void put_line(const std::string& prefix, const std::string& text) {
    std::string line = prefix;
    for (std::size_t i = 0; i < text.size(); ++i) {
        line += text[i];
        if (text[i] == '\n' && i + 1 < text.size()) line += prefix;
    }
    if (line.empty() || line.back() != '\n') line += '\n';
    if (before_message != nullptr) before_message();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (after_message != nullptr) after_message();
}

// Whatever the program has buffered for standard output is dropped, and an output file being
// written is removed: a failing run must not leave a partial drawing behind.
[[noreturn]] void fail(const std::string& line_prefix, const std::string& text,
                       const std::string& what) {
    pm_discardoutput();
    if (throw_on_error) throw pm_failure(what);
    put_line(line_prefix, text);
    _exit(1);
}

bool is_common_option(const char* arg, const char* name) {
    if (arg[0] != '-') return false;
    const char* rest = arg[1] == '-' ? arg + 2 : arg + 1;
    return std::strcmp(rest, name) == 0;
}

}  // namespace

pm_failure::~pm_failure() = default;

void ppm_init(int* argc, char** argv) {
    if (!stdout_buffered) {
        std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
        stdout_buffered = true;
    }
    if (argc == nullptr || argv == nullptr || *argc < 1 || argv[0] == nullptr) return;
    const char* slash = std::strrchr(argv[0], '/');
    const char* base = slash != nullptr ? slash + 1 : argv[0];
    if (*base != '\0') std::snprintf(program_name, sizeof program_name, "%s", base);

    bool show_version = false;
    int kept = 1;
    bool options_ended = false;
    for (int i = 1; i < *argc; ++i) {
        // After "--" every argument is a file name; "--" itself stays for the program.
        if (options_ended || std::strcmp(argv[i], "--") == 0) {
            options_ended = true;
            argv[kept++] = argv[i];
        } else if (is_common_option(argv[i], "quiet")) {
            quiet = true;
        } else if (is_common_option(argv[i], "version")) {
            show_version = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argv[kept] = nullptr;
    *argc = kept;
    if (show_version) {
        std::printf("%s %s\n", program_name, VORLIX_VERSION);
        if (std::fflush(stdout) != 0)
            pm_error("error writing standard output: %s", std::strerror(errno));
        std::exit(0);
    }
}

const char* pm_progname() { return program_name; }

bool pm_quiet() { return quiet; }

void pm_setprogname(const char* name) {
    if (name != nullptr && *name != '\0')
        std::snprintf(program_name, sizeof program_name, "%s", name);
}

int pm_keymatch(const char* arg, const char* keyword, int minchars) {
    if (arg == nullptr || keyword == nullptr || arg[0] == '\0') return 0;
    if (std::strcmp(arg, "--") == 0) return 0;
    // "--name" is the long spelling of "-name".
    if (arg[0] == '-' && arg[1] == '-' && !(keyword[0] == '-' && keyword[1] == '-')) ++arg;
    const std::size_t length = std::strlen(arg);
    if (length > std::strlen(keyword)) return 0;
    if (minchars > 0 && length < static_cast<std::size_t>(minchars)) return 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto a = static_cast<unsigned char>(arg[i]);
        const auto k = static_cast<unsigned char>(keyword[i]);
        if (std::tolower(a) != std::tolower(k)) return 0;
    }
    return 1;
}

void pm_message(const char* format, ...) {
    if (quiet) return;
    std::va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    put_line(std::string(program_name) + ": ", text);
}

void pm_error(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    fail(std::string(program_name) + ": ", text, text);
}

void pm_usage(const char* usage) {
    const std::string text = std::string("usage: ") + program_name + " " + (usage ? usage : "");
    fail("", text, text);
}

void pm_badusage(const char* usage, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string reason = vformat(format, args);
    va_end(args);
    const std::string usage_line =
        std::string("usage: ") + program_name + " " + (usage ? usage : "");
    // One write for both, as for any other message.
    fail("", std::string(program_name) + ": " + reason + "\n" + usage_line,
         reason + "\n" + usage_line);
}

void pm_help(const char* usage, const char* options) {
    std::printf("usage: %s %s\n%s", program_name, usage ? usage : "", options ? options : "");
    if (std::fflush(stdout) != 0)
        pm_error("error writing standard output: %s", std::strerror(errno));
    std::exit(0);
}

void pm_error_throws(bool enable) { throw_on_error = enable; }

void pm_setmessagehooks(void (*before)(), void (*after)()) {
    before_message = before;
    after_message = after;
}
