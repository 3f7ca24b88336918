#pragma once
// What a Word document or an ePub (both zip archives) holds, unpacked by Debian's unzip: every
// file's path inside the archive and its bytes.
#include "kit/support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace welmora::testing {

inline std::map<std::string, std::string> zipContents(const std::filesystem::path& archive) {
    TempDir unpacked;
    const process::Result result = process::run("/usr/bin/unzip", {"-q", "-o", archive.string(), "-d", unpacked.path().string()});
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(unpacked.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[std::filesystem::relative(entry.path(), unpacked.path()).generic_string()] = bytes.str();
    }
    return files;
}

// The bytes of the files below `folder` ("word/media/", "EPUB/media/") of an unpacked archive,
// in the order of their names.
inline std::vector<std::string> filesBelow(const std::map<std::string, std::string>& files, const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& [name, bytes] : files) {
        if (name.starts_with(folder)) found.push_back(bytes);
    }
    return found;
}

}  // namespace welmora::testing
