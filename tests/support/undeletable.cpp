/*
 * Holds a file against change by one of two means tried in order: the immutable inode flag set
 * through FS_IOC_SETFLAGS, or taking the write rights of the file's folder. The constructor leaves
 * immutable_ set or folder_ open, with whyNot_ empty, only when a means works; release undoes
 * whichever was taken, and the destructor calls it before closing the file.
 */
#include "support/undeletable.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace welmora::testing {

Undeletable::Undeletable(const std::filesystem::path& file) : file_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (file_ < 0) {
        whyNot_ = "cannot open " + file.string() + ": " + std::strerror(errno);
        return;
    }
    int flags = 0;
    if (::ioctl(file_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        immutable_ = ::ioctl(file_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (immutable_) return;
    // errno comes from whichever ioctl failed.
    whyNot_ = std::string("no immutable file here (") + std::strerror(errno) + ")";
    folder_ = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat facts{};
    // 07555 clears the three write bits and keeps the rest, e.g. 0755 becomes 0555.
    if (folder_ < 0 || ::fstat(folder_, &facts) != 0 || ::fchmod(folder_, facts.st_mode & 07555) != 0) {
        whyNot_ += ", and the folder's write right cannot be taken";
        if (folder_ >= 0) ::close(folder_);
        folder_ = -1;
        return;
    }
    // The original mode, kept so release can restore it.
    folderMode_ = facts.st_mode & 07777;
    // A process that writes past the folder's rights (root) is not held by them.
    if (::faccessat(folder_, ".", W_OK, AT_EACCESS) == 0) {
        whyNot_ += ", and this process writes even in a folder without write right";
        ::fchmod(folder_, folderMode_);
        ::close(folder_);
        folder_ = -1;
        return;
    }
    whyNot_.clear();
}

Undeletable::~Undeletable() {
    release();
    if (file_ >= 0) ::close(file_);
}

void Undeletable::release() {
    if (immutable_) {
        int flags = 0;
        if (::ioctl(file_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(file_, FS_IOC_SETFLAGS, &flags);
        }
        immutable_ = false;
    }
    if (folder_ >= 0) {
        ::fchmod(folder_, folderMode_);
        ::close(folder_);
        folder_ = -1;
    }
}

}  // namespace welmora::testing
