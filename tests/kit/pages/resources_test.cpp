/*
 * Checks the Resources helpers and ResourceBundle. Media types come from the lowercased extension.
 * Lookups accept only plain names directly inside the bundle folder. Text lookups answer empty for
 * missing or non-UTF-8 files while raw assets are still served. When descriptors run out, a strict
 * copy throws where the lenient bundle answers empty. Most tests build a folder in a TempDir; the
 * last two read the real bundle found by bundleFolder.
 */
#include "kit/pages/resources.hpp"
#include "kit/support/error.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

using welmora::ResourceBundle;
using welmora::testing::TempDir;
namespace Resources = welmora::Resources;
namespace fs = std::filesystem;

// Only .js, .css and .svg get specific types, whatever their letter case. Any other extension, a
// name with no extension, or an empty name falls back to application/octet-stream. "folder.js" in
// a folder part does not count.
TEST(Resources, MediaTypesFollowTheLowercasedExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"cm6.js", "text/javascript; charset=utf-8"},
        {"Editor.JS", "text/javascript; charset=utf-8"},
        {"reader.css", "text/css; charset=utf-8"},
        {"diagram.SVG", "image/svg+xml"},
        {"folder.js/font.woff2", "application/octet-stream"},
        {"notes.txt", "application/octet-stream"},
        {"page.html", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(Resources::mimeType(name), type) << name;
}

TEST(Resources, LooksUpPlainNamesOnlyAndNeverLeavesTheFolder) {
    TempDir dir;
    dir.write("bundle/a.js", "A");
    dir.write("bundle/.hidden", "secret");
    dir.write("bundle/sub/b.js", "B");
    dir.write("outside.js", "outside");
    ResourceBundle bundle(dir / "bundle");

    EXPECT_EQ(bundle.asset("a.js"), "A");
    // Refused names: empty, hidden (starting with a dot), parent traversal, either kind of
    // separator, "." and "..", a trailing newline, and the name of a subfolder.
    const char* refused[] = {"", ".hidden", "../outside.js", "sub/b.js", "sub\\b.js", "..",
                             ".", "a.js\n", "sub"};
    for (const char* name : refused) EXPECT_EQ(bundle.asset(name), std::nullopt) << name;
    // The length 6 keeps the embedded NUL and the "x" after it, so the name cannot be cut short to
    // "a.js".
    EXPECT_EQ(bundle.asset(std::string("a.js\0x", 6)), std::nullopt);
    EXPECT_EQ(bundle.asset("missing.js"), std::nullopt);
    // The links are made after the bundle is constructed, so they are checked at lookup time. A
    // link leaving the folder is refused, while one pointing to a file inside it is followed.
    fs::create_symlink(dir / "outside.js", dir / "bundle/leak.js");
    fs::create_symlink(dir / "bundle/a.js", dir / "bundle/alias.js");
    EXPECT_EQ(bundle.asset("leak.js"), std::nullopt);  // a link out of the folder is not followed
    EXPECT_EQ(bundle.asset("alias.js"), "A");
    EXPECT_FALSE(Resources::isAssetName(std::string("\0", 1)));
    // Upper case, underscores and hyphens are all allowed in an asset name.
    EXPECT_TRUE(Resources::isAssetName("KaTeX_Main-Regular.woff2"));
}

// A text lookup answers empty for a missing file or one that is not UTF-8, while asset() returns
// the raw bytes of the same file.
TEST(Resources, TextLookupsAnswerEmptyWhenMissingOrNotUtf8) {
    TempDir dir;
    dir.write("b/reader.css", "body{}");
    dir.write("b/ok.js", "run();\n");
    dir.write("b/bad.js", std::string("x\xff\xfe", 3));
    ResourceBundle bundle(dir / "b");

    EXPECT_TRUE(bundle.loaded());
    EXPECT_EQ(bundle.readerCSS(), "body{}");
    EXPECT_EQ(bundle.readerCSSURL(), dir / "b/reader.css");
    // The file's text is wrapped as "<script>\n", then the text, then "</script>", with no newline
    // added before the closing tag.
    EXPECT_EQ(bundle.scriptTag("ok.js"), "<script>\nrun();\n</script>");
    EXPECT_EQ(bundle.scriptTag("bad.js"), "");
    EXPECT_EQ(bundle.asset("bad.js"), std::string("x\xff\xfe", 3));  // bytes are still served
    EXPECT_EQ(bundle.scriptTag("missing.js"), "");

    // A folder that does not exist behaves exactly like no folder: not loaded, and every lookup
    // answers empty.
    ResourceBundle withoutCSS(dir / "missing-folder");
    ResourceBundle absent(std::nullopt);
    for (const ResourceBundle* b : {&withoutCSS, &absent}) {
        EXPECT_FALSE(b->loaded());
        EXPECT_EQ(b->readerCSS(), "");
        EXPECT_EQ(b->readerCSSURL(), std::nullopt);
        EXPECT_EQ(b->asset("ok.js"), std::nullopt);
        EXPECT_EQ(b->scriptTag("ok.js"), "");
    }
}

