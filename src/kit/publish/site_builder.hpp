#pragma once
// The static site of a vault: the published notes as linked pages in one folder, with the
// listing, tag, graph and not-found pages, the search and graph data, the sitemap and the assets.
#include "kit/ai/enhance_planner.hpp"
#include "kit/pages/resources.hpp"
#include "kit/support/error.hpp"
#include "kit/support/environment.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace welmora {

class Vault;

// A file a published note refers to (an element's src) that the site left out, the reference
// staying as written: the note, the reference and why.
struct LeftOutSource {
    std::string note;    // the note's vault-relative path
    std::string source;  // the reference, its character references undone
    std::string reason;  // "hidden files and folders are not part of the vault", ...
    bool operator==(const LeftOutSource&) const = default;
};

struct SiteBuildResult {
    std::filesystem::path outputURL;  // the output folder, standardized
    std::size_t pageCount = 0;        // published notes (one page each)
    std::size_t imageCount = 0;       // distinct images copied into assets/
    // The references the pages left as written because the site may not hold what they name:
    // files outside the vault, hidden files and folders, files that are no picture or media. In
    // page order, each reference once per page.
    std::vector<LeftOutSource> leftOut;
    // What was left of the previous site when it could not be removed whole (the new site is in
    // place all the same): the hidden folder holding it and why; the next build removes it.
    std::optional<std::filesystem::path> leftover;
    std::string leftoverReason;
};

struct SiteBuildOptions {
    std::string siteName;
    bool publishAll = false;  // every readable note, whatever its frontmatter says
    std::optional<std::string> baseURL;
    std::optional<std::string> contactEmail;
    EnhancePlanHook plan;  // for notes whose "enhance" is ai; empty: they are structured only
    // The user's home folder, which a build never empties (empty: none known).
    std::filesystem::path home;
    // Where WELMORA_PROFILE is looked up: when present, each phase's time goes to standard error.
    Environment environment = processEnvironment();
    // A stop request (Ctrl-C on the command line) ends the build with SiteBuildInterrupted as
    // soon as the work in hand is done, before the output folder is touched.
    std::stop_token stop;
};

// A build that ended on a stop request; the output folder is as it was.
class SiteBuildInterrupted : public Error {
public:
    SiteBuildInterrupted() : Error("interrupted") {}
};

namespace SiteBuilder {

// Builds the site and puts it in place of what `output` held. The folder is checked first
// (SiteOutputError, nothing touched); the site is written into a staging folder beside it and
// replaces the old contents whole only once every file is written and durable, so a build that
// fails (IOError when a folder or a site-wide file cannot be written) or is stopped
// (SiteBuildInterrupted) leaves the previous site as it was. A note page that cannot be written
// is left out silently. A note, an image or a file of the bundle that cannot be read or written
// for want of descriptors or memory fails the build (IOError, isTemporary): the site never goes
// without it for such a moment while the build reports success.
SiteBuildResult build(const Vault& vault, const std::filesystem::path& output, const SiteBuildOptions& options,
                      const ResourceBundle& resources);

// One clause on what a build left out, for a status line: "left out \"<source>\" in <note>:
// <reason>", or for several "left out N files the notes refer to, such as ..."; "" for none.
std::string leftOutSummary(const std::vector<LeftOutSource>& leftOut);

// The twelve files every site copies from the resource bundle into assets/, in this order.
const std::vector<std::string>& bundleAssets();

}  // namespace SiteBuilder

}  // namespace welmora
