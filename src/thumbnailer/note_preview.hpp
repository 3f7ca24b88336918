#pragma once
// What a note's thumbnail shows: its title and the opening lines of its body as plain text.
// Built from the note's first bytes only, so a note of any size or shape costs the same.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::NotePreview {

// A thumbnail looks at no more than this much of a note.
inline constexpr std::size_t kReadLimit = 256 * 1024;
// The body is read from this many of its opening lines, each cut to kLineBytes. The preview
// shows fewer lines than that, and the bound keeps the Markdown parser's worst cases (some of
// its inline rules are quadratic) to a few milliseconds.
inline constexpr std::size_t kBodyLines = 100;
inline constexpr std::size_t kLineBytes = 200;
// At most this many body lines, each of at most kShownBytes, reach the preview.
inline constexpr std::size_t kShownLines = 40;
inline constexpr std::size_t kShownBytes = 400;

struct Preview {
    std::string title;               // one line, never empty
    std::vector<std::string> lines;  // the body's first lines, without Markdown marks

    friend bool operator==(const Preview&, const Preview&) = default;
};

// The first `limit` bytes of the file at `path` (fewer when it is shorter). Throws IOError when
// it cannot be read, and at once for anything that is not a regular file (a named pipe, a
// socket, a device), which is no note to draw.
std::string readPrefix(const std::filesystem::path& path, std::size_t limit = kReadLimit);

// The bytes as well-formed UTF-8 with LF line ends: malformed sequences become U+FFFD, CRLF
// and a lone CR become LF, and control characters other than tab and LF become U+FFFD (a
// binary file previews as replacement characters). With `truncated`, an incomplete sequence at
// the very end is dropped: it is where the read stopped, not a fault of the file.
std::string cleanText(std::string_view bytes, bool truncated = false);

// The preview of a note's text (already cleaned). The title is the frontmatter's "title",
// else the plain text of the first heading among the body's opening lines, else `fileName`
// without its extension. A heading used as the title is not repeated in the lines.
Preview make(std::string_view text, std::string_view fileName);

}  // namespace welmora::NotePreview
