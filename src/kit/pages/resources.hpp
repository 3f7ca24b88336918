#pragma once
// The resource folder "Welmora_WelmoraKit.bundle": style sheets, scripts and fonts that the
// reader, editor and site pages load. Every lookup answers absent (or empty) when the folder or
// the file is missing or unreadable; nothing here fails, unless asked to (failingOnShortage).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

// One resource folder, flat: files are looked up by plain file name, never in subfolders.
class ResourceBundle {
public:
    // `folder` absent means there is no bundle: every lookup answers absent.
    explicit ResourceBundle(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

    const std::optional<std::filesystem::path>& folder() const { return folder_; }

    // The same bundle, whose lookups throw IOError (isTemporary) when a file cannot be looked at
    // or read for want of descriptors or memory, rather than answer absent: for a site or a deck,
    // made once and kept, which must not go without a style sheet or a script for such a moment.
    // The window's pages, made again at the next change, keep the answers that never fail.
    ResourceBundle failingOnShortage() const {
        ResourceBundle bundle = *this;
        bundle.failOnShortage_ = true;
        return bundle;
    }

    // Where the named file lies, when the bundle holds it as a file. A name that is not a plain
    // file name (empty, holding "/", "\" , NUL or another control character, or starting with
    // ".") is never looked up.
    std::optional<std::filesystem::path> path(std::string_view name) const;
    // The file's bytes.
    std::optional<std::string> asset(std::string_view name) const;
    // reader.css as UTF-8 text, or "" when missing, unreadable or not UTF-8.
    std::string readerCSS() const;
    std::optional<std::filesystem::path> readerCSSURL() const { return path("reader.css"); }
    // Whether reader.css is present.
    bool loaded() const { return readerCSSURL().has_value(); }
    // "<script>\n" + the file's text + "</script>", or "" when missing, unreadable or not UTF-8.
    std::string scriptTag(std::string_view name) const;

private:
    std::optional<std::string> text(std::string_view name) const;

    std::optional<std::filesystem::path> folder_;
    bool failOnShortage_ = false;
};

namespace Resources {

// The folder of the installed bundle: the one beside the executable (found through
// /proc/self/exe), else the one in the build tree of a development build; absent when neither
// exists. The program's edge (the command line, the window) opens it once as a ResourceBundle
// and hands that to whatever builds pages.
std::optional<std::filesystem::path> bundleFolder();

// Whether `name` is a plain file name that may be looked up in the bundle.
bool isAssetName(std::string_view name);

// Pages load the bundle's files from this address followed by the file name; the web views
// answer it from the bundle.
inline constexpr std::string_view assetURLPrefix = "welmora-asset://assets/";
std::string assetURL(std::string_view name);

// The media type served for a file name, by its extension (lowercased): js, css and svg have
// their own; everything else is "application/octet-stream".
std::string mimeType(std::string_view name);

}  // namespace Resources

}  // namespace welmora
