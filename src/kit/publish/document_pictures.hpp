#pragma once
// The pictures of a Word or ePub document, taken through the gate of the site and the HTML and
// PDF exports before pandoc sees them. pandoc reads the note as a document tree (its JSON form);
// every picture that tree names (images anywhere, also in the metadata; for an ePub also the media
// elements of raw HTML, the cover image and style sheets) is looked up here, read from the note's
// folder: only a picture file the vault holds (SiteBuilder::imageSource, imageMediaType) is copied
// into a private folder and the tree pointed at the copy; a data: address holding a picture is
// written there too. Everything else leaves the tree and is named in what is left out: an image
// becomes its description, a raw HTML element loses the address, a metadata entry goes. pandoc
// then runs in its sandbox with that folder as the only one it may read, so nothing else a note
// names can end up in the document, nor be fetched from the network.
#include "kit/publish/document_export.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace welmora::DocumentExport {

// Whether pandoc's writer `format` ("epub", "epub3+raw_html", ...) makes an ePub.
bool isEPUB(std::string_view format);

// Takes the pictures of `document` (pandoc's JSON document of the note at `place`; nothing: a
// note outside any vault, which has no pictures) as described above, for pandoc's writer
// `format` ("docx", "epub", ...). Copies go into `folder`, named "<n>.<extension>", and the tree
// names them as `reference` followed by "/" and that name (the path pandoc reads them by).
// Gives what was left out, each source once, in the order of the document. Throws IOError when
// a picture that passed cannot be read or copied (isTemporary for want of descriptors or
// memory): the document would otherwise go out without it.
std::vector<LeftOutPicture> takePictures(nlohmann::json& document, const std::optional<NotePlace>& place,
                                         std::string_view format, const std::filesystem::path& folder,
                                         std::string_view reference);

}  // namespace welmora::DocumentExport
