/*
 * Checks that Vault::load returns the note, its raw bytes and a rendering equal to what
 * MarkdownRenderer::render gives for the same text, with an optional resolver deciding which
 * wikilinks are marked unresolved.
 */
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/support/error.hpp"
#include "kit/vault/vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace welmora {
namespace {

TEST(VaultLoad, ReadsAfreshAndRendersLikeRender) {
    testing::TempDir dir;
    // The CRLF endings show that rawContent keeps the file's bytes unchanged.
    const std::string crlf = "# Title\r\n\r\nSee [[Other]] and [[Gone]].\r\n";
    dir.write("a.md", crlf);
    dir.write("Other.md", "x");
    Vault vault(dir.path());
    const Note* note = vault.note("a.md");
    ASSERT_NE(note, nullptr);

    const LoadedNote loaded = vault.load(*note);
    EXPECT_EQ(loaded.note, *note);
    EXPECT_EQ(loaded.rawContent, crlf);
    const RenderedNote direct = MarkdownRenderer::render(crlf);
    EXPECT_EQ(loaded.rendered.bodyHTML, direct.bodyHTML);
    EXPECT_EQ(loaded.rendered.wikilinks, direct.wikilinks);
    EXPECT_EQ(loaded.rendered.frontmatter.has_value(), direct.frontmatter.has_value());

    // The resolver asks the vault itself: Other.md exists and Gone.md does not, so only [[Gone]]
    // gets the unresolved class.
    const LoadedNote resolved = vault.load(*note, [&](const Wikilink& w) { return vault.note(w.target + ".md") != nullptr; });
    EXPECT_NE(resolved.rendered.bodyHTML.find("<a class=\"wikilink unresolved\" data-target=\"Gone\""), std::string::npos);
    EXPECT_NE(resolved.rendered.bodyHTML.find("<a class=\"wikilink\" data-target=\"Other\""), std::string::npos);

    // Nothing is cached: a changed file is read again; a vanished or non-UTF-8 file fails.
    dir.write("a.md", "changed");
    EXPECT_EQ(vault.load(*note).rendered.bodyHTML, "<p>changed</p>\n");
    dir.write("a.md", std::string("bad \xff\xfe bytes"));
    EXPECT_THROW(vault.load(*note), IOError);
    std::filesystem::remove(dir / "a.md");
    EXPECT_THROW(vault.load(*note), IOError);
    // The failed loads leave the list of notes read at construction as it was.
    EXPECT_EQ(vault.notes().size(), 2u);
}

}  // namespace
}  // namespace welmora
