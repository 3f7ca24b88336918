#pragma once
// The one error hierarchy of Welmora: what() is the text a user sees.
#include <cerrno>
#include <stdexcept>
#include <string>

namespace welmora {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A file or folder could not be read or written.
class IOError : public Error {
public:
    explicit IOError(const std::string& message, bool temporary = false) : Error(message), temporary_(temporary) {}

    // The operation failed for want of descriptors or memory, not because of the file: it says
    // nothing of whether the file is there or what it holds. Such a failure is reported as one
    // of the moment (the local API answers 503 with its text) or tried again, never read as
    // "not there", "invalid" or "changed". Kept by copies of the error.
    bool isTemporary() const { return temporary_; }

private:
    bool temporary_;
};

// An IOError that is temporary (IOError::isTemporary).
class TemporaryFailure : public IOError {
public:
    explicit TemporaryFailure(const std::string& message) : IOError(message, true) {}

    // Whether an errno value is such a failure: the process's or the system's descriptors are
    // used up, or memory (kernel buffers included) ran short.
    static bool is(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS; }
};

}  // namespace welmora
