/*
 * Gives a test its own small file system: tmpfs mounts directly, while coarseExt4 makes an image
 * file, formats it with mkfs.ext4 and mounts it through a loop device, both after
 * ownMountNamespace has moved the process into a private mount namespace. Each factory returns a
 * ScratchMount whatever happens; mounted_ says whether the mount exists and whyNot_ holds the
 * reason of the first step that failed. The destructor unmounts and deletes the image, and the
 * move constructor clears the source so only one object does that. fill and makeRoom create and
 * remove one filler file to switch the disk between full and not.
 */
#include "support/scratch_mount.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace welmora::testing {

namespace {

// Puts this process (the calling thread and what it starts from now on) into a mount namespace
// of its own, its mounts private; "" or why it cannot.
std::string ownMountNamespace() {
    // The function-local static runs the lambda once per process; later calls return the same
    // text, so a failure is reported again without a retry and a success is not repeated.
    static const std::string why = [] {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + std::strerror(errno);
        // Made private recursively from /, so mounts made here do not propagate back to the parent
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mounts cannot be made private: ") + std::strerror(errno);
        return std::string();
    }();
    return why;
}

// Runs a program quietly; its exit status, or -1 when it could not run.
int run(const std::vector<std::string>& args) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The child's standard streams go to /dev/null so mkfs and mount print nothing into the
        // test's output.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // Retries the wait when a signal interrupts it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gives -1; one that could not be executed exits 127 from the
    // child.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ScratchMount ScratchMount::tmpfs(const fs::path& folder, std::size_t bytes) {
    ScratchMount made;
    made.folder_ = folder;
    fs::create_directories(folder);
    made.whyNot_ = ownMountNamespace();
    if (!made.whyNot_.empty()) return made;
    // For example 262144 bytes gives "size=262144,mode=0755".
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("welmora-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        made.whyNot_ = std::string("tmpfs cannot be mounted: ") + std::strerror(errno);
        return made;
    }
    made.mounted_ = true;
    return made;
}

ScratchMount ScratchMount::coarseExt4(const fs::path& folder, std::size_t bytes) {
    ScratchMount made;
    made.folder_ = folder;
    // The image sits beside the folder, e.g. folder "disk" gets "disk.img" in the same parent, not
    // inside the file system it backs.
    made.image_ = folder.parent_path() / (folder.filename().string() + ".img");
    fs::create_directories(folder);
    made.whyNot_ = ownMountNamespace();
    if (!made.whyNot_.empty()) return made;
    {
        const int fd = ::open(made.image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // ftruncate gives the new file its full size in one step, without writing any data.
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            made.whyNot_ = std::string("no image file: ") + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return made;
        }
        ::close(fd);
    }
    // -F formats a regular file without asking, -q keeps it quiet, -I 128 sets the inode size.
    if (run({"mkfs.ext4", "-q", "-F", "-I", "128", made.image_.string()}) != 0) {
        made.whyNot_ = "mkfs.ext4 -I 128 failed";
        return made;
    }
    if (run({"mount", "-o", "loop", made.image_.string(), folder.string()}) != 0) {
        made.whyNot_ = "the image cannot be mounted through a loop device";
        return made;
    }
    ::chmod(folder.c_str(), 0755);
    made.mounted_ = true;
    return made;
}

ScratchMount::ScratchMount(ScratchMount&& other) noexcept
    : folder_(std::move(other.folder_)), image_(std::move(other.image_)), mounted_(other.mounted_), whyNot_(std::move(other.whyNot_)) {
    // The moved-from object then neither unmounts nor deletes the image when it is destroyed.
    other.mounted_ = false;
    other.image_.clear();
}

ScratchMount::~ScratchMount() {
    // A plain unmount first; if the folder is still in use a lazy MNT_DETACH removes it from the
    // namespace.
    if (mounted_) {
        // The loop device goes with its last mount.
        if (::umount2(folder_.c_str(), 0) != 0) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    if (!image_.empty()) {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of a destructor.
        fs::remove(image_, ec);
    }
}

void ScratchMount::fill() const {
    const fs::path filler = folder_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static const std::string block(64 * 1024, 'f');
    // Large writes first, then smaller ones, down to single bytes: every free block is taken.
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        // Each size is written until a write falls short or fails, then halved: 65536, 32768, and
        // so on down to 1.
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    ::fsync(fd);
    ::close(fd);
}

void ScratchMount::makeRoom() const {
    std::error_code ec;
    // Errors, including a missing filler, are ignored.
    fs::remove(folder_ / "filler", ec);
}

}  // namespace welmora::testing
