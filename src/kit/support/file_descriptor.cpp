/*
 * Implements the owning handle's moves and closes, keeping fd_ either a held descriptor or -1.
 */
#include "kit/support/file_descriptor.hpp"

#include <unistd.h>

namespace welmora {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int FileDescriptor::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset(int fd) noexcept {
    if (fd == fd_ && fd >= 0) return;  // already held: closing it would leave a closed number
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
}

int FileDescriptor::close() noexcept {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    // Cleared whatever close returned, so the destructor never closes this number again.
    fd_ = -1;
    return result;
}

}  // namespace welmora
