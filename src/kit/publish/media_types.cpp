/*
 * Maps a file name to a media type by its extension. It takes the part after the last slash,
 * lowercases the text after that part's final dot, and searches a fixed table in order.
 */
#include "kit/publish/media_types.hpp"

#include "kit/support/text.hpp"

#include <utility>

namespace welmora::MediaTypes {

std::optional<std::string_view> of(std::string_view fileName) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        // Pictures.
        {"png", "image/png"}, {"apng", "image/apng"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
        {"gif", "image/gif"}, {"webp", "image/webp"}, {"avif", "image/avif"}, {"svg", "image/svg+xml"},
        {"bmp", "image/bmp"}, {"ico", "image/x-icon"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"},
        {"heic", "image/heic"},
        // Videos.
        {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"webm", "video/webm"}, {"ogv", "video/ogg"},
        {"mov", "video/quicktime"},
        // Sounds.
        {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"}, {"aac", "audio/aac"}, {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"}, {"opus", "audio/ogg"}, {"wav", "audio/wav"}, {"flac", "audio/flac"},
    };
    // Only the part after the last slash is examined, so a dot in a folder name does not count:
    // "a.b/file" gives nothing. A name ending in a dot gives an empty extension, which matches no
    // entry.
    const std::size_t slash = fileName.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string extension = text::asciiLower(name.substr(dot + 1));
    for (const auto& [known, type] : kTypes) {
        if (extension == known) return type;
    }
    return std::nullopt;
}

}  // namespace welmora::MediaTypes
