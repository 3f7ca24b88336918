#pragma once
// The one error hierarchy of Welmora: what() is the text a user sees.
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
    using Error::Error;
};

}  // namespace welmora
