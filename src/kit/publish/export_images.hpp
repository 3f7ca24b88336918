#pragma once
// The pictures of an exported page carried inside it. An exported HTML file is read wherever it
// is saved, far from the note's folder, and the PDF's page is laid out by a web view that may not
// read the vault's files: each picture of the vault the page shows goes into the page itself, as a
// data: address.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace welmora::DocumentExport {

// The media type of a picture's file, by its extension (any case): PNG, JPEG, GIF, WebP, SVG, BMP,
// AVIF and icons. Nothing for any other file.
std::optional<std::string> imageMediaType(std::string_view fileName);

// `html` (a rendered note) with the address of every <img> element that names a picture of the
// vault at `root` replaced by a data: address holding the file. An address is read from the
// note's folder `noteFolder` ("/"-separated, below the root; "" for the root) as written, then
// percent-decoded, without its query and fragment, as the reader reads it. Addresses with a
// scheme or a host, absolute paths, paths that lead out of the vault (also through links), hidden
// files and folders (no part of the vault, as written or where links lead), and what is no
// picture or no regular file, or is not there, stay as written.
// Throws IOError when a picture is there but cannot be read for a passing reason (too many open
// files, no memory, an input/output error): the export would otherwise go out without it.
// `open` opens a picture's file for reading (a descriptor, or -1 with errno set); empty, the file
// is opened as files::openRegularFile does.
using OpenPicture = std::function<int(const std::filesystem::path&)>;
std::string embedImages(std::string_view html, const std::filesystem::path& root, const std::string& noteFolder,
                        const OpenPicture& open = {});

}  // namespace welmora::DocumentExport
