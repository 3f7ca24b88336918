#pragma once
// A temporary folder that a fuzz target keeps for its whole run, removed with everything in it
// when the process ends normally (a crash leaves it for the post-mortem).
#include <filesystem>
#include <string>
#include <string_view>

namespace welmora::fuzz {

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Absolute, links resolved.
    const std::filesystem::path& path() const { return path_; }

    // Writes `file` with plain writes (no atomic replace: this is set-up, not
    // the code under test), creating its parent folders.
    static void write(const std::filesystem::path& file, std::string_view content);
    static std::string read(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
};

}  // namespace welmora::fuzz
