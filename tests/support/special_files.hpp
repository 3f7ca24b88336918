#pragma once
// Entries of a vault that are not regular files: a named pipe, a socket and a device-like file,
// and a guard that runs work which must not wait on them.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::testing {

class SpecialFiles {
public:
    // Makes, in `folder`, "pipe" + `extension` (a named pipe nobody writes into),
    // "socket" + `extension` (a listening Unix socket) and "device" + `extension` (a character
    // device that reads endless zeros where the process may make one, else a link to
    // /dev/zero).
    explicit SpecialFiles(const std::filesystem::path& folder, std::string_view extension = ".md");
    ~SpecialFiles();
    SpecialFiles(const SpecialFiles&) = delete;
    SpecialFiles& operator=(const SpecialFiles&) = delete;

    // Their file names, in the order above.
    const std::vector<std::string>& names() const { return names_; }

    // Runs `work` on a thread of its own and tells whether it ended within a minute. When it did
    // not, the pipe is opened for writing and closed again, which frees a reader stuck on it (a
    // reader of endless zeros stays stuck), and the answer is false. An exception that ends the
    // work counts as an end; work states its own expectations.
    bool finish(std::function<void()> work) const;

private:
    std::filesystem::path pipe_;
    std::vector<std::string> names_;
    int socket_ = -1;
};

}  // namespace welmora::testing
