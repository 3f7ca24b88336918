#pragma once
// The output folder of a site build. A build replaces the folder's whole contents, so before
// anything is deleted the folder is checked: never the file-system root, a home folder, the
// vault or a folder holding it, nor a folder with files in it that is not an earlier site build.
#include "kit/support/error.hpp"

#include <filesystem>

namespace welmora {

// The output folder may not be used; what() says which folder and why.
class SiteOutputError : public Error {
public:
    using Error::Error;
};

namespace SiteBuilder {

// Whether `folder` holds what every finished site build writes (404.html, search.json,
// graph.json, graph.html and the assets folder).
bool looksLikeSiteBuild(const std::filesystem::path& folder);

// Checks `output` as above (throws SiteOutputError, deleting nothing), then removes it with
// everything in it and creates it anew with its "assets" folder. `home` is the user's home folder
// (empty: none known). Throws IOError when the folders cannot be made.
void prepareOutputFolder(const std::filesystem::path& output, const std::filesystem::path& vaultRoot,
                         const std::filesystem::path& home);

}  // namespace SiteBuilder

}  // namespace welmora
