#pragma once
// Fitting a note's rendered HTML to the static site: Markdown links to published notes point at
// their pages, local images are copied into the site's assets folder and referenced there, and
// tag chips open the tag pages. Every rewrite is one pattern over the HTML text, taking only the
// matches that are attributes of elements (not text or code that reads like one) and replacing
// them from the last to the first so earlier positions stay valid. None of these throws.
#include "kit/publish/site_paths.hpp"
#include "kit/vault/note.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace welmora::SiteBuilder {

// Lowercased file name (last path component) -> the first file or folder of that name met by
// the walk below the vault root.
using FileIndex = std::unordered_map<std::string, std::filesystem::path>;

// Walks everything below `root` once, hidden files and folders skipped, symbolic links to
// folders not entered. An unreadable folder leaves its contents out; a walk that fails for want
// of descriptors or memory throws IOError (isTemporary), as the images below it would be left
// out of the site for no fault of theirs. `exclude`, a
// folder below `root` as the walk names it (the site's own output folder when it lies in the
// vault), is left out with everything in it: the site is no source of the vault's images.
FileIndex buildFileIndex(const std::filesystem::path& root, const std::filesystem::path& exclude = {});

// Whether positions of an HTML text, asked in increasing order, lie inside an element's tag:
// text and attribute values show "<" and ">" escaped, so the last of the two before a position
// tells. Each character is looked at once, however many positions are asked.
class TagScanner {
public:
    explicit TagScanner(std::string_view html) : html_(html) {}
    bool insideTag(std::size_t position);

private:
    std::string_view html_;
    std::size_t scanned_ = 0;
    bool inside_ = false;
};

// Whether an address points away from the vault: "#", "//" and "data:" prefixes, and URLs
// whose scheme is http, https, mailto, tel or ftp. Any other scheme ("javascript:") is local.
bool isRemote(std::string_view address);

// A "/"-separated relative path with empty pieces and "." dropped and ".." taking back the
// previous piece (ignored at the start): "a/./b/../c" -> "a/c", "../../x" -> "x", "/" -> "".
std::string normalizePath(std::string_view path);

// Undoes the five escapes of the HTML writers, "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;", in
// one pass: what one undoing gives is not read again ("&amp;lt;" gives "&lt;"). No other entity
// is decoded.
std::string htmlUnescape(std::string_view text);

struct LinkRewrite {
    std::string html;
    std::vector<std::string> targets;  // published notes linked to, last link first, duplicates kept
};

// Points every href="….md" (optionally with "#fragment" or "?query") that leads, from the note's
// folder, to a published note at that note's page; the fragment is kept, a query is dropped.
// The address's character references are undone first ("Q&amp;A.md" names "Q&A.md"), then the
// path is read as written, then percent-decoded ("My%20Note.md" names "My Note.md").
// Links to notes that are not published, other extensions and remote addresses stay.
LinkRewrite rewriteLocalLinks(std::string_view html, const Note& note, const PageNames& pages);

// Why a src value that names a file is left as written.
enum class Refusal {
    outside,   // it leads out of the vault: an absolute path, ".." past the root, a link leading out
    hidden,    // a hidden file or folder on its way (as written or where links lead): no part of the vault
    notMedia,  // the file is no picture, video or sound (MediaTypes)
};
// What a command says of a refusal: "it lies outside the vault", "hidden files and folders are
// not part of the vault", "it is not a picture, video or sound file".
std::string_view describe(Refusal refusal);

// What a src value names: a file to copy or inline, a refusal, or neither (it names nothing
// there, or something that is no regular file, and stays as written).
struct SourceLookup {
    std::optional<std::filesystem::path> file;  // the file's real path
    std::optional<Refusal> refused;
};

// The file of the vault that a src value refers to from the note folder `noteFolder` (relative
// to `root`; nothing: a note outside the vault, which refers to no file): the value's character
// references undone ("John&#39;s photo.png"), then read from the note's folder and else looked up
// by its lowercased file name in `fileIndex`, as written and else percent-decoded. Only a
// regular file the vault holds (no hidden component on its way, as written or where links
// lead) of a known picture or media type is given; absolute values and values that lead out of
// the vault (also through symbolic links) are refused as outside, the others as hidden or not
// media. Throws IOError (isTemporary) when a step fails for want of descriptors or memory.
SourceLookup imageSource(std::string_view value, const std::optional<std::string>& noteFolder,
                         const std::filesystem::path& root, const FileIndex& fileIndex);

