#include "kit/publish/document_pictures.hpp"

#include "kit/markdown/html_escape.hpp"
#include "kit/publish/export_images.hpp"
#include "kit/publish/site_rewrite.hpp"
#include "kit/support/base64.hpp"
#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <variant>

namespace fs = std::filesystem;
using nlohmann::json;

namespace welmora::DocumentExport {

namespace {

// The extension a copy of a picture of this media type takes (pandoc reads a picture's type from
// its name).
std::optional<std::string_view> extensionOf(std::string_view mediaType) {
    static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
        {"image/png", "png"}, {"image/apng", "apng"}, {"image/jpeg", "jpg"},   {"image/gif", "gif"},
        {"image/webp", "webp"}, {"image/svg+xml", "svg"}, {"image/bmp", "bmp"}, {"image/avif", "avif"},
        {"image/x-icon", "ico"},
    };
    for (const auto& [type, extension] : kExtensions) {
        if (type == mediaType) return extension;
    }
    return std::nullopt;
}

bool isHTMLFormat(const json& format) {
    return format.is_string() && (format == "html" || format == "html4" || format == "html5");
}

// The text of a metadata value as pandoc's writers read a path from it: a string, or inlines'
// words and spaces.
std::string metadataText(const json& value) {
    const json* type = value.is_object() ? &value["t"] : nullptr;
    if (!type || !type->is_string() || !value.contains("c")) return "";
    const json& content = value["c"];
    if (*type == "MetaString" && content.is_string()) return content.get<std::string>();
    if (*type != "MetaInlines" || !content.is_array()) return "";
    std::string text;
    for (const json& inline_ : content) {
        if (!inline_.is_object() || !inline_.contains("t")) continue;
        if (inline_["t"] == "Str" && inline_.contains("c") && inline_["c"].is_string()) text += inline_["c"].get<std::string>();
        if (inline_["t"] == "Space" || inline_["t"] == "SoftBreak") text += ' ';
    }
    return text;
}

// Where a raw HTML element's address lies in the text, and what takes its place.
struct AttributeEdit {
    std::size_t begin = 0;  // the attribute's start (after the white space before it)
    std::size_t end = 0;    // just past its value
    std::optional<std::string> value;  // the new value; nothing: the attribute goes
};

// Why a picture the user may not read is left out.
constexpr std::string_view unreadable = "it may not be read";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

class Pictures {
public:
    Pictures(const std::optional<NotePlace>& place, const fs::path& folder, std::string_view reference)
        : place_(place), folder_(folder), reference_(reference) {}

    // The path pandoc reads the picture `value` names by, or nothing when it stays out (and is
    // then listed, unless it names nothing). `escaped`: the value is an HTML attribute's text,
    // its character references not yet undone.
    std::optional<std::string> take(const std::string& value, bool escaped) {
        const std::string plain = escaped ? SiteBuilder::htmlUnescape(value) : value;
        const Outcome outcome = look(plain, escaped ? value : HTML::escapeAttribute(value));
        if (auto* path = std::get_if<std::string>(&outcome)) return *path;
        if (auto* reason = std::get_if<std::string_view>(&outcome)) leaveOut(plain, std::string(*reason));
        return std::nullopt;
    }

    void leaveOut(const std::string& source, std::string reason) {
        if (!listed_.insert(source).second) return;
        // A picture written into the note is named by its type: its bytes would fill the status.
        const std::size_t comma = source.find(',');
        if (source.starts_with("data:") && comma != std::string::npos && comma + 1 < source.size()) {
            leftOut_.push_back({source.substr(0, std::min<std::size_t>(comma + 1, 100)) + "\u2026", std::move(reason)});
            return;
        }
        leftOut_.push_back({source, std::move(reason)});
    }

    std::vector<LeftOutPicture> leftOut() && { return std::move(leftOut_); }

private:
    // A copy's path for pandoc, a reason to leave the picture out, or neither (it names nothing).
    using Outcome = std::variant<std::monostate, std::string, std::string_view>;

    Outcome look(const std::string& plain, const std::string& attribute) {
        if (plain.empty()) return {};
        if (plain.starts_with("data:")) return fromData(plain);
        const std::string_view scheme = url::scheme(plain);
        if (!scheme.empty() || plain.starts_with("//")) {
            if (SiteBuilder::isRemote(plain)) return onTheWeb;
            return SiteBuilder::describe(SiteBuilder::Refusal::outside);  // file: and the like
        }
        if (plain.starts_with("#")) return {};
        if (!place_) return {};
        // The query and fragment are no part of the file's name, as the reader and pandoc read it.
        const std::size_t end = attribute.find_first_of("?#");
        const SiteBuilder::SourceLookup found =
            SiteBuilder::imageSource(std::string_view(attribute).substr(0, end), place_->noteFolder, place_->vaultRoot, noIndex_);
        if (found.refused) {
            if (*found.refused == SiteBuilder::Refusal::notMedia) return notAPicture;
            return SiteBuilder::describe(*found.refused);
        }
        if (!found.file) return {};
        if (!imageMediaType(found.file->filename().native())) return notAPicture;
        return copy(*found.file);
    }

