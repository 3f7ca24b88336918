#pragma once
// A small file system of its own for one test: a tmpfs of a few hundred kilobytes (a disk that
// fills up) or an ext4 image with 128-byte inodes, whose timestamps are whole seconds (a coarse
// clock like FAT's or a network file system's). Mounted in a mount namespace private to the test's
// process (made at the first mount), so nothing of it shows outside and nothing is left behind
// should the test die; unmounted when it goes. Where the machine refuses (no root, no loop
// devices), the mount is not made and `whyNot` says why: the test skips.
#include <cstddef>
#include <filesystem>
#include <string>

namespace welmora::testing {

class ScratchMount {
public:
    // A tmpfs of `bytes` at `folder` (made when missing).
    static ScratchMount tmpfs(const std::filesystem::path& folder, std::size_t bytes);
    // An ext4 file system with 128-byte inodes at `folder`, in an image file of `bytes` beside it.
    static ScratchMount coarseExt4(const std::filesystem::path& folder, std::size_t bytes = 8u << 20);

    ScratchMount(ScratchMount&& other) noexcept;
    ScratchMount& operator=(ScratchMount&&) = delete;
    ScratchMount(const ScratchMount&) = delete;
    ~ScratchMount();

    explicit operator bool() const { return mounted_; }
    const std::string& whyNot() const { return whyNot_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Takes every free byte with a file of its own ("filler" in the folder), so that any write
    // that needs a new block fails with ENOSPC; `makeRoom` removes it again.
    void fill() const;
    void makeRoom() const;

private:
    ScratchMount() = default;
    std::filesystem::path folder_;
    std::filesystem::path image_;
    bool mounted_ = false;
    std::string whyNot_;
};

}  // namespace welmora::testing
