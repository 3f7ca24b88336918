#pragma once
// A private temporary folder for one benchmark run, removed with everything in it at the end.
#include <filesystem>
#include <string>

namespace welmora {

class ScratchFolder {
public:
    // `name` starts the folder's name; exits the program when no folder can be made.
    explicit ScratchFolder(const std::string& name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace welmora
