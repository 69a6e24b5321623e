// Opening and closing input streams, and the names of those pm_openr opened, for the reading
// errors that name them.
#include <cerrno>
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
    const char* name = input_name(file);
    if (name == nullptr)
        pm_message("%s", message);
    else
        pm_message("%s: %s", name, message);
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