TEST(Resources, OutOfDescriptorsABundleForBuildsFailsWhereTheWindowsOwnAnswersEmpty) {
    // A file that cannot be looked at or read for want of descriptors: the bundle a site or deck
    // is built with fails with an error that says so; the window's bundle answers as for a
    // missing file (its pages are made again at the next change). With descriptors, both answer
    // alike, a missing file and one that is not text included.
    TempDir dir;
    dir.write("b/reader.css", "body{}");
    dir.write("b/ok.js", "run();\n");
    dir.write("b/bad.js", std::string("x\xff\xfe", 3));
    const ResourceBundle lenient(dir / "b");
    // The strict copy reads the same folder and answers like the lenient one as long as
    // descriptors are available.
    const ResourceBundle strict = lenient.failingOnShortage();
    EXPECT_EQ(strict.folder(), lenient.folder());
    for (const ResourceBundle* b : {&lenient, &strict}) {
        EXPECT_EQ(b->readerCSS(), "body{}");
        EXPECT_EQ(b->scriptTag("ok.js"), "<script>\nrun();\n</script>");
        EXPECT_EQ(b->scriptTag("bad.js"), "");
        EXPECT_EQ(b->scriptTag("missing.js"), "");
        EXPECT_EQ(b->asset("missing.js"), std::nullopt);
    }
    // Returns true only when the call throws an IOError marked temporary. Returning normally
    // yields false.
    const auto temporary = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const welmora::IOError& error) {
            return error.isTemporary();
        }
        return false;
    };
    // The "unset" values show whether the lenient calls actually ran and overwrote them.
    std::string css = "unset", script = "unset";
    std::optional<std::string> asset = "unset";
    bool cssFailed = false, scriptFailed = false, assetFailed = false;
    // All six calls run while no file descriptors can be opened.
    welmora::testing::withoutDescriptors([&] {
        css = lenient.readerCSS();
        script = lenient.scriptTag("ok.js");
        asset = lenient.asset("ok.js");
        cssFailed = temporary([&] { (void)strict.readerCSS(); });
        scriptFailed = temporary([&] { (void)strict.scriptTag("ok.js"); });
        assetFailed = temporary([&] { (void)strict.asset("ok.js"); });
    });
    EXPECT_EQ(css, "");
    EXPECT_EQ(script, "");
    EXPECT_EQ(asset, std::nullopt);
    EXPECT_TRUE(cssFailed);
    EXPECT_TRUE(scriptFailed);
    EXPECT_TRUE(assetFailed);
}

// The folder's name must match the build-time WELMORA_BUNDLE_NAME, and each listed asset must
// exist and be non-empty.
TEST(Resources, BuiltBundleSitsBesideTheProgramAndHoldsThePageAssets) {
    auto folder = Resources::bundleFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->filename(), WELMORA_BUNDLE_NAME);
    const ResourceBundle bundle(folder);
    EXPECT_TRUE(bundle.loaded());
    EXPECT_NE(bundle.readerCSS().find(".welmora-content"), std::string::npos);
    const char* names[] = {"reader.css", "cm6.js", "hljs.js", "hljs-light.css", "hljs-dark.css",
                           "katex.js", "autorender.js", "katex.css", "mermaid.js",
                           "code-copy.js", "code-enhance.js", "footnote-preview.js",
                           "image-lightbox.js"};
    for (const char* name : names) {
        auto bytes = bundle.asset(name);
        ASSERT_TRUE(bytes.has_value()) << name;
        EXPECT_FALSE(bytes->empty()) << name;
    }
    // These four are the scripts the reader pages inline, so each must come back as a script tag.
    const char* inlined[] = {"code-copy.js", "code-enhance.js", "footnote-preview.js", "image-lightbox.js"};
    for (const char* name : inlined) EXPECT_TRUE(bundle.scriptTag(name).starts_with("<script>\n")) << name;
}

// Walks every url(...) in katex.css and strips one pair of surrounding quotes. Each reference must
// be a plain asset name present in the same flat folder, and more than ten such references are
// expected.
TEST(Resources, MathStyleSheetFindsItsFontsInTheFlatFolder) {
    const ResourceBundle bundle(Resources::bundleFolder());
    auto css = bundle.asset("katex.css");
    ASSERT_TRUE(css.has_value());
    int fonts = 0;
    for (std::size_t at = css->find("url("); at != std::string::npos; at = css->find("url(", at + 4)) {
        std::size_t end = css->find(')', at);
        ASSERT_NE(end, std::string::npos);
        std::string name = css->substr(at + 4, end - at - 4);
        if (!name.empty() && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
        EXPECT_TRUE(Resources::isAssetName(name)) << name;
        EXPECT_TRUE(bundle.asset(name).has_value()) << name;
        ++fonts;
    }
    EXPECT_GT(fonts, 10);
}
