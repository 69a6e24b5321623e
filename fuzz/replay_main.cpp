// Runs a fuzz target once on every file named, or found in a folder named, on the command line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

// Each argument becomes a list of files, and each file in turn is read whole into memory and
// handed to the fuzz target linked in from elsewhere. The first file or folder that cannot be read
// ends the run with status 1, while a missing argument gives 2. A crash inside the target ends the
// whole process, so status 0 means that every input came back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read '%s'\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    // An empty file is replayed too, with size 0 and a data pointer that may be null.
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s corpus-folder-or-file...\n", argv[0]);
        return 2;
    }
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg = argv[i];
        std::vector<std::filesystem::path> files;
        std::error_code error;
        if (std::filesystem::is_directory(arg, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg, error))
                if (entry.is_regular_file()) files.push_back(entry.path());
            // Directory iteration has no specified order, so sorting makes runs repeatable.
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        if (error) {
            std::fprintf(stderr, "replay: cannot list '%s': %s\n", arg.c_str(),
                         error.message().c_str());
            return 1;
        }
        for (const auto& file : files) {
            if (!replay(file)) return 1;
            ++count;
        }
    }
    // Without this test a run over nothing but empty folders would pass as a success.
    if (count == 0) {
        std::fprintf(stderr, "replay: no inputs found\n");
        return 1;
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
