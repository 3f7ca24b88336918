// Rewriting a note's HTML for the static site: links to published notes, local images copied
// into assets/, tag chips, and the small path and text operations they share.
#include "kit/publish/site_rewrite.hpp"

#include "kit/support/error.hpp"
#include "kit/support/parallel.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace fs = std::filesystem;

namespace welmora::SiteBuilder {
namespace {

using testing::TempDir;

std::set<std::string> folderNames(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
    return names;
}

TEST(SiteRewrite, NormalizePath) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a/./b/../c", "a/c"}, {"../../x", "x"}, {"/", ""},           {"", ""},
        {"//a//b/", "a/b"},    {"a/..", ""},     {"a/../../b", "b"}, {"notes/./b.md", "notes/b.md"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(normalizePath(in), out) << in;
}

TEST(SiteRewrite, HtmlUnescape) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        // One undoing of the writers' one escaping: a text that held an entity gets it back.
        {"&amp;quot;", "&quot;"},
        {"&amp;lt;b&amp;gt;", "&lt;b&gt;"},
        {"&amp;amp;", "&amp;"},
        {"&&amp;&lt", "&&&lt"},
        {"a &lt; b &gt; c", "a < b > c"},
        {"&quot;x&quot; &#39;y&#39;", "\"x\" 'y'"},
        {"a&nbsp;b &#x27; &#60;", "a&nbsp;b &#x27; &#60;"},
        {"plain", "plain"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(htmlUnescape(in), out) << in;
}

TEST(SiteRewrite, IsRemote) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"#top", true},
        {"//cdn.example.com/a.png", true},
        {"data:image/png;base64,AAAA", true},
        {"https://example.com/b.md", true},
        {"HTTP://example.com", true},
        {"mailto:a@example.com", true},
        {"tel:+123", true},
        {"ftp://example.com/f", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"b.md", false},
        {"../img/a.png", false},
        {"my photo.png", false},
        {"Data:x", false},
    };
    for (const auto& [in, remote] : rows) EXPECT_EQ(isRemote(in), remote) << in;
}

TEST(SiteRewrite, FileIndexSkipsHiddenItemsAndKeysByLowercasedName) {
    TempDir dir;
    dir.write("media/Photo.PNG", "p");
    dir.write("notes/a.md", "a");
    dir.write(".hidden/inside.png", "h");
    dir.write("notes/.secret.png", "s");
    const FileIndex index = buildFileIndex(dir.path());
    const std::map<std::string, fs::path> expected = {
        {"media", dir / "media"},
        {"photo.png", dir / "media/Photo.PNG"},
        {"notes", dir / "notes"},
        {"a.md", dir / "notes/a.md"},
    };
    const std::map<std::string, fs::path> found(index.begin(), index.end());
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(buildFileIndex(dir / "missing").empty());
}

TEST(SiteRewrite, AFileIndexThatCannotBeReadForNowIsNoEmptyOne) {
    // Out of descriptors the walk learns nothing of the vault's files: it fails with an error
    // that says so, where it answered an empty index (and a site without its images).
    TempDir dir;
    dir.write("media/Photo.png", "p");
    bool temporary = false;
    std::size_t found = 99;
    welmora::testing::withoutDescriptors([&] {
        try {
            found = buildFileIndex(dir.path()).size();
        } catch (const welmora::IOError& error) {
            temporary = error.isTemporary();
        }
    });
    EXPECT_TRUE(temporary) << found << " files found";
    EXPECT_EQ(buildFileIndex(dir.path()).size(), 2u);
}

