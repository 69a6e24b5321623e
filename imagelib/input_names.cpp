// The names of the input streams that pm_openr opened, for the reading errors that name them,
// and the warnings about each input, capped.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "vorlix.h"

namespace {

// A program has one input or a few, so a list searched from the end is enough.
std::vector<std::pair<std::FILE*, std::string>>& open_inputs() {
    static std::vector<std::pair<std::FILE*, std::string>> inputs;
    return inputs;
}

const char* input_name(std::FILE* file) {
    if (file == stdin) return "standard input";
    const auto& inputs = open_inputs();
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it)
        if (it->first == file) return it->second.c_str();
    return nullptr;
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

}  // namespace

namespace vorlix_detail {

void remember_input_name(std::FILE* file, const char* name) {
    forget_input_name(file);
    try {
        open_inputs().emplace_back(file, name);
    } catch (const std::bad_alloc&) {
        std::fclose(file);
        pm_error("out of memory");
    }
}

void forget_input_name(std::FILE* file) {
    auto& inputs = open_inputs();
    std::erase_if(inputs, [file](const auto& entry) { return entry.first == file; });
}

void input_error(std::FILE* file, const char* message) {
    const char* name = input_name(file);
    if (name == nullptr) pm_error("%s", message);
    pm_error("%s: %s", name, message);
}

void input_warning(std::FILE* file, const char* message) {
    auto& counts = warning_counts();
    auto it = std::find_if(counts.begin(), counts.end(),
                           [file](const warning_count& c) { return c.file == file; });
    if (it == counts.end()) {
        try {
            const char* end = std::strstr(message, ": ");
            counts.push_back({file, 0, std::string(message, end != nullptr ? end : message)});
        } catch (const std::bad_alloc&) {
            pm_error("out of memory");
        }
        it = counts.end() - 1;
    }
    if (++it->count > shown_warnings) return;
    const char* name = input_name(file);
    if (name == nullptr)
        pm_message("%s", message);
    else
        pm_message("%s: %s", name, message);
}

void end_input_warnings(std::FILE* file) {
    auto& counts = warning_counts();
    const auto it = std::find_if(counts.begin(), counts.end(),
                                 [file](const warning_count& c) { return c.file == file; });
    if (it == counts.end()) return;
    const unsigned long more = it->count > shown_warnings ? it->count - shown_warnings : 0;
    const std::string format = it->format;
    counts.erase(it);
    if (more == 0) return;
    const char* name = input_name(file);
    const char* plural = more == 1 ? "" : "s";
    if (name == nullptr)
        pm_message("%s: %lu more warning%s", format.c_str(), more, plural);
    else
        pm_message("%s: %s: %lu more warning%s", name, format.c_str(), more, plural);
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
