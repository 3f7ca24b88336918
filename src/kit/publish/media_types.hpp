#pragma once
// The pictures, videos and sounds a published page or a slide deck may carry, by file name. The
// site copies, and a deck inlines, only files of these types: a page's src value that names any
// other file of the vault (a key, a configuration file, a note) is left as written.
#include <optional>
#include <string_view>

namespace welmora::MediaTypes {

// The media type of a file by the extension of its name, in any case ("Photo.JPG" gives
// "image/jpeg"); nothing for a name without one of the known extensions.
std::optional<std::string_view> of(std::string_view fileName);

}  // namespace welmora::MediaTypes