    Outcome fromData(const std::string& address) {
        if (auto known = copies_.find(address); known != copies_.end()) return known->second;
        // data:<type>[;<parameter>...][;base64],<bytes>
        const std::size_t comma = address.find(',');
        if (comma == std::string::npos) return notAPicture;
        const std::string_view head = std::string_view(address).substr(5, comma - 5);
        const std::string type = text::asciiLower(head.substr(0, head.find(';')));
        const std::optional<std::string_view> extension = extensionOf(type);
        if (!extension) return notAPicture;
        const std::string_view payload = std::string_view(address).substr(comma + 1);
        std::optional<std::string> bytes = head.ends_with(";base64") ? base64Decode(payload) : url::percentDecode(payload, url::DecodedNUL::kept);
        if (!bytes) return notAPicture;
        std::string path = write(*bytes, *extension, address);
        copies_.emplace(address, path);
        return path;
    }

    Outcome copy(const fs::path& file) {
        const std::string key = file.native();
        if (auto known = copies_.find(key); known != copies_.end()) return known->second;
        const FileDescriptor fd(files::openRegularFile(file));
        if (!fd) {
            const int err = errno;
            switch (err) {
                case ENOENT:
                case ENOTDIR:
                case ENODEV:  // no regular file after all
                case EISDIR:
                case ELOOP:
                    return {};
                case EACCES:
                case EPERM:
                    return unreadable;
                default:
                    throw IOError("cannot read the picture " + file.string() + ": " + std::strerror(err), TemporaryFailure::is(err));
            }
        }
        const std::string bytes = files::readOpenFile(fd.get(), file);
        // A picture type's name has one of the known extensions: the copy keeps it.
        std::string path = write(bytes, text::asciiLower(file.extension().native().substr(1)), key);
        copies_.emplace(key, path);
        return path;
    }

    // Writes a copy of a picture into the folder; gives the path pandoc reads it by.
    std::string write(std::string_view bytes, std::string_view extension, const std::string& source) {
        const std::string name = std::to_string(++count_) + "." + std::string(extension);
        const fs::path path = folder_ / name;
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        bool written = fd && files::writeAll(fd.get(), bytes);
        int err = errno;
        if (fd && fd.close() != 0 && written) {
            written = false;
            err = errno;
        }
        if (!written) {
            throw IOError("cannot copy the picture " + source.substr(0, 200) + " for pandoc: " + std::strerror(err),
                          TemporaryFailure::is(err));
        }
        return reference_ + "/" + name;
    }

    std::optional<NotePlace> place_;
    fs::path folder_;
    std::string reference_;
    const SiteBuilder::FileIndex noIndex_{};  // pictures are read from the note's folder only
    std::map<std::string, std::string> copies_;  // real path or data: address -> copy's path
    std::size_t count_ = 0;
    std::vector<LeftOutPicture> leftOut_;
    std::set<std::string> listed_;
};

// The raw HTML `html` with the address of every media element (img, video, audio, source: the
// elements an ePub takes files for) taken through `pictures`: one that passes names its copy,
// one that does not goes, so that pandoc is not asked for it.
std::string takeRawPictures(std::string_view html, Pictures& pictures) {
    std::vector<AttributeEdit> edits;
    std::size_t at = 0;
    while ((at = html.find('<', at)) != std::string_view::npos) {
        ++at;
        std::size_t nameEnd = at;
        while (nameEnd < html.size() && std::isalnum(static_cast<unsigned char>(html[nameEnd]))) ++nameEnd;
        const std::string name = text::asciiLower(html.substr(at, nameEnd - at));
        if (name != "img" && name != "video" && name != "audio" && name != "source") continue;
        std::size_t p = nameEnd;
        for (;;) {
            while (p < html.size() && (isSpace(html[p]) || html[p] == '/')) ++p;
            if (p >= html.size() || html[p] == '>') break;
            const std::size_t attributeStart = p;
            while (p < html.size() && !isSpace(html[p]) && html[p] != '/' && html[p] != '>' && html[p] != '=') ++p;
            const std::string attribute = text::asciiLower(html.substr(attributeStart, p - attributeStart));
            std::size_t q = p;
            while (q < html.size() && isSpace(html[q])) ++q;
            if (q >= html.size() || html[q] != '=') continue;  // no value
            ++q;
            while (q < html.size() && isSpace(html[q])) ++q;
            std::size_t valueStart = q;
            std::size_t valueEnd = q;
            if (q < html.size() && (html[q] == '"' || html[q] == '\'')) {
                const std::size_t close = html.find(html[q], q + 1);
                valueStart = q + 1;
                valueEnd = close == std::string_view::npos ? html.size() : close;
                p = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                while (valueEnd < html.size() && !isSpace(html[valueEnd]) && html[valueEnd] != '>') ++valueEnd;
                p = valueEnd;
            }
            if (attribute != "src" && attribute != "poster") continue;
            const std::string value(html.substr(valueStart, valueEnd - valueStart));
            std::optional<std::string> path = pictures.take(value, true);
            edits.push_back({attributeStart, p, path ? std::optional<std::string>(attribute + "=\"" + HTML::escapeAttribute(*path) + "\"") : std::nullopt});
        }
        at = p;
    }
    if (edits.empty()) return std::string(html);
    std::string out;
    out.reserve(html.size());
    std::size_t copied = 0;
    for (const AttributeEdit& edit : edits) {
        out.append(html, copied, edit.begin - copied);
        if (edit.value) out += *edit.value;
        copied = edit.end;
    }
    out.append(html, copied);
    return out;
}

// Nesting deeper than this is refused: the document's text is written back by a recursive
// writer, which would run out of stack long before pandoc does.
constexpr std::size_t kDeepest = 2000;

}  // namespace

