/*
 * Checks SampleVault. create writes seven example files into a folder, making any missing parents;
 * it restores only missing files when run again and throws IOError when the folder cannot be made.
 * Every wikilink in the example notes is resolved through Vault and LinkIndex, apart from
 * deliberate exceptions. seedWelcomeIfEmpty writes Welcome.md only when the folder has no
 * top-level Markdown note, and never creates a missing folder.
 */
#include "kit/pages/sample_vault.hpp"
#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>

using welmora::testing::TempDir;
namespace SampleVault = welmora::SampleVault;
namespace fs = std::filesystem;

namespace {

// Lists only the direct entries of the folder by file name, without recursing, so results compare
// as sets.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

const std::set<std::string> kExampleNames = {"index.md",          "Markdown Showcase.md",
                                             "Linking and Tags.md", "AI Enhancement.md",
                                             "Publishing.md",     "Concepts.md",
                                             "diagram.svg"};

}  // namespace

// The target's parent "Documents" does not exist yet, so create must make both levels.
TEST(SampleVault, CreatesTheSevenFilesWithTheirFrontmatterInsideNewParents) {
    TempDir dir;
    fs::path vault = dir / "Documents/Welmora Example";
    SampleVault::create(vault);
    EXPECT_EQ(entries(vault), kExampleNames);

    const std::pair<const char*, const char*> heads[] = {
        {"index.md", "---\ntitle: Welmora Example\npublished: true\ntags: [guide]\nauthor: Welmora\n---\n"},
        {"Markdown Showcase.md", "---\ntitle: Markdown Showcase\npublished: true\ntags: [guide, reference]\n---\n"},
        {"Linking and Tags.md", "---\ntitle: Linking and Tags\npublished: true\ntags: [guide, area/links]\n---\n"},
        {"AI Enhancement.md", "---\ntitle: AI Enhancement\npublished: true\nenhance: true\ntags: [guide, ai]\n---\n"},
        {"Publishing.md", "---\ntitle: Publishing\npublished: true\ntags: [guide, publish]\n---\n"},
        {"Concepts.md", "---\ntitle: Concepts\ntags: [reference]\n---\n"},
        {"diagram.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"360\" height=\"150\""},
    };
    for (const auto& [name, head] : heads) EXPECT_TRUE(welmora::files::readFile(vault / name).starts_with(head)) << name;

    // The showcase carries every construct the reader pages render.
    std::string showcase = welmora::files::readFile(vault / "Markdown Showcase.md");
    // Each fragment is one Markdown construct the reader renders: an aliased wikilink, a foldable
    // callout, inline and display math, a mermaid block, a task item, an image and a footnote.
    const char* parts[] = {"[[index|the index]]", "> [!tip]- Foldable tip (click to expand)",
                           "{2}\n", "$e^{i\\pi}+1=0$",
                           "\n$$\\int_{-\\infty}^{\\infty} e^{-x^2}\\,dx = \\sqrt{\\pi}$$\n",
                           "```mermaid\ngraph LR; Write[Write a note] --> Link[Link it] --> Publish[Publish]\n```",
                           "- [x] Open the example vault", "![A simple diagram](diagram.svg)",
                           "[^1]", "\n[^1]: Like this one.\n"};
    for (const char* part : parts) EXPECT_NE(showcase.find(part), std::string::npos) << part;

    // Shortcuts are the ones of this platform.
    EXPECT_NE(welmora::files::readFile(vault / "index.md").find("Press Ctrl+O for quick open."), std::string::npos);
    for (const auto& [name, head] : heads) {
        EXPECT_EQ(welmora::files::readFile(vault / name).find("\u2318"), std::string::npos) << name;
    }
}

// The tour's links lead somewhere: every wikilink of the example vault reaches a note of it, but
// the one that shows how a link to a note not written yet looks.
TEST(SampleVault, EveryWikilinkReachesANote) {
    TempDir dir;
    SampleVault::create(dir / "Example");
    const welmora::Vault vault(dir / "Example");
    const welmora::LinkIndex links(vault);
    std::size_t checked = 0;
    for (const welmora::Note& note : vault.notes()) {
        for (const welmora::Wikilink& link : welmora::LinkParsing::wikilinks(welmora::files::readFile(note.url))) {
            // Skips empty targets, image embeds, and the one link that is meant to point at a note
            // not written yet.
            if (link.target.empty() || link.embedsImage() || link.target == "Not Yet Written") continue;
            EXPECT_TRUE(links.resolve(link.target, &note)) << note.relativePath << ": [[" << link.raw << "]]";
            ++checked;
        }
    }
    // Requiring more than five checked links stops an empty loop from passing.
    EXPECT_GT(checked, 5u);
}

// Running create again keeps an edited file, restores a deleted one and leaves a user's own note
// alone. The folder ends with the seven examples plus Mine.md.
TEST(SampleVault, OpeningAgainKeepsChangesAndRestoresOnlyMissingFiles) {
    TempDir dir;
    SampleVault::create(dir.path());
    dir.write("index.md", "my own index");
    fs::remove(dir / "Concepts.md");
    dir.write("Mine.md", "a note of my own");

    SampleVault::create(dir.path());
    EXPECT_EQ(dir.read("index.md"), "my own index");
    EXPECT_EQ(dir.read("Mine.md"), "a note of my own");
    EXPECT_TRUE(dir.read("Concepts.md").starts_with("---\ntitle: Concepts\n"));
    auto names = entries(dir.path());
    EXPECT_EQ(names.size(), kExampleNames.size() + 1);
}

// Both a regular file in place of the folder and a file as its parent make create throw IOError.
TEST(SampleVault, CreateFailsWhenTheFolderCannotBeMade) {
    TempDir dir;
    dir.write("file", "x");
    EXPECT_THROW(SampleVault::create(dir / "file"), welmora::IOError);
    EXPECT_THROW(SampleVault::create(dir / "file/sub"), welmora::IOError);
}

// The welcome note goes into an empty folder, one whose notes sit only in a subfolder, or one with
// only non-note files. A top-level .MD (any case), .mkd or .markdown file prevents it.
TEST(SampleVault, WelcomeNoteGoesOnlyIntoFoldersWithoutTopLevelNotes) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        bool seeded;
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"note only in a subfolder", {"sub/Deep.md"}, true},
        {"other files", {"notes.txt", "image.png"}, true},
        {"upper-case extension", {"Draft.MD"}, false},
        {"mkd note", {"a.mkd"}, false},
        {"markdown note", {"b.markdown"}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir / "v");
        for (const char* f : c.files) dir.write(std::string("v/") + f, "x");
        SampleVault::seedWelcomeIfEmpty(dir / "v");
        EXPECT_EQ(fs::exists(dir / "v/Welcome.md"), c.seeded) << c.name;
        if (c.seeded) {
            EXPECT_EQ(dir.read("v/Welcome.md"), SampleVault::welcomeNote()) << c.name;
        }
    }
    // The welcome note has no trailing newline and opens with frontmatter titled Welcome.
    EXPECT_FALSE(SampleVault::welcomeNote().ends_with("\n"));
    EXPECT_NE(SampleVault::welcomeNote().find("- Press **Ctrl+N** (or the New Note button) to add a note.\n"),
              std::string::npos);
    EXPECT_TRUE(SampleVault::welcomeNote().starts_with("---\ntitle: Welcome\n---\n\n# Welcome to your vault 🌿\n"));

    TempDir dir;
    // A folder that does not exist is left uncreated rather than seeded.
    SampleVault::seedWelcomeIfEmpty(dir / "missing");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}
