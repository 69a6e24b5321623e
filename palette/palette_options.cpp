// The command-line options shared by the converter and the viewer.
#include "palette_options.h"

#include <climits>
#include <cstdlib>

#include "vorlix.h"

namespace {

// -white makes white the background: it takes entry 7's place in slot 0.
constexpr int white_entry = 7;

}  // namespace

bool read_int_value(const char* text, int* value) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // strtol leaves end at text when it finds no digits, as for "" or "abc"; *value is then left
    // unset.
    if (end == text) return false;
    // strtol has already clamped to the range of long, so where long is wider than int, 3000000000
    // arrives intact and becomes INT_MAX here.
    if (v > INT_MAX) {
        *value = INT_MAX;
    } else if (v < INT_MIN) {
        *value = INT_MIN;
    } else {
        *value = static_cast<int>(v);
    }
    return true;
}

bool parse_background_option(int argc, char** argv, int* argn, int* background,
                             const char* usage) {
    const char* option = argv[*argn];
    if (pm_keymatch(option, "-white", 2)) {
        // A negative *background means none chosen yet, so the caller must start it below 0.
        if (*background >= 0) pm_error("already specified a background colour");
        *background = white_entry;
        return true;
    }
    if (!pm_keymatch(option, "-background", 2)) return false;
    if (*background >= 0) pm_error("already specified a background colour");
    ++*argn;
    int value = 0;
    // The index has already moved past the option, so this test must come before argv[*argn] is
    // read as the value.
    if (*argn >= argc) pm_badusage(usage, "-background needs a value");
    if (!read_int_value(argv[*argn], &value))
        pm_badusage(usage, "-background needs a number, not '%s'", argv[*argn]);
    if (value < 0 || value > 255) pm_error("background colour must be >= 0 and <= 255");
    *background = value;
    return true;
}
