// The thumbnailer's reading of a note, which a desktop runs on any file it shows: the file's
// first bytes read with plain reads, cleaned to UTF-8 text (malformed bytes and control
// characters replaced, line ends made LF), then the frontmatter title or first heading and the
// opening lines as plain text. The input is the file's content.
//
// Properties: the cleaned text is UTF-8 without control characters but tab and LF; the title is
// one non-empty line and the lines are non-empty single lines, all UTF-8 and within their byte
// limits, no more lines than shown; cost that grows with the file's size, not faster.
#include "support/cost_budget.hpp"
#include "support/fuzz_check.hpp"
#include "support/scratch_folder.hpp"
#include "thumbnailer/note_preview.hpp"
#include "kit/support/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace welmora;
using fuzz::require;

void checkLine(std::string_view line, std::string_view what, const std::string& context) {
    require(!line.empty(), std::string(what) + " is not empty", context);
    require(text::isValidUTF8(line), std::string(what) + " is UTF-8", context);
    require(line.size() <= NotePreview::kShownBytes, std::string(what) + " is within its byte limit", context);
    for (std::size_t i = 0; i < line.size();) {
        const char32_t c = text::decodeUTF8(line, i);
        require(c >= 0x20 && !(c >= 0x7f && c < 0xa0), std::string(what) + " is one line without control characters",
                context + "\nline: " + fuzz::excerpt(line));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::ScratchFolder folder;
    static fuzz::CostBudget budget;
    const std::filesystem::path file = folder.path() / "Fuzzed Note.md";

    budget.run("reading a note for its thumbnail", std::string_view(reinterpret_cast<const char*>(data), size), [&](std::string_view bytes) {
        const std::string context = fuzz::excerpt(bytes);
        fuzz::ScratchFolder::write(file, bytes);
        const std::string read = NotePreview::readPrefix(file);
        require(read == bytes.substr(0, NotePreview::kReadLimit), "the file's first bytes are read", context);
        const std::string text = NotePreview::cleanText(read, read.size() == NotePreview::kReadLimit);
        require(text::isValidUTF8(text), "cleaned text is UTF-8", context);
        for (char c : text) {
            const auto u = static_cast<unsigned char>(c);
            require(u >= 0x20 || c == '\n' || c == '\t', "cleaned text has no control characters but tab and LF", context);
            require(u != 0x7f, "cleaned text has no DEL", context);
        }

        const NotePreview::Preview preview = NotePreview::make(text, file.filename().string());
        checkLine(preview.title, "the title", context);
        require(preview.lines.size() <= NotePreview::kShownLines, "no more lines than shown", context);
        for (const std::string& line : preview.lines) checkLine(line, "a preview line", context);
    });
    return 0;
}
