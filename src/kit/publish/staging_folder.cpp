/*
 * Creates a uniquely named private folder under the system temporary folder for a deploy and
 * deletes it with everything inside. The constructor throws when it fails; removal never throws.
 */
#include "kit/publish/staging_folder.hpp"

#include "kit/support/error.hpp"
#include "kit/support/random.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace fs = std::filesystem;

namespace welmora {

StagingFolder::StagingFolder() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) throw IOError("cannot find the temporary folder: " + ec.message());
    path_ = temp / (namePrefix + UUID::random().string());
    // Passing 0700 to mkdir makes the call fail rather than reuse a folder already at the path.
    if (::mkdir(path_.c_str(), 0700) != 0) throw IOError("cannot create " + path_.string() + ": " + std::strerror(errno));
}

void StagingFolder::remove() const {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace welmora
