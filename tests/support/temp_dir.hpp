#pragma once
// A temporary folder for one test, removed with everything in it when the test ends.
#include <filesystem>
#include <string>
#include <string_view>

namespace welmora::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

    // Writes a file below the folder, creating its parent folders.
    std::filesystem::path write(std::string_view rel, std::string_view content) const;
    std::string read(std::string_view rel) const;

private:
    std::filesystem::path path_;
};

}  // namespace welmora::testing
