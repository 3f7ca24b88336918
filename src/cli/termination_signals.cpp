#include "cli/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

namespace welmora::WelmoraCLI {

namespace {

// The write end of the pipe the handler writes to; one instance at a time (the process runs at
// most one foreground server).
std::atomic<int> signalPipe{-1};
std::atomic<bool> signalled{false};
// Every signal that would end the command: Ctrl-C, a termination request, a closed terminal or
// dropped session (SIGHUP) and Ctrl-\ (SIGQUIT). Each must let the command end its children and
// remove what it wrote, so none ends it unannounced.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous[std::size(kSignals)]{};

extern "C" void onTerminationSignal(int) {
    const int saved = errno;
    signalled.store(true);
    int fd = signalPipe.load();
    if (fd >= 0) {
        const char byte = 's';
        [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal) {
    signalled.store(false);
    int pipeEnds[2] = {-1, -1};
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    readEnd_.reset(pipeEnds[0]);
    writeEnd_.reset(pipeEnds[1]);
    signalPipe.store(writeEnd_.get());
    struct sigaction action{};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous[i]);
    const int readEnd = readEnd_.get();
    waiter_ = std::jthread([readEnd, onSignal = std::move(onSignal)] {
        char byte = 0;
        for (;;) {
            ssize_t n = ::read(readEnd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        // A byte from the handler is a signal; 'q' (or the pipe's end) is our own shutdown.
        if (byte == 's' && onSignal) onSignal();
    });
}

TerminationSignals::~TerminationSignals() {
    if (!writeEnd_) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    signalPipe.store(-1);
    const char quit = 'q';
    [[maybe_unused]] ssize_t written = ::write(writeEnd_.get(), &quit, 1);
    if (waiter_.joinable()) waiter_.join();
}

bool TerminationSignals::received() const { return signalled.load(); }

}  // namespace welmora::WelmoraCLI
