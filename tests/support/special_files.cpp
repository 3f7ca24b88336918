/*
 * Builds three non-regular entries in a test folder and keeps the Unix socket's descriptor open
 * for the object's life, so the socket keeps listening until destruction. The constructor records
 * each file name in names_ in creation order and throws std::runtime_error when the pipe or the
 * socket cannot be made. finish runs caller work on a detached thread, waits on a promise that
 * thread fulfils, and after a minute opens the pipe for writing to release a reader blocked on it.
 */
#include "support/special_files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace welmora::testing {

SpecialFiles::SpecialFiles(const fs::path& folder, std::string_view extension) {
    const std::string suffix(extension);
    fs::create_directories(folder);

    pipe_ = folder / ("pipe" + suffix);
    if (::mkfifo(pipe_.c_str(), 0644) != 0) throw std::runtime_error("cannot make a named pipe: " + std::string(std::strerror(errno)));
    names_.push_back(pipe_.filename().string());

    const fs::path socketPath = folder / ("socket" + suffix);
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path holds a fixed number of bytes including the terminating NUL, so a path of that
    // length or longer is refused rather than cut short.
    if (socket_ < 0 || socketPath.native().size() >= sizeof(address.sun_path)) throw std::runtime_error("cannot make a socket");
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(socket_, 1) != 0) {
        throw std::runtime_error("cannot bind a socket: " + std::string(std::strerror(errno)));
    }
    names_.push_back(socketPath.filename().string());

    // The device numbers of /dev/zero: reading never ends.
    const fs::path device = folder / ("device" + suffix);
    // Making a character device usually needs privilege; when mknod fails, a symbolic link to
    // /dev/zero is made instead.
    if (::mknod(device.c_str(), S_IFCHR | 0644, ::makedev(1, 5)) != 0) fs::create_symlink("/dev/zero", device);
    names_.push_back(device.filename().string());
}

SpecialFiles::~SpecialFiles() {
    if (socket_ >= 0) ::close(socket_);
}

bool SpecialFiles::finish(std::function<void()> work) const {
    // Shared with the thread so the promise lives on when the thread is still stuck after finish
    // has returned.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    // Detached: work stuck for good (reading endless zeros) must not hold the test up as well.
    std::thread([work = std::move(work), ended] {
        // Any exception ends the work like a return; it is swallowed here.
        try {
            work();
        } catch (...) {
        }
        ended->set_value();
    }).detach();
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    // A reader waiting for a writer is let go: it reads the end of the pipe at once.
    const int writer = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    // A shorter second wait gives a freed reader time to end; its outcome is ignored and the
    // answer is false either way.
    done.wait_for(std::chrono::seconds(10));
    return false;
}

}  // namespace welmora::testing
