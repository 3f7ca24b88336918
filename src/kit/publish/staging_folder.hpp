#pragma once
// A deploy's own private folder in the temporary folder, "welmora-pub-<UUID>": the site is built
// into its "site" folder before it is pushed. The folder is removed when the object goes, on
// every path; removing it ignores errors.
#include <filesystem>

namespace welmora {

class StagingFolder {
public:
    // The prefix of every staging folder's name.
    static constexpr const char* namePrefix = "welmora-pub-";

    // Creates the folder, readable by the user alone. Throws IOError when it cannot.
    StagingFolder();
    ~StagingFolder() { remove(); }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path site() const { return path_ / "site"; }
    void remove() const;

private:
    std::filesystem::path path_;
};

}  // namespace welmora
