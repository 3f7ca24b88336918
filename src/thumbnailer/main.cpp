// welmora-thumbnailer -s SIZE INPUT OUTPUT: writes a PNG preview of the Markdown note INPUT to
// OUTPUT, SIZE pixels on its long side, as desktops ask of a thumbnailer. It reads INPUT and
// writes OUTPUT and nothing else: no network, no display, no settings. Exit status 0 when the
// thumbnail is written, 1 when it cannot be made (nothing is left at OUTPUT), 2 for a usage error.
#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "thumbnailer/note_preview.hpp"
#include "thumbnailer/page_drawing.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsage = "Usage: welmora-thumbnailer -s SIZE INPUT OUTPUT\n";

struct Arguments {
    int size = 0;
    std::filesystem::path input;
    std::filesystem::path output;
};

// SIZE is a decimal whole number; values beyond the drawable range are clamped when drawing.
std::optional<int> parseSize(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error == std::errc::result_out_of_range || value > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<Arguments> parseArguments(int argc, char** argv) {
    if (argc != 5 || std::string_view(argv[1]) != "-s") return std::nullopt;
    const auto size = parseSize(argv[2]);
    if (!size || *argv[3] == '\0' || *argv[4] == '\0') return std::nullopt;
    return Arguments{*size, argv[3], argv[4]};
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parseArguments(argc, argv);
    if (!arguments) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        using namespace welmora;
        const std::string bytes = NotePreview::readPrefix(arguments->input);
        const std::string text = NotePreview::cleanText(bytes, bytes.size() == NotePreview::kReadLimit);
        const NotePreview::Preview preview = NotePreview::make(text, arguments->input.filename().string());
        files::writeAtomically(arguments->output, PageDrawing::drawPNG(preview, arguments->size));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "welmora-thumbnailer: %s\n", e.what());
        return 1;
    }
}
