#include "kit/lint/linter.hpp"

#include "kit/vault/link_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

using welmora::LinkIndex;
using welmora::LintFinding;
using welmora::LintSchema;
using welmora::TagIndex;
using welmora::Vault;
using welmora::testing::TempDir;
namespace Linter = welmora::Linter;
using Severity = LintFinding::Severity;

namespace {

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(WELMORA_FIXTURES_DIR) / "lint" / name; }

std::vector<LintFinding> lintVault(const std::filesystem::path& root, const LintSchema* schema = nullptr) {
    Vault vault(root);
    LinkIndex links(vault);
    TagIndex tags(vault);
    return Linter::lint(vault, links, tags, schema ? *schema : LintSchema::fromVault(vault));
}

LintFinding warningFinding(std::string rule, std::optional<std::string> path, std::string message,
                    std::optional<std::string> suggestion = std::nullopt) {
    return {std::move(rule), Severity::warning, std::move(path), std::move(message), std::move(suggestion)};
}
LintFinding infoFinding(std::string rule, std::optional<std::string> path, std::string message) {
    return {std::move(rule), Severity::info, std::move(path), std::move(message), std::nullopt};
}

const char* const kOrphan = "No links in or out \u2014 consider linking it from somewhere";

}  // namespace

// Without a vocabulary: unresolved links (an empty target and a resolved link are not), orphans
// (a self-link keeps a note out, a Markdown link counts only for its target), a typo of a more used
// tag, tags used once, untagged notes; a subfolder's index.md is an ordinary note.
TEST(Linter, VaultWithoutVocabularyInPassOrder) {
    std::vector<LintFinding> expected{
        warningFinding("unresolved-link", "a.md", "Unresolved link [[Missing]]"),
        warningFinding("unresolved-link", "a.md", "Unresolved link [[photo.png]]"),
        infoFinding("orphan-note", "c.md", kOrphan),
        infoFinding("orphan-note", "e.md", kOrphan),
        infoFinding("orphan-note", "notes/index.md", kOrphan),
        infoFinding("orphan-tag", std::nullopt, "#abc is used by only one note"),
        infoFinding("orphan-tag", std::nullopt, "#abd is used by only one note"),
        warningFinding("tag-typo", std::nullopt, "#projet (\u00d71) looks like a typo of #project (\u00d73)",
                "Rename #projet \u2192 #project?"),
        infoFinding("untagged-note", "f.md", "No tags"),
        infoFinding("untagged-note", "notes/index.md", "No tags"),
    };
    EXPECT_EQ(lintVault(fixture("plain")), expected);
}

// With a vocabulary in Index.md: the root index note is linted for links and deprecated tags only;
// nested tags pass, an alias is reported as deprecated (once per note) and never as unknown, and a
// missing required tag replaces the untagged-note finding.
TEST(Linter, VaultWithVocabularyInPassOrder) {
    const std::string missing = "Missing a required tag (one of #project, #area)";
    std::vector<LintFinding> expected{
        warningFinding("unresolved-link", "Index.md", "Unresolved link [[Ghost]]"),
        infoFinding("orphan-note", "p3.md", kOrphan),
        infoFinding("orphan-note", "p4.md", kOrphan),
        infoFinding("orphan-note", "p5.md", kOrphan),
        infoFinding("orphan-tag", std::nullopt, "#area/home is used by only one note"),
        infoFinding("orphan-tag", std::nullopt, "#idea is used by only one note"),
        infoFinding("orphan-tag", std::nullopt, "#project/alpha is used by only one note"),
        infoFinding("orphan-tag", std::nullopt, "#projects is used by only one note"),
        warningFinding("unknown-tag", std::nullopt, "#projects is not in the allowed vocabulary"),
        warningFinding("missing-required-tag", "p2.md", missing),
        warningFinding("missing-required-tag", "p4.md", missing),
        warningFinding("missing-required-tag", "p5.md", missing),
        warningFinding("deprecated-tag", "Index.md", "#proj is deprecated; canonical is #project", "Rename #proj \u2192 #project"),
        warningFinding("deprecated-tag", "p2.md", "#proj is deprecated; canonical is #project", "Rename #proj \u2192 #project"),
    };
    EXPECT_EQ(lintVault(fixture("vocabulary")), expected);
}

TEST(Linter, EmptyVaultAndEmptySchemaPasses) {
    TempDir dir;
    EXPECT_TRUE(lintVault(dir.path()).empty());

    // The empty schema runs the untagged pass and none of the vocabulary passes.
    dir.write("one.md", "[[two]] #solo");
    dir.write("two.md", "[[one]]");
    LintSchema empty;
    std::vector<LintFinding> expected{
        infoFinding("orphan-tag", std::nullopt, "#solo is used by only one note"),
        infoFinding("untagged-note", "two.md", "No tags"),
    };
    EXPECT_EQ(lintVault(dir.path(), &empty), expected);
}

// Links whose punctuation the parser made typographic, and links that climb or start at "/",
// name the vault's notes by name and are not reported; a missing note still is.
TEST(Linter, LinksThroughSmartPunctuationAndClimbingPathsResolve) {
    TempDir dir;
    dir.write("Don't panic.md", "[[../a--b]] #x");
    dir.write("a--b.md", "[[Don't panic]] [[/Notes...]] [[Don't go]] #x");
    dir.write("sub/Notes....md", "[[../../Don't panic]] #x");
    LintSchema empty;
    std::vector<LintFinding> expected{
        warningFinding("unresolved-link", "a--b.md", "Unresolved link [[Don\u2019t go]]"),
    };
    EXPECT_EQ(lintVault(dir.path(), &empty), expected);
}

// The typo partner is the first entry of the tag counts at distance one with a strictly higher
// count, not the most used one; a tag used by two notes is never reported.
TEST(Linter, TypoPartnerIsChosenByPosition) {
    TempDir dir;
    dir.write("index.md", "[[a]] [[b]] [[c]] [[d]] [[e]] [[f]]");
    dir.write("a.md", "#cat #cot");
    dir.write("b.md", "#cat #cot");
    dir.write("c.md", "#cot");
    dir.write("d.md", "#cut");
    dir.write("e.md", "#dogs #dog");
    dir.write("f.md", "#dogs");
    // counts in natural order: cat 2, cot 3, cut 1, dog 1, dogs 2
    std::vector<LintFinding> expected{
        warningFinding("tag-typo", std::nullopt, "#cut (\u00d71) looks like a typo of #cat (\u00d72)", "Rename #cut \u2192 #cat?"),
        warningFinding("tag-typo", std::nullopt, "#dog (\u00d71) looks like a typo of #dogs (\u00d72)", "Rename #dog \u2192 #dogs?"),
    };
    EXPECT_EQ(lintVault(dir.path()), expected);
}

TEST(Linter, EditDistanceOverCharacters) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    for (const Case& c : {
             Case{"book", "back", 2},
             Case{"", "abc", 3},
             Case{"abc", "", 3},
             Case{"", "", 0},
             Case{"kitten", "sitting", 3},
             Case{"caf\u00e9", "cafe\u0301", 0},          // canonically equivalent
             Case{"\U0001F44D\U0001F3FDa", "\U0001F44Da", 1},  // one emoji with and without its skin tone
             Case{"projet", "project", 1},
         }) {
        EXPECT_EQ(Linter::editDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    }
}
