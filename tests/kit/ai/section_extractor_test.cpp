#include "kit/ai/section_extractor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using welmora::DocSection;
namespace SectionExtractor = welmora::SectionExtractor;

TEST(SectionExtractor, SectionsTable) {
    using Sections = std::vector<DocSection>;
    struct Case {
        std::string body;
        int level;
        Sections expected;
    };
    const std::vector<Case> cases = {
        {"", 2, {}},
        {"Just prose.\n\nMore.", 2, {}},
        {"### Deep\n\ntext\n", 2, {}},
        {"# Top\n\ntext\n", 0, {}},
        {"# Top\n\ntext\n", -1, {}},
        // Lead-in text belongs to no section; deeper headings become parts.
        {"Lead.\n\n## A\n\nP\n\n### D\n\nQ\n\n## B\n", 2, {{"a", 2, "A", "P\n\nD\n\nQ"}, {"b", 2, "B", ""}}},
        // A level-1 heading also opens a section.
        {"# One\n\nx\n\n## Two\n\ny\n", 2, {{"one", 1, "One", "x"}, {"two", 2, "Two", "y"}}},
        {"## Notes\n## Notes\n## Notes\n## Notes 1\n", 2,
         {{"notes", 2, "Notes", ""}, {"notes-1", 2, "Notes", ""}, {"notes-2", 2, "Notes", ""}, {"notes-1-1", 2, "Notes 1", ""}}},
        // A deeper heading before the first section still advances the repeat counter.
        {"### Intro\n\nx\n\n## Intro\n\ny\n", 2, {{"intro-1", 2, "Intro", "y"}}},
        // A heading in a block quote is the quote's text and counts for nothing.
        {"## Notes\n\n> # Notes\n> quoted\n\n## Notes\n", 2, {{"notes", 2, "Notes", "Notesquoted"}, {"notes-1", 2, "Notes", ""}}},
        // Code keeps its lines, "#" included, as one part.
        {"## Code\n\n```sh\n# not a heading\n## nor this\n```\n", 2, {{"code", 2, "Code", "# not a heading\n## nor this\n"}}},
        {"## Code\n\n    indented\n", 2, {{"code", 2, "Code", "indented\n"}}},
        // Soft breaks give nothing: the words run together.
        {"## P\n\nthe first\nline here\n", 2, {{"p", 2, "P", "the firstline here"}}},
        // Thematic breaks and HTML blocks add no part; an empty deeper heading adds an empty one.
        {"## S\n\nA\n\n---\n\n<div>x</div>\n\nB\n", 2, {{"s", 2, "S", "A\n\nB"}}},
        {"## S\n\nA\n\n###\n\nB\n", 2, {{"s", 2, "S", "A\n\n\n\nB"}}},
        {"## !!!\n\nx\n", 2, {{"section", 2, "!!!", "x"}}},
        // Inline content: code spans without backquotes, links by their text, images by alt text.
        {"## Use `git` *now*\n\nRun `git status`, see [the docs](d.md) and ![a chart](c.png).\n", 2,
         {{"use-git-now", 2, "Use `git` now", "Run git status, see the docs and a chart."}}},
        // Lists and tables run their items together.
        {"## L\n\n- one\n- two\n\n| a | b |\n|---|---|\n| c | d |\n", 2, {{"l", 2, "L", "onetwo\n\nabcd"}}},
        // Setext headings open sections like ATX ones; the heading text is not trimmed of code.
        {"Title\n-----\n\nbody\n", 2, {{"title", 2, "Title", "body"}}},
        {"## Don't stop\n\nIt's fine.\n", 2, {{"don-t-stop", 2, "Don\u2019t stop", "It\u2019s fine."}}},
        {"## A\r\n\r\ntext\r\n", 2, {{"a", 2, "A", "text"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SectionExtractor::sections(c.body, c.level), c.expected) << c.body << " @ " << c.level;
    }
}

TEST(SectionExtractor, DeeplyNestedInputDoesNotExhaustTheStack) {
    std::string body = "## Deep\n\n" + std::string(20000, '>') + " word\n\n" + std::string(5000, '[') + "x\n";
    const auto sections = SectionExtractor::sections(body, 2);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_NE(sections[0].text.find("word"), std::string::npos);
}
