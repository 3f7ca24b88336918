/*
 * Makes a unique temporary folder for a run, removes it and its contents on destruction, and
 * writes or reads whole files as raw bytes.
 */
#include "support/scratch_folder.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace welmora::fuzz {

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "welmora-fuzz-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, so `pattern` then names the folder it
    // made.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    // Links in the temporary path are resolved, so paths built from it match resolved paths.
    path_ = std::filesystem::canonical(pattern);
}

ScratchFolder::~ScratchFolder() {
    // The error code keeps removal failures from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void ScratchFolder::write(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::create_directories(file.parent_path());
    // Truncating keeps shorter content from leaving old bytes behind.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string ScratchFolder::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace welmora::fuzz
