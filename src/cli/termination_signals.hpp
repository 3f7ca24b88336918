#pragma once
// SIGINT and SIGTERM as events for the foreground servers: while an object of this class lives,
// the two signals no longer end the process; the first one to arrive runs the handler given at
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
