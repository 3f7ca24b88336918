// What a note's thumbnail shows: the title rule, the body's plain lines and the text clean-up.
#include "thumbnailer/note_preview.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace welmora {
namespace {

using NotePreview::Preview;

// One row of the table: `name` labels a failure, `text` is the raw note, and `expected` is the
// title and lines that make should give for it.
struct PreviewCase {
    const char* name;
    std::string text;
    Preview expected;
};

// Every row is made with the file name "My Note.md", so a note with no frontmatter title and no
// heading gets the title "My Note", the name without its extension.
TEST(NotePreview, TitleAndLines) {
    const std::vector<PreviewCase> cases = {
        {"frontmatter title wins over the heading",
         "---\ntitle: From YAML\ntags: [a]\n---\n# Heading\n\nBody text.\n",
         {"From YAML", {"Heading", "Body text."}}},
        {"first heading is the title and is not repeated",
         "Intro line.\n\n## First *bold* `code`\n\nAfter.\n\n# Second\n",
         {"First bold code", {"Intro line.", "After.", "Second"}}},
        {"empty frontmatter title falls back to the heading",
         "---\ntitle: \"\"\n---\n# Real\n", {"Real", {}}},
        {"no heading: the file name without its extension", "just text\nwrapped on\n\nanother",
         {"My Note", {"just text wrapped on", "another"}}},
        {"empty note", "", {"My Note", {}}},
        {"marks are left out", "> quoted **strong** [link](http://x) ![alt](i.png)\n\n<div>raw</div>\n\n- [ ] task\n\n---\n\n[[Target|Shown]] [[Plain]] ~~gone~~\n",
         {"My Note", {"quoted strong link alt", "task", "Shown Plain gone"}}},
        {"code blocks keep their lines, tables their cells",
         "```\nfirst\n  second\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
         {"My Note", {"first", "second", "a b", "1 2"}}},
        {"angle brackets and ampersands stay text", "---\ntitle: <b>x</b> &amp;\n---\n\\<i\\>y &amp;amp; z <u>w</u>\n",
         {"<b>x</b> &amp;", {"<i>y &amp; z w"}}},
        {"a multi-line frontmatter title is one line", "---\ntitle: |\n  two\n  lines\n---\n",
         {"two lines", {}}},
        {"control characters from escapes and references show as U+FFFD",
         "---\ntitle: \"a\\x01b\\x7f\"\n---\nline&#7;one &#x9F;\n",
         {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD", {"line\xEF\xBF\xBD" "one \xEF\xBF\xBD"}}},
        {"a heading's references too", "# T&#27;[x\n", {"T\xEF\xBF\xBD[x", {}}},
    };
    for (const PreviewCase& c : cases) {
        // The row's name follows the check, so a failure says which row broke.
        EXPECT_EQ(NotePreview::make(c.text, "My Note.md"), c.expected) << c.name;
    }
}

// cleanText's second argument says whether the bytes were cut by a read bound. Only then is a
// trailing incomplete sequence dropped; otherwise it becomes U+FFFD.
TEST(NotePreview, CleanText) {
    struct Case {
        const char* name;
        // These bytes may hold a NUL, so that row builds its string with an explicit length rather
        // than stopping at the NUL.
        std::string bytes;
        bool truncated;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"CRLF and lone CR become LF", "a\r\nb\rc\n", false, "a\nb\nc\n"},
        {"malformed bytes become U+FFFD", "a\xFF" "b\xC3", false, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"control characters become U+FFFD, tabs stay", std::string("a\0b\x1B\tc", 6), false,
         "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\tc"},
        {"a sequence cut by the read bound is dropped", "ok \xE2\x82", true, "ok "},
        {"a whole last character is kept at the bound", "ok \xE2\x82\xAC", true, "ok \xE2\x82\xAC"},
    };
    for (const Case& c : cases) EXPECT_EQ(NotePreview::cleanText(c.bytes, c.truncated), c.expected) << c.name;
}

// Whatever the note holds, the preview stays small: huge lines, many lines, deep nesting.
TEST(NotePreview, StaysWithinItsBounds) {
    // Each text strains one bound: a 300000-byte heading over a 5 MB line, 200000 nested quote
    // marks, 10000 paragraphs, and 50000 unclosed image and link openers.
    const std::vector<std::string> texts = {
        "# " + std::string(300000, 'T') + "\n" + std::string(5'000'000, 'x'),
        std::string(200000, '>') + " deep",
        [] {
            std::string s;
            // The blank line after each line makes every line its own paragraph, far more than
            // kShownLines.
            for (int i = 0; i < 10000; ++i) s += "line " + std::to_string(i) + "\n\n";
            return s;
        }(),
        [] {
            std::string s;
            for (int i = 0; i < 50000; ++i) s += "![[]()";
            return s;
        }(),
    };
    for (const std::string& text : texts) {
        // The text goes through cleanText first, as the thumbnailer's text would.
        const Preview preview = NotePreview::make(NotePreview::cleanText(text), "n.md");
        // Even the huge heading must leave a title, and the file name "n.md" stands behind it.
        EXPECT_FALSE(preview.title.empty());
        // The title and each line are both capped by kShownBytes.
        EXPECT_LE(preview.title.size(), NotePreview::kShownBytes);
        EXPECT_LE(preview.lines.size(), NotePreview::kShownLines);
        for (const std::string& line : preview.lines) EXPECT_LE(line.size(), NotePreview::kShownBytes);
    }
}

}  // namespace
}  // namespace welmora
