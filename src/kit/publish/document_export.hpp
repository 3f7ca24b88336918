#pragma once
// Export of a note as a Word document or an ePub through pandoc. The Markdown reaches pandoc as
// a temporary file that is created exclusively, readable by its owner only (a note may be
// private, and the temporary folder is shared), and removed whatever the outcome.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace welmora::DocumentExport {

// What an export reaches the outside world through. Empty members take the real ones.
struct Services {
    // Finds the pandoc executable; nothing when there is none. Default: WebIngest::pandocPath.
    std::function<std::optional<std::string>()> findPandoc{};
    // Where the temporary input file goes. Default: the system's temporary folder ($TMPDIR, else /tmp).
    std::optional<std::filesystem::path> temporaryFolder{};
};

// The temporary input file is named this, a new random UUID and ".md".
inline constexpr std::string_view temporaryPrefix = "welmora-export-";

// Whether pandoc can be found now; it is looked for on every call.
bool pandocAvailable(const Services& services = {});

// Converts `markdown` (a whole note, frontmatter included, passed on unchanged) to `format`
// ("docx", "epub": pandoc's output format names) and writes it to `destination`. Blocks until
// pandoc has ended. Throws WebIngestError::pandocNotFound when there is no pandoc (nothing is
// written), IOError when the temporary file cannot be written, ProcessError when pandoc cannot
// be started, and WebIngestError::convertFailed with pandoc's error output when it ends with
// another status than 0. The destination is left as pandoc left it.
void viaPandoc(std::string_view markdown, const std::filesystem::path& destination, std::string_view format,
               const Services& services = {});

}  // namespace welmora::DocumentExport