bool isEPUB(std::string_view format) {
    // The writer's name without its extensions: "epub3+raw_html" -> "epub3".
    const std::string_view base = format.substr(0, format.find_first_of("+-"));
    return base == "epub" || base == "epub2" || base == "epub3";
}

std::vector<LeftOutPicture> takePictures(json& document, const std::optional<NotePlace>& place, std::string_view format,
                                         const fs::path& folder, std::string_view reference) {
    Pictures pictures(place, folder, reference);
    const bool epub = isEPUB(format);

    if (epub && document.is_object() && document.contains("meta") && document["meta"].is_object()) {
        json& meta = document["meta"];
        // The cover is a picture like any other; style sheets are not pictures at all.
        if (meta.contains("cover-image")) {
            const std::string source = metadataText(meta["cover-image"]);
            if (std::optional<std::string> path = pictures.take(source, false)) {
                meta["cover-image"] = json{{"t", "MetaString"}, {"c", *path}};
            } else {
                meta.erase("cover-image");
            }
        }
        for (const char* key : {"css", "stylesheet"}) {
            if (!meta.contains(key)) continue;
            const json& value = meta[key];
            if (value.is_object() && value.contains("t") && value["t"] == "MetaList" && value.contains("c") && value["c"].is_array()) {
                for (const json& item : value["c"]) pictures.leaveOut(metadataText(item), std::string(noStyleSheets));
            } else {
                pictures.leaveOut(metadataText(value), std::string(noStyleSheets));
            }
            meta.erase(key);
        }
    }

    // Every node once, without recursion: a note may nest deeply. The metadata first: it heads
    // the note.
    std::vector<std::pair<json*, std::size_t>> pending;
    for (const char* part : {"blocks", "meta"}) {
        if (document.is_object() && document.contains(part)) pending.emplace_back(&document[part], 1);
    }
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > kDeepest) throw Error("the note nests lists or quotes too deeply to be exported");
        if (node->is_object()) {
            const json* type = node->contains("t") ? &(*node)["t"] : nullptr;
            json* content = node->contains("c") ? &(*node)["c"] : nullptr;
            if (type && content && *type == "Image" && content->is_array() && content->size() == 3 && (*content)[2].is_array() &&
                !(*content)[2].empty() && (*content)[2][0].is_string()) {
                const std::string source = (*content)[2][0].get<std::string>();
                if (std::optional<std::string> path = pictures.take(source, false)) {
                    (*content)[2][0] = *path;
                } else {
                    // What pandoc does with a picture it cannot have: its description stays.
                    json description = std::move((*content)[1]);
                    *node = json{{"t", "Span"}, {"c", json::array({json::array({"", json::array(), json::array()}), std::move(description)})}};
                }
            } else if (epub && type && content && (*type == "RawInline" || *type == "RawBlock") && content->is_array() &&
                       content->size() == 2 && isHTMLFormat((*content)[0]) && (*content)[1].is_string()) {
                (*content)[1] = takeRawPictures((*content)[1].get_ref<const std::string&>(), pictures);
            }
        }
        // Last first, so the document is met in its order.
        if (node->is_structured()) {
            for (auto it = node->rbegin(); it != node->rend(); ++it) {
                if (it->is_structured()) pending.emplace_back(&*it, depth + 1);
            }
        }
    }
    return std::move(pictures).leftOut();
}

}  // namespace welmora::DocumentExport
