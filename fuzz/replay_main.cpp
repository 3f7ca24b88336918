// Replays a fuzz target's corpus without libFuzzer: every file of the folders (or the files)
// named on the command line goes once through the target's LLVMFuzzerTestOneInput, smallest
// first, so the properties each target checks hold for the seeds and the regression inputs in
// every test run. A property that fails aborts with the target's message; the driver names the
// file before each input so the failing one is known.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_FILE...\n", argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path given(argv[i]);
        if (std::filesystem::is_directory(given)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(given)) {
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            }
        } else if (std::filesystem::is_regular_file(given)) {
            inputs.push_back(given);
        } else {
            std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs in the corpus\n");
        return 2;
    }
    // Smallest first: a target that weighs an input's cost against those before it then has
    // its median from the small seeds before the large regression inputs come.
    std::vector<std::pair<std::uintmax_t, std::filesystem::path>> ordered;
    for (const auto& path : inputs) ordered.emplace_back(std::filesystem::file_size(path), path);
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [size, path] : ordered) {
        std::fprintf(stderr, "replay %s (%ju bytes)\n", path.c_str(), size);
        const std::string bytes = readAll(path);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs replayed\n", ordered.size());
    return 0;
}