// A src value a page or deck left as written because it was refused.
struct RefusedSource {
    std::string value;  // the src value, its character references undone
    Refusal reason;
};

struct ImageRewrite {
    std::string html;
    std::set<std::string> copied;  // asset names this call placed (or tried to place) under assets/
    std::vector<RefusedSource> refused;  // each refused value once, in the order of the HTML
};

// Copies every local file a src="…" attribute refers to into `assetsDir` and points the
// attribute at "assets/<name>", the name being the file's vault-relative path with "/" turned
// into "_". A reference is first read relative to the note's folder, then looked up by its
// lowercased file name in `fileIndex`; both with the value's character references undone, as
// written, then percent-decoded. Only pictures and media the vault holds are copied
// (imageSource): absolute paths, paths that climb out of the vault (also through symbolic
// links), hidden files and folders and other kinds of file stay as written, and are reported in
// `refused`; folders and what is not there stay as written too. A copy never replaces an existing file; a failed copy is
// ignored and the page still refers to the asset, unless it failed for want of descriptors or
// memory: that throws IOError (isTemporary). Names in `alreadyCopied` are not copied again.
ImageRewrite rewriteImages(std::string_view html, const std::filesystem::path& noteURL,
                           const std::filesystem::path& root, const std::filesystem::path& assetsDir,
                           const FileIndex& fileIndex, const std::set<std::string>& alreadyCopied);

// The images of one site build, shared by the pages written in parallel: rewrites as
// rewriteImages does, but each src value is looked up once per note folder and each asset is
// copied once for the whole site, where the pages would otherwise repeat the same look-ups and
// copy attempts for an image they have in common.
//
// Asset names follow the rule of the site's pages (distinctNames): a file's natural name is its
// vault-relative path with "/" turned into "_"; the names the site writes itself (`reserved`,
// its icons and scripts) and a name an earlier file has ("media/x.png" and "media_x.png") give
// the later file a numbered name ("media_x-2.png"). A build names every page's files first
// (sources, then nameAssets, in page order), so the same vault always gives the same names; a
// file not named beforehand is named when a page first refers to it.
class SiteImages {
public:
    SiteImages(std::filesystem::path root, std::filesystem::path assetsDir, const FileIndex& fileIndex,
               std::set<std::string> reserved = {});
    SiteImages(const SiteImages&) = delete;
    SiteImages& operator=(const SiteImages&) = delete;

    // The files of the vault the page's src values refer to (their real paths), in the order of
    // the HTML, repeats kept.
    std::vector<std::filesystem::path> sources(std::string_view html, const std::filesystem::path& noteURL);
    // Gives the files their asset names, the first file in `sources` order first.
    void nameAssets(const std::vector<std::filesystem::path>& sources);

    // The page's HTML with its images rewritten, the asset names it refers to and the values it
    // refused.
    ImageRewrite rewrite(std::string_view html, const std::filesystem::path& noteURL);

private:
    // The file `value` refers to from `noteFolder` (imageSource), looked up once.
    SourceLookup source(std::string_view value, const std::optional<std::string>& noteFolder);
    // The asset name of a file of the vault, given now when it has none yet; nothing for a file
    // that cannot have one. Called with mutex_ held.
    std::optional<std::string> nameLocked(const std::filesystem::path& source);

    std::filesystem::path root_;
    std::optional<std::filesystem::path> realRoot_;  // nothing: the vault is gone, no image is copied
    std::filesystem::path assetsDir_;
    const FileIndex& fileIndex_;
    std::mutex mutex_;
    // "<note folder>\0<src value>" -> what it names.
    std::unordered_map<std::string, SourceLookup> resolved_;
    std::unordered_map<std::string, std::string> names_;  // file -> asset name
    std::set<std::string> taken_;                          // reserved and given asset names
    std::unordered_set<std::string> copied_;               // asset names copied or tried
};

// Points every tag chip (data-tag="<tag>" href="#") at the page of its tag, as `tagPages` names
// it.
std::string rewriteTagLinks(std::string_view html, const TagPageNames& tagPages = {});

}  // namespace welmora::SiteBuilder
