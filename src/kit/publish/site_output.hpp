#pragma once
// The output folder of a site build. A build replaces the folder's contents, so before anything
// is written the folder is checked: never the file-system root, a home folder, the vault or a
// folder holding it, nor a folder with files in it that is not an earlier site build.
//
// What a build did not write stays: every hidden entry at the top of the output folder (".git",
// ".github", ".gitignore", ".nojekyll", ".well-known", ...) and a "CNAME" file, which those who
// publish the folder by hand keep there, are carried over into the new site whole (isKeptEntry).
// A build never writes a hidden name, so none of them can be a stale page. A folder holding
// nothing else counts as empty; everything else in it is replaced.
//
// A build never writes into the output folder itself. It writes every file of the new site into
// a staging folder of its own beside it, on the same file system, with plain writes; once the
// site is complete the staging folder is made durable in one step and takes the output folder's
// place by a rename, and the previous site is removed afterwards. Until then the previous site
// stays as it was, so a reader of the folder sees either the old site or the new one, and a
// build that fails or is stopped leaves the old one untouched and removes its staging folder.
#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether an entry at the top of an output folder (`name`, a file name) is one a build keeps as
// it is: "CNAME", and every hidden name but those of a build's own working folders.
bool isKeptEntry(std::string_view name);

// Checks `output` as above and throws SiteOutputError when it may not be replaced, touching
// nothing. A folder where a build was killed while it put its site in place entry by entry
// (below) holds parts of two sites and is taken: the next build settles it. Returns the folder a build replaces: `output` made absolute, with its links resolved
// (a link to a folder stays and the folder it leads to is replaced). `home` is the user's home
// folder (empty: none known).
std::filesystem::path checkOutputFolder(const std::filesystem::path& output, const std::filesystem::path& vaultRoot,
                                        const std::filesystem::path& home);

// One build's staging folder for an output folder that checkOutputFolder accepted.
//
// It lies beside the output folder and is hidden (".<name>.welmora-staging-<random>"), so a
// vault that holds its site sees no notes in it. Where nothing can be created beside the output
// folder (a folder the user may not write, or an output folder that is a mount point of its
// own), it lies inside the output folder instead, and the new site's entries replace the old
// ones one rename at a time. A staging folder left by a build that was killed, or a previous
// site that could not be removed whole, is removed by the next build of the same output folder
// as far as it can be; one in use by a running build is left alone (each build holds a lock on
// its own). A build killed while it replaced the entries one by one is settled by the next one
// first, so that the folder holds one whole site again: the previous one when the new site's
// entries had not begun to take their places, else the new one. The kept entries travel with the site: into the staging folder just before it takes
// the output folder's place (and back should that fail); a build that ends or is killed in
// between leaves them to go back where they were, by itself or by the next build, and a folder
// holding a kept entry that cannot go back is never removed.
class SiteStaging {
public:
    // Checks the output folder (SiteOutputError), creates the folders above it that are missing,
    // removes stale staging folders and creates this build's, with an empty "assets" folder.
    // Throws IOError when a folder cannot be made.
    SiteStaging(const std::filesystem::path& output, const std::filesystem::path& vaultRoot,
                const std::filesystem::path& home);
    // Removes the staging folder unless the site was committed.
    ~SiteStaging();
    SiteStaging(const SiteStaging&) = delete;
    SiteStaging& operator=(const SiteStaging&) = delete;

    // The folder the site replaces, links resolved (checkOutputFolder).
    const std::filesystem::path& output() const { return output_; }
    // Where the build writes the site.
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path assets() const { return folder_ / "assets"; }

    // Writes one file of the site below the staging folder (`relative`: a file name, or
    // "assets/" and a file name) with plain writes: commit makes it durable. Throws IOError,
    // isTemporary when it failed for want of descriptors or memory.
    void write(std::string_view relative, std::string_view content) const;

    // Makes every file of the staging folder durable, puts it in the output folder's place with
    // the output folder's kept entries, and removes the previous site. Throws IOError when the site cannot be made durable or put in
    // place; the previous site then stays. A previous site that cannot be removed whole (a file
    // in it that may not be removed) does not fail the build: what is left of it stays in a
    // hidden folder, which leftover() names.
    void commit();

    // What could not be removed of a previous site (by commit()) or of an earlier build's
    // leftovers (when the staging folder was made): the first such folder and why.
    struct Leftover {
        std::filesystem::path folder;
        std::string reason;
    };
    const std::optional<Leftover>& leftover() const { return leftover_; }

private:
    void replaceEntries();
    void removePrevious(const std::filesystem::path& previous);

    std::filesystem::path output_;  // the folder replaced, links resolved
    std::filesystem::path folder_;  // the staging folder
    bool inside_ = false;           // the staging folder lies inside the output folder
    FileDescriptor lock_;           // the staging folder, open and locked while the build runs
    bool committed_ = false;
    std::optional<Leftover> leftover_;
};

}  // namespace SiteBuilder

}  // namespace welmora
