#pragma once
// Makes one file impossible to remove, rename or replace for as long as it lives, while it still
// reads: a note that no write can reach, a page a removal must leave. The file is made immutable
// where the file system and the process allow it (root, on ext4 or a recent tmpfs), else the
// write right of its folder is taken, which holds for a process that cannot write past it (not
// root). The second way holds the whole folder: a test keeps the file alone in a folder of its
// own. Where neither way can be had, held() is false and whyNot() says why: the test skips.
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace welmora::testing {

class Undeletable {
public:
    explicit Undeletable(const std::filesystem::path& file);
    ~Undeletable();
    Undeletable(const Undeletable&) = delete;
    Undeletable& operator=(const Undeletable&) = delete;

    bool held() const { return immutable_ || folder_ >= 0; }
    // Only the file itself is held (not the rest of its folder): a change of it fails with
    // "Operation not permitted" rather than "Permission denied".
    bool immutable() const { return immutable_; }
    const std::string& whyNot() const { return whyNot_; }
    // Gives the file back: it can be changed and removed again (also before a test's temporary
    // folder goes, which the destructor does in any case).
    void release();

private:
    int file_ = -1;
    int folder_ = -1;
    mode_t folderMode_ = 0;
    bool immutable_ = false;
    std::string whyNot_;
};

}  // namespace welmora::testing
