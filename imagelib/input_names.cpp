// Opening and closing input streams, the names of those pm_openr opened, for the reading
// errors that name them, and the warnings about each input, capped.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "vorlix.h"

namespace {

// A program has one input or a few, so a list searched from the end is enough. Conversions in
// several threads open and close their inputs at once, so the list is used under its lock.
std::vector<std::pair<std::FILE*, std::string>>& open_inputs() {
    static std::vector<std::pair<std::FILE*, std::string>> inputs;
    return inputs;
}

std::mutex& open_inputs_lock() {
    static std::mutex lock;
    return lock;
}

// The name file was opened by, copied, as another thread may change the list; false for none.
bool input_name(std::FILE* file, std::string& name) {
    if (file == stdin) {
        name = "standard input";
        return true;
    }
    const std::lock_guard<std::mutex> held(open_inputs_lock());
    const auto& inputs = open_inputs();
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
        if (it->first == file) {
            name = it->second;
            return true;
        }
    }
    return false;
}

// A damaged file can hold a warning in every few bytes: an input shows its first few, and
// one line counting the rest when its reading ends.
constexpr unsigned long shown_warnings = 10;

struct warning_count {
    std::FILE* file;
    unsigned long count;
    std::string format;  // the text before the first ": " of the warnings, as "PNG"
};

std::vector<warning_count>& warning_counts() {
    static std::vector<warning_count> counts;
    return counts;
}

// Conversions in several threads warn about their own inputs at once.
std::mutex& warning_counts_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

namespace vorlix_detail {

void remember_input_name(std::FILE* file, const char* name) {
    forget_input_name(file);
    try {
        const std::lock_guard<std::mutex> held(open_inputs_lock());
        open_inputs().emplace_back(file, name);
    } catch (const std::bad_alloc&) {
        std::fclose(file);
        pm_error("out of memory");
    }
}

void forget_input_name(std::FILE* file) {
    const std::lock_guard<std::mutex> held(open_inputs_lock());
    auto& inputs = open_inputs();
    std::erase_if(inputs, [file](const auto& entry) { return entry.first == file; });
}

void input_error(std::FILE* file, const char* message) {
    std::string name;
    if (!input_name(file, name)) pm_error("%s", message);
    pm_error("%s: %s", name.c_str(), message);
}

void input_warning(std::FILE* file, const char* message) {
    {
        const std::lock_guard<std::mutex> held(warning_counts_lock());
        auto& counts = warning_counts();
        auto it = std::find_if(counts.begin(), counts.end(),
                               [file](const warning_count& c) { return c.file == file; });
        if (it == counts.end()) {
            try {
                const char* end = std::strstr(message, ": ");
                counts.push_back(
                    {file, 0, std::string(message, end != nullptr ? end : message)});
            } catch (const std::bad_alloc&) {
                pm_error("out of memory");
            }
            it = counts.end() - 1;
        }
        if (++it->count > shown_warnings) return;
    }
    std::string name;
    if (!input_name(file, name))
        pm_message("%s", message);
    else
        pm_message("%s: %s", name.c_str(), message);
}

void end_input_warnings(std::FILE* file) {
    unsigned long more = 0;
    std::string format;
    {
        const std::lock_guard<std::mutex> held(warning_counts_lock());
        auto& counts = warning_counts();
        const auto it = std::find_if(counts.begin(), counts.end(),
                                     [file](const warning_count& c) { return c.file == file; });
        if (it == counts.end()) return;
        more = it->count > shown_warnings ? it->count - shown_warnings : 0;
        format = it->format;
        counts.erase(it);
    }
    if (more == 0) return;
    std::string name;
    const char* plural = more == 1 ? "" : "s";
    if (!input_name(file, name))
        pm_message("%s: %lu more warning%s", format.c_str(), more, plural);
    else
        pm_message("%s: %s: %lu more warning%s", name.c_str(), format.c_str(), more, plural);
}

}  // namespace vorlix_detail

void pm_inputerror(std::FILE* file, const char* format, ...) {
    char message[512];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    vorlix_detail::input_error(file, message);
}

std::FILE* pm_openr(const char* name) {
    if (std::strcmp(name, "-") == 0) return stdin;
    std::FILE* file = std::fopen(name, "rb");
    if (file != nullptr) {
        vorlix_detail::remember_input_name(file, name);
        return file;
    }
    pm_error("cannot open '%s': %s", name, std::strerror(errno));
}

// Standard input is closed too: the image is all the program reads from it.
void pm_close(std::FILE* file) {
    if (file == nullptr) return;
    vorlix_detail::forget_input_name(file);
    std::fclose(file);
}
