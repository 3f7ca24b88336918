#pragma once
// Export of a note as a Word document or an ePub through pandoc.
//
// pandoc reads nothing the note names by itself. It runs twice, both times in its sandbox
// (--sandbox: its readers and writers touch no file and no network address but those given to
// it) and in a private working folder of its own: first it reads the note into its document
// tree, whose pictures then go through the site's gate (takePictures: only pictures of the vault,
// read from the note's folder, copied into that folder); then it writes the document from that
// tree, allowed to read the one folder holding those copies and the data files of pandoc's own
// that its writer needs.
//
// The Markdown reaches pandoc as a temporary file that is created exclusively, readable by its
// owner only (a note may be private, and the temporary folder is shared); it and the working
// folder are removed whatever the outcome.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::DocumentExport {

// Where a note lies: the vault's folder and the note's folder below it ("/"-separated, "" at the
// root).
struct NotePlace {
    std::filesystem::path vaultRoot;
    std::string noteFolder;
};

// A picture a note names that its document goes without, and why.
struct LeftOutPicture {
    std::string source;  // as the note wrote it
    std::string reason;  // "it lies outside the vault", "pictures on the web are not downloaded", ...
    bool operator==(const LeftOutPicture&) const = default;
};

// Why a picture is left out, beside the refusals of SiteBuilder::describe.
inline constexpr std::string_view notAPicture = "it is not a picture file";
inline constexpr std::string_view onTheWeb = "pictures on the web are not downloaded";
inline constexpr std::string_view noStyleSheets = "an ePub takes no style sheet from a note";

// What a status line says of the pictures left out: "left out "x.png": <reason>", or "left out 3
// pictures the note names, such as "x.png": <reason>"; "" for none.
std::string leftOutSummary(const std::vector<LeftOutPicture>& leftOut);

// What an export reaches the outside world through. Empty members take the real ones.
struct Services {
    // Finds the pandoc executable; nothing when there is none. Default: WebIngest::pandocPath.
    std::function<std::optional<std::string>()> findPandoc{};
    // Where the temporary input file and working folder go. Default: the system's temporary folder
    // ($TMPDIR, else /tmp).
    std::optional<std::filesystem::path> temporaryFolder{};
};

// The temporary input file is named this, a new random UUID and ".md"; the working folder beside
// it has the same name without ".md".
inline constexpr std::string_view temporaryPrefix = "welmora-export-";

// Whether pandoc can be found now; it is looked for on every call.
bool pandocAvailable(const Services& services = {});

// Converts `markdown` (a whole note, frontmatter included, as pandoc reads it) of the note at
// `place` (nothing: a note outside any vault, which has no pictures) to `format` ("docx", "epub":
// pandoc's output format names) and writes it to `destination`. Blocks until pandoc has ended.
// Gives the pictures the note names that the document goes without (takePictures).
// Throws WebIngestError::pandocNotFound when there is no pandoc (nothing is written), IOError
// when the temporary file or folder cannot be written or a picture cannot be copied, ProcessError
// when pandoc cannot be started, and WebIngestError::convertFailed with pandoc's error output when
// it ends with another status than 0. The destination is left as pandoc left it.
std::vector<LeftOutPicture> viaPandoc(std::string_view markdown, const std::filesystem::path& destination,
                                      std::string_view format, const std::optional<NotePlace>& place,
                                      const Services& services = {});

// Where pandoc looks for its data files inside its sandbox ("data/" and the file's name, below
// the folder it may read), and the files its writers for Word and ePub need. A pandoc that keeps
// them in files rather than in its program cannot write either format in its sandbox without
// them; they are taken from the folder its package installs them in, else asked of pandoc.
inline constexpr std::string_view dataFolder = "data";
const std::vector<std::string>& dataFilesFor(std::string_view format);

}  // namespace welmora::DocumentExport
