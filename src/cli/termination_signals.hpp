#pragma once
// The signals that end a command (SIGINT, SIGTERM, SIGHUP, SIGQUIT) as events for the commands
// that run until stopped or must clean up when stopped: while an object of this class lives,
// these signals no longer end the process; the first one to arrive runs the handler given at
// construction, on a thread of this object (never inside the signal handler itself).
#include "kit/support/file_descriptor.hpp"

#include <functional>
#include <thread>

namespace welmora::WelmoraCLI {

class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void()> onSignal);
    ~TerminationSignals();  // restores the previous dispositions; joins its thread
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Whether a signal has arrived.
    bool received() const;

private:
    // The pipe through which the handler wakes the waiter; the waiter goes before its ends close.
    FileDescriptor readEnd_;
    FileDescriptor writeEnd_;
    std::jthread waiter_;
};

}  // namespace welmora::WelmoraCLI
