#include "kit/publish/site_output.hpp"

#include "kit/support/files.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace welmora::SiteBuilder {

namespace {

// The folder with every link that exists resolved and "." and ".." steps applied.
fs::path resolved(const fs::path& folder) {
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    if (ec) absolute = folder;
    fs::path real = fs::weakly_canonical(absolute, ec);
    return (ec ? absolute : real).lexically_normal();
}

bool isEmptyFolder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_empty(folder, ec) && !ec;
}

}  // namespace

bool looksLikeSiteBuild(const fs::path& folder) {
    std::error_code ec;
    for (const char* file : {"404.html", "search.json", "graph.json", "graph.html"}) {
        if (!fs::is_regular_file(folder / file, ec)) return false;
    }
    return fs::is_directory(folder / "assets", ec);
}

void prepareOutputFolder(const fs::path& output, const fs::path& vaultRoot, const fs::path& home) {
    const fs::path target = resolved(output);
    const fs::path vault = resolved(vaultRoot);
    const std::string shown = output.string();
    if (target == target.root_path()) throw SiteOutputError("cannot publish to " + shown + ": it is the root of the file system");
    if (!home.empty() && target == resolved(home)) throw SiteOutputError("cannot publish to " + shown + ": it is your home folder");
    if (files::isWithin(vault, target)) {
        throw SiteOutputError("cannot publish to " + shown + ": it is the vault folder or holds it");
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(output, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(fs::status(output, ec))) throw SiteOutputError("cannot publish to " + shown + ": it is not a folder");
        if (!isEmptyFolder(output) && !looksLikeSiteBuild(output)) {
            throw SiteOutputError("cannot publish to " + shown + ": it holds files that are not an earlier site build");
        }
    }
    // Removing a folder that is not there is no failure; a removal that fails half way shows
    // when the folders are made.
    fs::remove_all(target, ec);
    fs::create_directories(target / "assets", ec);
    if (ec) throw IOError("cannot create " + (target / "assets").string() + ": " + ec.message());
}

}  // namespace welmora::SiteBuilder
