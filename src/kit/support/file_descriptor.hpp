#pragma once
// FileDescriptor: sole ownership of one open file descriptor, closed when the holder goes (or
// is given another). Moving hands the descriptor on; copying is not possible, so a descriptor
// is closed exactly once.
namespace welmora {

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes ownership of `fd`; a negative value holds nothing.
    explicit FileDescriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it; the holder then holds nothing.
    int release() noexcept;
    // Closes what is held and takes `fd` instead (nothing when negative).
    void reset(int fd = -1) noexcept;
    // Closes what is held and reports how that went: close(2)'s result, 0 when nothing was held.
    // For descriptors written to, where a failed close can mean lost data.
    int close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace welmora