TEST(SiteRewrite, LocalLinks) {
    const PageNames pages({"notes/b.md", "x.md", "notes/My Note.md", "notes/sub/c.md", "notes/sub dir/My Note.md", "notes/Q?.md",
                           "notes/x%41.md", "notes/xA.md", "notes/xB.md", "a:b.md"},
                          {});
    struct Row {
        std::string note, html, expected;
        std::vector<std::string> targets;
    };
    const std::vector<Row> rows = {
        {"notes/a.md", "<p>No links at all.</p>", "<p>No links at all.</p>", {}},
        {"notes/a.md", R"(<a href="b.md#Intro">B</a>)", R"(<a href="./notes_b.html#Intro">B</a>)", {"notes/b.md"}},
        {"a.md", R"(<a href="../x.md">X</a>)", R"(<a href="./x.html">X</a>)", {"x.md"}},
        {"notes/a.md", R"(<a href="./sub/../b.md">B</a>)", R"(<a href="./notes_b.html">B</a>)", {"notes/b.md"}},
        {"notes/a.md", R"(<a href="sub/c.md">C</a>)", R"(<a href="./notes_sub_c.html">C</a>)", {"notes/sub/c.md"}},
        {"notes/a.md", R"(<a href="b.md?v=2#top">B</a>)", R"(<a href="./notes_b.html">B</a>)", {"notes/b.md"}},
        {"notes/a.md", R"(<a href="b.md#top?v=2">B</a>)", R"(<a href="./notes_b.html#top?v=2">B</a>)", {"notes/b.md"}},
        {"notes/a.md", R"(<a href="My Note.md">M</a>)", R"(<a href="./notes_My%20Note.html">M</a>)", {"notes/My Note.md"}},
        {"notes/a.md", R"(<a data-href="b.md">B</a>)", R"(<a data-href="./notes_b.html">B</a>)", {"notes/b.md"}},
        {"notes/a.md", R"(<a href="b.MD">B</a><a href="b.markdown">B</a>)", R"(<a href="b.MD">B</a><a href="b.markdown">B</a>)", {}},
        {"notes/a.md", R"(<a href="c.md">unpublished</a>)", R"(<a href="c.md">unpublished</a>)", {}},
        // Written the CommonMark way: as written first, then percent-decoded.
        {"notes/a.md", R"(<a href="My%20Note.md">M</a>)", R"(<a href="./notes_My%20Note.html">M</a>)", {"notes/My Note.md"}},
        {"notes/a.md", R"(<a href="sub%20dir/My%20Note.md#part">M</a>)", R"(<a href="./notes_sub%20dir_My%20Note.html#part">M</a>)",
         {"notes/sub dir/My Note.md"}},
        {"notes/a.md", R"(<a href="Q%3F.md">Q</a>)", R"(<a href="./notes_Q%3F.html">Q</a>)", {"notes/Q?.md"}},
        {"notes/a.md", R"(<a href="x%41.md">x</a>)", R"(<a href="./notes_x%2541.html">x</a>)", {"notes/x%41.md"}},
        {"notes/a.md", R"(<a href="x%42.md">x</a>)", R"(<a href="./notes_xB.html">x</a>)", {"notes/xB.md"}},
        {"notes/a.md", R"(<a href="bad%zz.md">x</a><a href="c%20d.md">y</a>)", R"(<a href="bad%zz.md">x</a><a href="c%20d.md">y</a>)", {}},
        // A note whose name begins like a scheme is reached through "./".
        {"a.md", R"(<a href="./a:b.md">A</a>)", R"(<a href="./a%3Ab.html">A</a>)", {"a:b.md"}},
        {"notes/a.md", R"(<a href="https://example.com/b.md">w</a><a href="//example.com/b.md">p</a>)",
         R"(<a href="https://example.com/b.md">w</a><a href="//example.com/b.md">p</a>)", {}},
        {"notes/a.md", R"(<a href="b.md">1</a> <a href="../x.md">2</a> <a href="b.md#end">3</a>)",
         R"(<a href="./notes_b.html">1</a> <a href="./x.html">2</a> <a href="./notes_b.html#end">3</a>)",
         {"notes/b.md", "x.md", "notes/b.md"}},
        {"notes/a.md", R"(<a href="">empty</a><a href="#top">top</a>)", R"(<a href="">empty</a><a href="#top">top</a>)", {}},
    };
    for (const Row& row : rows) {
        const Note note{fs::path("/vault") / row.note, row.note};
        const LinkRewrite result = rewriteLocalLinks(row.html, note, pages);
        EXPECT_EQ(result.html, row.expected) << row.html;
        EXPECT_EQ(result.targets, row.targets) << row.html;
    }
}

TEST(SiteRewrite, LinkAddressesAreAttributeSafe) {
    const PageNames pages({"R&D.md", "R&amp;D.md", "Mother's Day.md"}, {});
    const LinkRewrite result = rewriteLocalLinks(
        R"(<a href="R&amp;D.md">x</a> <a href="R&D.md">y</a> <a href="R&amp;amp;D.md">z</a> )"
        R"(<a href="Mother&#39;s%20Day.md#it&#39;s">w</a>)",
        Note{"/vault/a.md", "a.md"}, pages);
    // Values are read with their character references undone, so an escaped "#" does not cut
    // the path; the address put in, and the fragment kept, are escaped for the attribute.
    EXPECT_EQ(result.html, R"(<a href="./R&amp;D.html">x</a> <a href="./R&amp;D.html">y</a> <a href="./R&amp;amp;D.html">z</a> )"
                           R"(<a href="./Mother&#39;s%20Day.html#it&#39;s">w</a>)");
    EXPECT_EQ(result.targets, (std::vector<std::string>{"Mother's Day.md", "R&amp;D.md", "R&D.md", "R&D.md"}));
}

// A vault beside a folder outside it, with the files the image rows refer to.
struct ImageFixture {
    TempDir dir;
    fs::path vault = dir / "vault";
    fs::path outside = dir / "outside";
    fs::path assets = dir / "site/assets";
    fs::path note = vault / "notes/a.md";

    ImageFixture() {
        dir.write("vault/notes/a.md", "# A");
        dir.write("vault/notes/local.png", "local");
        dir.write("vault/media/Photo.PNG", "photo");
        dir.write("vault/img/a.png", "img-a");
        dir.write("vault/my pic é.png", "spaced");
        dir.write("vault/notes/100%25.png", "literal");
        dir.write("vault/notes/100%.png", "decoded");
        dir.write("vault/a:b.png", "colon");
        dir.write("outside/secret.png", "secret");
        fs::create_directories(vault / "folder.png");
        fs::create_directories(assets);
        fs::create_symlink(outside / "secret.png", vault / "notes/leak.png");
        fs::create_symlink(outside, vault / "linked");
        fs::create_symlink(outside / "secret.png", vault / "media/elsewhere.png");
        fs::create_symlink("../img/a.png", vault / "notes/alias.png");
    }

    ImageRewrite rewrite(std::string_view html, const std::set<std::string>& alreadyCopied = {}) const {
        return rewriteImages(html, note, vault, assets, buildFileIndex(vault), alreadyCopied);
    }
    // The same through the images a whole site build shares.
    ImageRewrite rewriteShared(std::string_view html) const {
        const FileIndex index = buildFileIndex(vault);
        SiteImages images(vault, assets, index);
        return images.rewrite(html, note);
    }
};

// A page's images rewritten alone, or through the images a site build shares.
ImageRewrite rewriteWith(const ImageFixture& fixture, bool shared, std::string_view html) {
    return shared ? fixture.rewriteShared(html) : fixture.rewrite(html);
}

TEST(SiteRewrite, ImagesAreCopiedIntoAssets) {
    struct Row {
        std::string html, expected;
        std::map<std::string, std::string> copied;  // asset name -> content on disk
    };
    const std::vector<Row> rows = {
        {"<p>No images.</p>", "<p>No images.</p>", {}},
        {R"(<img src="photo.png">)", R"(<img src="assets/media_Photo.PNG">)", {{"media_Photo.PNG", "photo"}}},
        {R"(<img src="photo.png"><img src="photo.png">)", R"(<img src="assets/media_Photo.PNG"><img src="assets/media_Photo.PNG">)",
         {{"media_Photo.PNG", "photo"}}},
        {R"(<img src="../img/a.png">)", R"(<img src="assets/img_a.png">)", {{"img_a.png", "img-a"}}},
        {R"(<img src="local.png" alt="x">)", R"(<img src="assets/notes_local.png" alt="x">)", {{"notes_local.png", "local"}}},
        {R"(<img src="./local.png">)", R"(<img src="assets/notes_local.png">)", {{"notes_local.png", "local"}}},
        {R"(<img src="../my pic é.png">)", R"(<img src="assets/my%20pic%20%C3%A9.png">)", {{"my pic é.png", "spaced"}}},
        // Written the CommonMark way: as written first, then percent-decoded, beside the note or by name.
        {R"(<img src="../my%20pic%20%C3%A9.png">)", R"(<img src="assets/my%20pic%20%C3%A9.png">)", {{"my pic é.png", "spaced"}}},
        {R"(<img src="my%20pic%20%C3%A9.png">)", R"(<img src="assets/my%20pic%20%C3%A9.png">)", {{"my pic é.png", "spaced"}}},
        {R"(<img src="100%25.png">)", R"(<img src="assets/notes_100%2525.png">)", {{"notes_100%25.png", "literal"}}},
        {R"(<img src="../a%3Ab.png">)", R"(<img src="assets/a%3Ab.png">)", {{"a:b.png", "colon"}}},
        {R"(<video data-src="alias.png"></video>)", R"(<video data-src="assets/img_a.png"></video>)", {{"img_a.png", "img-a"}}},
        {R"(<img src="https://example.com/a.png"><img src="//cdn.example.com/a.png"><img src="data:image/png;base64,AA">)",
         R"(<img src="https://example.com/a.png"><img src="//cdn.example.com/a.png"><img src="data:image/png;base64,AA">)", {}},
        {R"(<img src="missing.png">)", R"(<img src="missing.png">)", {}},
    };
    for (const bool shared : {false, true}) {
        for (const Row& row : rows) {
            ImageFixture fixture;
            const ImageRewrite result = rewriteWith(fixture, shared, row.html);
            EXPECT_EQ(result.html, row.expected) << row.html << (shared ? " (shared)" : "");
            std::set<std::string> names;
            for (const auto& [name, content] : row.copied) {
                names.insert(name);
                EXPECT_EQ(fixture.dir.read("site/assets/" + name), content) << row.html;
            }
            EXPECT_EQ(result.copied, names) << row.html;
            EXPECT_EQ(folderNames(fixture.assets), names) << row.html;
        }
    }
}

// Only regular files inside the vault reach the site: whatever a page names outside it, by an
// absolute path, by climbing out, or through a symbolic link, stays as written and is not copied.
TEST(SiteRewrite, ImagesOutsideTheVaultAreLeftAlone) {
    const std::vector<std::string> rows = {
        R"(<img src="{outside}/secret.png">)",
        R"(<img src="../../outside/secret.png">)",
        R"(<img src="../../../../../../../../etc/hostname">)",
        R"(<img src="leak.png">)",              // a link beside the note that leads out
        R"(<img src="../linked/secret.png">)",  // through a linked folder
        R"(<img src="elsewhere.png">)",         // found by name, but the indexed item is a link out
        R"(<img src="../folder.png">)",         // a folder, not a file
        R"(<img src="folder.png">)",
    };
    for (const bool shared : {false, true}) {
        for (std::string html : rows) {
            ImageFixture fixture;
            if (auto at = html.find("{outside}"); at != std::string::npos) html.replace(at, 9, fixture.outside.string());
            const ImageRewrite result = rewriteWith(fixture, shared, html);
            EXPECT_EQ(result.html, html) << (shared ? "shared" : "alone");
            EXPECT_TRUE(result.copied.empty()) << html;
            EXPECT_TRUE(folderNames(fixture.assets).empty()) << html;
        }
    }
}

// What the vault's walk passes over is no part of the vault, and the site carries pictures and
// media only: a hidden file, anything in a hidden folder (a repository's ".git", a key folder),
// a file that is no picture (a key without an extension, a note), also when reached through a
// link or found by its name, stays as written and is reported with the reason; the pictures
// beside them are copied.
TEST(SiteRewrite, OnlyPicturesAndMediaTheVaultHoldsAreCopied) {
    struct Row {
        std::string src;
        std::optional<Refusal> refused;  // nothing: copied as `asset`
        std::string asset;
    };
    const std::vector<Row> rows = {
        {"../.git/config", Refusal::hidden, ""},
        {"../.secret/key", Refusal::hidden, ""},
        {"../.secret/portrait.png", Refusal::hidden, ""},  // a picture in a hidden folder
        {".hidden.png", Refusal::hidden, ""},           // a hidden picture
        {"shown.png", Refusal::hidden, ""},             // a link to a picture in a hidden folder
        {".alias.png", Refusal::hidden, ""},            // a hidden link to a picture of the vault
        {"../keys/id_rsa", Refusal::notMedia, ""},      // a key without an extension
        {"id_rsa", Refusal::notMedia, ""},              // the same, found by its name
        {"../keys/notes.md", Refusal::notMedia, ""},
        {"%2E%2E/.git/config", Refusal::hidden, ""},  // percent-encoded
        {"{outside}/secret.png", Refusal::outside, ""},
        {"../../outside/secret.png", Refusal::outside, ""},
        {"portrait.png", std::nullopt, ""},  // only in a hidden folder: not found by its name, no refusal
        {"../img/a.png", std::nullopt, "img_a.png"},
        {"../.git/../img/a.png", std::nullopt, "img_a.png"},
        {"../media/clip.WEBM", std::nullopt, "media_clip.WEBM"},
    };
    for (const bool shared : {false, true}) {
        for (Row row : rows) {
            ImageFixture fixture;
            fixture.dir.write("vault/.git/config", "[remote] url = https://token@example.com");
            fixture.dir.write("vault/.secret/key", "key");
            fixture.dir.write("vault/.secret/portrait.png", "hidden portrait");
            fixture.dir.write("vault/notes/.hidden.png", "hidden");
            fixture.dir.write("vault/keys/id_rsa", "private key");
            fixture.dir.write("vault/keys/notes.md", "# a note");
            fixture.dir.write("vault/media/clip.WEBM", "clip");
            fs::create_symlink("../.secret/portrait.png", fixture.vault / "notes/shown.png");
            fs::create_symlink("../img/a.png", fixture.vault / "notes/.alias.png");
            if (auto at = row.src.find("{outside}"); at != std::string::npos) row.src.replace(at, 9, fixture.outside.string());
            const std::string html = "<img src=\"" + row.src + "\">";
            SCOPED_TRACE(row.src + (shared ? " (shared)" : ""));
            const ImageRewrite result = rewriteWith(fixture, shared, html);
            if (row.asset.empty()) {
                EXPECT_EQ(result.html, html);
                EXPECT_TRUE(folderNames(fixture.assets).empty());
            } else {
                EXPECT_EQ(result.html, "<img src=\"assets/" + row.asset + "\">");
                EXPECT_EQ(folderNames(fixture.assets), std::set<std::string>{row.asset});
            }
            ASSERT_EQ(result.refused.size(), row.refused ? 1u : 0u);
            if (row.refused) {
                EXPECT_EQ(result.refused[0].value, row.src);
                EXPECT_EQ(result.refused[0].reason, *row.refused);
            }
        }
    }
    EXPECT_EQ(describe(Refusal::hidden), "hidden files and folders are not part of the vault");
    EXPECT_EQ(describe(Refusal::notMedia), "it is not a picture, video or sound file");
    EXPECT_EQ(describe(Refusal::outside), "it lies outside the vault");

    // A page refers to each refused value once, in the order of its HTML; character references
    // are undone.
    ImageFixture fixture;
    fixture.dir.write("vault/R&D/.notes/x.png", "x");
    const ImageRewrite page = fixture.rewrite(R"(<img src="../R&amp;D/.notes/x.png"><img src="/etc/hostname">)"
                                              R"(<img src="../R&amp;D/.notes/x.png"><img src="../img/a.png">)");
    ASSERT_EQ(page.refused.size(), 2u);
    EXPECT_EQ(page.refused[0].value, "../R&D/.notes/x.png");
    EXPECT_EQ(page.refused[0].reason, Refusal::hidden);
    EXPECT_EQ(page.refused[1].value, "/etc/hostname");
    EXPECT_EQ(page.refused[1].reason, Refusal::outside);
    EXPECT_EQ(page.copied, std::set<std::string>{"img_a.png"});
}

// Text that reads like an attribute (a code sample showing <img src="..."> or <a href="...">,
// whose "<" the page escapes) is shown as written: nothing in it is rewritten or copied.
TEST(SiteRewrite, CodeThatReadsLikeAnAttributeStays) {
    const std::string code = R"(<pre><code>&lt;img src="local.png"&gt; &lt;a href="b.md"&gt;x&lt;/a&gt;</code></pre>)";
    const std::string text = R"(<p>write src="local.png" or href="b.md"</p>)";
    for (const bool shared : {false, true}) {
        for (const std::string& html : {code, text}) {
            ImageFixture fixture;
            const ImageRewrite images = rewriteWith(fixture, shared, html);
            EXPECT_EQ(images.html, html);
            EXPECT_TRUE(images.copied.empty());
            EXPECT_TRUE(folderNames(fixture.assets).empty());
        }
    }
    const PageNames pages({"b.md"}, {});
    for (const std::string& html : {code, text}) {
        const LinkRewrite links = rewriteLocalLinks(html, Note{"/vault/a.md", "a.md"}, pages);
        EXPECT_EQ(links.html, html);
        EXPECT_TRUE(links.targets.empty());
    }
    // The same addresses as attributes are rewritten, after such text too.
    ImageFixture fixture;
    EXPECT_EQ(fixture.rewrite(code + R"(<img src="local.png">)").html, code + R"(<img src="assets/notes_local.png">)");
    EXPECT_EQ(rewriteLocalLinks(text + R"(<a href="b.md">b</a>)", Note{"/vault/a.md", "a.md"}, pages).html,
              text + R"(<a href="./b.html">b</a>)");
}

// The images a site build shares: the same value names different files from different folders,
// and pages written side by side copy an image they have in common once, every page referring
// to it.
TEST(SiteRewrite, SharedImagesResolvePerFolderAndCopyOnce) {
    TempDir dir;
    const fs::path vault = dir / "vault";
    const fs::path assets = dir / "site/assets";
    dir.write("vault/a/pic.png", "pic of a");
    dir.write("vault/b/pic.png", "pic of b");
    dir.write("vault/media/shared.png", "shared");
    fs::create_directories(assets);
    const FileIndex index = buildFileIndex(vault);
    SiteImages images(vault, assets, index);

    constexpr std::size_t kPages = 64;
    std::vector<ImageRewrite> pages(kPages);
    parallelFor(kPages, [&](std::size_t i) {
        const fs::path note = vault / (i % 2 == 0 ? "a" : "b") / ("n" + std::to_string(i) + ".md");
        pages[i] = images.rewrite(R"(<img src="pic.png"><img src="shared.png">)", note);
    });
    for (std::size_t i = 0; i < kPages; ++i) {
        const std::string own = i % 2 == 0 ? "a_pic.png" : "b_pic.png";
        EXPECT_EQ(pages[i].html, "<img src=\"assets/" + own + "\"><img src=\"assets/media_shared.png\">") << i;
        EXPECT_EQ(pages[i].copied, (std::set<std::string>{own, "media_shared.png"})) << i;
    }
    EXPECT_EQ(folderNames(assets), (std::set<std::string>{"a_pic.png", "b_pic.png", "media_shared.png"}));
    EXPECT_EQ(dir.read("site/assets/a_pic.png"), "pic of a");
    EXPECT_EQ(dir.read("site/assets/b_pic.png"), "pic of b");
    EXPECT_EQ(dir.read("site/assets/media_shared.png"), "shared");
}

// A copy only ever creates a new plain file in assets/: what is already there, a link planted
// in its place included, is never written through; the page still refers to the asset.
TEST(SiteRewrite, ImageCopiesNeverReplaceWhatIsThere) {
    struct Row {
        std::string what;
        std::function<void(const ImageFixture&)> plant;
        std::set<std::string> alreadyCopied;
        std::string assetContent;                // what assets/img_a.png holds afterwards ("" = absent)
        std::map<std::string, std::string> out;  // files outside afterwards (name -> content, "" = absent)
    };
    const std::vector<Row> rows = {
        {"nothing there", [](const ImageFixture&) {}, {}, "img-a", {}},
        {"an older file",
         [](const ImageFixture& f) { f.dir.write("site/assets/img_a.png", "old"); }, {}, "old", {}},
        {"a link to an existing file outside",
         [](const ImageFixture& f) {
             f.dir.write("outside/keep.png", "keep");
             fs::create_symlink(f.outside / "keep.png", f.assets / "img_a.png");
         },
         {}, "keep", {{"keep.png", "keep"}}},
        {"a dangling link leading outside",
         [](const ImageFixture& f) { fs::create_symlink(f.outside / "planted.png", f.assets / "img_a.png"); },
         {}, "", {{"planted.png", ""}}},
        {"a name copied before", [](const ImageFixture&) {}, {"img_a.png"}, "", {}},
    };
    for (const Row& row : rows) {
        ImageFixture fixture;
        row.plant(fixture);
        const ImageRewrite result = fixture.rewrite(R"(<img src="../img/a.png">)", row.alreadyCopied);
        EXPECT_EQ(result.html, R"(<img src="assets/img_a.png">)") << row.what;
        EXPECT_EQ(result.copied, std::set<std::string>{"img_a.png"}) << row.what;
        std::error_code ec;
        if (row.assetContent.empty()) {
            EXPECT_FALSE(fs::exists(fixture.assets / "img_a.png", ec)) << row.what;
        } else {
            EXPECT_EQ(fixture.dir.read("site/assets/img_a.png"), row.assetContent) << row.what;
        }
        for (const auto& [name, content] : row.out) {
            if (content.empty()) {
                EXPECT_FALSE(fs::exists(fixture.outside / name, ec)) << row.what;
            } else {
                EXPECT_EQ(fixture.dir.read("outside/" + name), content) << row.what;
            }
        }
        EXPECT_EQ(fixture.dir.read("outside/secret.png"), "secret") << row.what;
    }
}

TEST(SiteRewrite, TagLinks) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"<p>No tags.</p>", "<p>No tags.</p>"},
        {R"(<a class="welmora-tag" data-tag="project/alpha" href="#">project/alpha</a>)",
         R"(<a class="welmora-tag" data-tag="project/alpha" href="./tag-project_alpha.html">project/alpha</a>)"},
        {R"(<a data-tag="a/b" href="#">#a/b</a> and <a data-tag="c" href="#">#c</a>)",
         R"(<a data-tag="a/b" href="./tag-a_b.html">#a/b</a> and <a data-tag="c" href="./tag-c.html">#c</a>)"},
        {R"(<a data-tag="my tag" href="#">)", R"(<a data-tag="my tag" href="./tag-my%20tag.html">)"},
        {R"(<a data-tag="c++ &amp; ü" href="#">)", R"(<a data-tag="c++ &amp; ü" href="./tag-c++%20&amp;%20%C3%BC.html">)"},
        {R"(<a data-tag="say &quot;hi&quot;" href="#">)", R"(<a data-tag="say &quot;hi&quot;" href="./tag-say%20%22hi%22.html">)"},
        {R"(<a data-tag="../../etc" href="#">)", R"(<a data-tag="../../etc" href="./tag-.._.._etc.html">)"},
        {R"(<a data-tag="a\b" href="#">)", R"(<a data-tag="a\b" href="./tag-a_b.html">)"},
        {R"(<a data-tag="x" href="#top">)", R"(<a data-tag="x" href="#top">)"},
        {R"(<a href="#" data-tag="x">)", R"(<a href="#" data-tag="x">)"},
        {R"(<a data-tag="x"  href="#">)", R"(<a data-tag="x"  href="#">)"},
        // A chip that is not one, then one that is; chips back to back; a value never closed.
        {R"(data-tag="x" href="#a" data-tag="y" href="#">)", R"(data-tag="x" href="#a" data-tag="y" href="./tag-y.html">)"},
        {R"(data-tag="data-tag=" href="#">)", R"(data-tag="data-tag=" href="./tag-data-tag=.html">)"},
        {R"(data-tag="a" href="#"data-tag="b" href="#")", R"(data-tag="a" href="./tag-a.html"data-tag="b" href="./tag-b.html")"},
        {R"(<a data-tag="x" href="#">x</a> data-tag="unclosed)", R"(<a data-tag="x" href="./tag-x.html">x</a> data-tag="unclosed)"},
        {R"(data-tag="" href="#")", R"(data-tag="" href="./tag-.html")"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(rewriteTagLinks(in), out) << in;
}

}  // namespace
}  // namespace welmora::SiteBuilder
