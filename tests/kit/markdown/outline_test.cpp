/*
 * Checks Outline::headings against a table of Markdown texts, each paired with the items it should
 * give: a slug, a level from 1 to 6, and the heading's plain text with inline marks stripped and
 * smart punctuation applied.
 */
#include "kit/markdown/outline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using welmora::OutlineItem;
namespace Outline = welmora::Outline;

TEST(Outline, HeadingsTable) {
    using Items = std::vector<OutlineItem>;
    // A repeated slug takes the next free numeric suffix, and a suffix already taken is suffixed
    // again: the heading "Notes 1" would slug to "notes-1", which the second "Notes" already
    // holds, so it becomes "notes-1-1". A heading with no slug characters falls back to "section".
    const std::vector<std::pair<std::string, Items>> cases = {
        {"", {}},
        {"Just prose.\n\nMore prose.", {}},
        {"---\ntitle: x\n---\n# Intro\ntext\n## Details\n", {{"intro", 1, "Intro"}, {"details", 2, "Details"}}},
        // The frontmatter's closing line never makes a setext heading of the YAML above it.
        {"---\ntitle: Not a heading\n---\nBody", {}},
        {"Setext One\n==========\n\nSetext Two\n----------\n", {{"setext-one", 1, "Setext One"}, {"setext-two", 2, "Setext Two"}}},
        {"```\n# not a heading\n```\n# Real\n", {{"real", 1, "Real"}}},
        {"# Notes\n# Notes\n# Notes\n", {{"notes", 1, "Notes"}, {"notes-1", 1, "Notes"}, {"notes-2", 1, "Notes"}}},
        {"# Notes\n# Notes\n# Notes 1\n", {{"notes", 1, "Notes"}, {"notes-1", 1, "Notes"}, {"notes-1-1", 1, "Notes 1"}}},
        // Nested headings are neither listed nor counted.
        {"> # Notes\n\n- # Notes\n\n> [!note] Callout\n> # Notes\n\n# Notes\n", {{"notes", 1, "Notes"}}},
        {"# !!!\n## ???\n", {{"section", 1, "!!!"}, {"section-1", 2, "???"}}},
        {"#\n", {{"section", 1, ""}}},
        {"# Use `git`\n", {{"use-git", 1, "Use `git`"}}},
        {"## *Emphasis* and [a link](x.md) and ![img](i.png)\n",
         {{"emphasis-and-a-link-and-img", 2, "Emphasis and a link and img"}}},
        {"###### Deep\n####### Too deep\n", {{"deep", 6, "Deep"}}},
        {"# Don't panic\n", {{"don-t-panic", 1, "Don\u2019t panic"}}},
        {"# Caf\u00e9 \u65e5\u672c\n", {{"caf\u00e9-\u65e5\u672c", 1, "Caf\u00e9 \u65e5\u672c"}}},
        {"# One\r\n\r\n## Two\r\n", {{"one", 1, "One"}, {"two", 2, "Two"}}},
    };
    // The text goes into the failure message to show which case differs, since the table's entries
    // carry no names.
    for (const auto& [text, expected] : cases) EXPECT_EQ(Outline::headings(text), expected) << text;
}

