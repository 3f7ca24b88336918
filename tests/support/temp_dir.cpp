/*
 * Creates a uniquely named folder under the system temporary directory with mkdtemp and removes it
 * recursively on destruction; write and read reach files by paths relative to it.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace welmora::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "welmora-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Canonical form, so tests comparing paths are not fooled by a symlinked /tmp.
    path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner rights are added back first, since a test may have taken them and remove_all could not
    // then enter the folder; error_code keeps both steps from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}

std::string TempDir::read(std::string_view rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace welmora::testing
