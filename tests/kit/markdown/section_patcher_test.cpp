#include "kit/markdown/section_patcher.hpp"

#include "kit/markdown/frontmatter.hpp"

#include <gtest/gtest.h>

#include <vector>

using welmora::Frontmatter;
using welmora::YAMLMap;
using welmora::YAMLValue;
using welmora::lookup;
using namespace welmora::SectionPatcher;

namespace {

std::string lines(std::initializer_list<const char*> ls) {
    std::string out;
    bool first = true;
    for (const char* l : ls) {
        if (!first) out += '\n';
        out += l;
        first = false;
    }
    return out;
}

template <typename F>
PatchError::Kind failure(F&& f) {
    try {
        f();
    } catch (const PatchError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no PatchError";
    return PatchError::Kind::unsupported;
}

}  // namespace

TEST(SectionPatcherOp, RawValues) {
    EXPECT_EQ(opFromRawValue("append"), Op::append);
    EXPECT_EQ(opFromRawValue("prepend"), Op::prepend);
    EXPECT_EQ(opFromRawValue("replace"), Op::replace);
    EXPECT_EQ(opFromRawValue("Append"), std::nullopt);
    EXPECT_EQ(opFromRawValue(""), std::nullopt);
    EXPECT_EQ(rawValue(Op::prepend), "prepend");
}

TEST(SectionPatcherHeading, Operations) {
    struct Case {
        std::string body;
        const char* heading;
        Op op;
        const char* content;
        std::string expected;
    };
    const std::string ab = lines({"## A", "text", "", "## B"});
    const Case cases[] = {
        {ab, "A", Op::append, "new", lines({"## A", "text", "new", "", "## B"})},
        {ab, "A", Op::prepend, "new", lines({"## A", "new", "text", "", "## B"})},
        {ab, "A", Op::replace, "new", lines({"## A", "new", "## B"})},
        {ab, "  a ", Op::append, "x\ny", lines({"## A", "text", "x", "y", "", "## B"})},
        // Deeper headings belong to the section; a higher one ends it.
        {lines({"## A", "a", "### Sub", "s", "# Top", "t"}), "A", Op::replace, "new", lines({"## A", "new", "# Top", "t"})},
        // The first of two equal headings is patched.
        {lines({"# X", "1", "# X", "2"}), "x", Op::prepend, "new", lines({"# X", "new", "1", "# X", "2"})},
        // Fenced code neither matches nor ends a section, and stays in it.
        {lines({"```", "## A", "```", "## A", "body", "~~~", "# End", "~~~", "tail", "# B"}), "A", Op::append, "new",
         lines({"```", "## A", "```", "## A", "body", "~~~", "# End", "~~~", "tail", "new", "# B"})},
        // A trailing line feed survives an append to the last section, but not a replace.
        {"## A\ntext\n", "A", Op::append, "new", "## A\ntext\nnew\n"},
        {"## A\ntext\n", "A", Op::replace, "new", "## A\nnew"},
        {"## A\ntext\n", "A", Op::replace, "new\n", "## A\nnew\n"},
        // An all-blank section gets the content right after the heading.
        {lines({"## A", "", "", "## B"}), "A", Op::append, "new", lines({"## A", "new", "", "", "## B"})},
        // Heading forms.
        {lines({"## Notes ##", "x"}), "notes", Op::append, "y", lines({"## Notes ##", "x", "y"})},
        {lines({"## C#", "x"}), "C", Op::replace, "y", lines({"## C#", "y"})},
        {lines({"#", "x", "# B"}), "", Op::replace, "y", lines({"#", "y", "# B"})},
        {lines({"   # Indented", "x"}), "indented", Op::append, "y", lines({"   # Indented", "x", "y"})},
        {lines({"## Caf\u00e9", "x"}), "CAFE\u0301", Op::append, "y", lines({"## Caf\u00e9", "x", "y"})},
        {lines({"## A", "x"}), "A", Op::append, "", lines({"## A", "x", ""})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(patchHeading(c.body, c.heading, c.op, c.content), c.expected) << c.body << " / " << c.heading;
    }
}

TEST(SectionPatcherHeading, TargetNotFound) {
    struct Case {
        std::string body;
        const char* heading;
    };
    const Case cases[] = {
        {lines({"## Intro", "x"}), "## Intro"},
        {lines({"#tag", "x"}), "tag"},
        {lines({"####### Seven", "x"}), "Seven"},
        {lines({"#\tTabbed", "x"}), "Tabbed"},
        {lines({"```", "## Code", "```"}), "Code"},
        {lines({"Setext", "======"}), "Setext"},
        {"", "A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure([&] { patchHeading(c.body, c.heading, Op::append, "x"); }), PatchError::Kind::targetNotFound)
            << c.body;
    }
    EXPECT_EQ(patchHeading(lines({"## Intro", "x"}), "  INTRO ", Op::replace, "y"), lines({"## Intro", "y"}));
}

TEST(SectionPatcherBlock, Operations) {
    const std::string body = lines({"First", "See this ^abc", "Last"});
    EXPECT_EQ(patchBlock(body, "abc", Op::append, "new"), lines({"First", "See this ^abc", "new", "Last"}));
    EXPECT_EQ(patchBlock(body, "abc", Op::prepend, "new"), lines({"First", "new", "See this ^abc", "Last"}));
    EXPECT_EQ(patchBlock(body, "abc", Op::replace, "new ^abc"), lines({"First", "new ^abc", "Last"}));
    EXPECT_EQ(patchBlock(lines({"para", "  ^abc  "}), "abc", Op::replace, "x"), lines({"para", "x"}));
    // Fences are not special for blocks.
    EXPECT_EQ(patchBlock(lines({"```", "code ^id", "```"}), "id", Op::replace, "x"), lines({"```", "x", "```"}));
    struct Miss {
        const char* body;
        const char* id;
    };
    for (const Miss& m : {Miss{"See this ^abc", "bc"}, Miss{"See this ^abc", "ab"}, Miss{"^abc.", "abc"},
                          Miss{"word^abc", "abc"}, Miss{"", "abc"}}) {
        EXPECT_EQ(failure([&] { patchBlock(m.body, m.id, Op::append, "x"); }), PatchError::Kind::targetNotFound)
            << m.body << " / " << m.id;
    }
}

TEST(SectionPatcherFrontmatter, ReplacesOrAddsOneKey) {
    struct Case {
        std::optional<std::string> yaml;
        const char* key;
        const char* value;
        std::string expected;
    };
    const Case cases[] = {
        {"title: x\ntags: [a]", "title", "y", "title: y\ntags: [a]"},
        {"title: x", "Title", "y", "title: x\nTitle: y"},
        {"title: x", "author", "Ann", "title: x\nauthor: Ann"},
        {std::nullopt, "published", "true", "published: true"},
        {"", "published", "true", "\npublished: true"},
        {"title : x", "title", "y", "title: y"},
        // A block value is replaced as a whole, and only top-level keys match.
        {"tags:\n  - a\n  - b\ntitle: T", "tags", "x", "tags: x\ntitle: T"},
        {"tags:\n- a\n# note\n- b\n\ntitle: T", "tags", "x", "tags: x\n\ntitle: T"},
        {"body: |\n  title: inner\n\n  more\n# trailing\ntitle: T", "title", "U", "body: |\n  title: inner\n\n  more\n# trailing\ntitle: U"},
        {"meta:\n  title: inner", "title", "U", "meta:\n  title: inner\ntitle: U"},
        // Values in YAML form stay as written.
        {"d: 1", "date", "2024-01-05", "d: 1\ndate: 2024-01-05"},
        {"", "enhance", "ai", "\nenhance: ai"},
        {"x: 1", "empty", "", "x: 1\nempty: "},
        // Keys that YAML would not read back as that string are quoted, and found again.
        {"x: 1", "", "v", "x: 1\n\"\": v"},
        {"x: 1\n\"\": old", "", "v", "x: 1\n\"\": v"},
        {"x: 1", "2024", "v", "x: 1\n\"2024\": v"},
        {"\"2024\": old", "2024", "v", "\"2024\": v"},
        {"a:b: old", "a:b", "v", "a:b: v"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(patchFrontmatter(c.yaml, c.key, Op::replace, c.value), c.expected) << c.yaml.value_or("<none>");
    }
    for (Op op : {Op::append, Op::prepend}) {
        EXPECT_EQ(failure([&] { patchFrontmatter("a: 1", "a", op, "x"); }), PatchError::Kind::unsupported);
    }
}

TEST(SectionPatcherFrontmatter, ValuesNeverInjectKeys) {
    // Values that would add a key, break the block or end it early are written as quoted text.
    struct Case {
        const char* value;
        const char* written;
    };
    const Case cases[] = {
        {"x\npublished: true", "\"x\\npublished: true\""},
        {"x\rpublished: true", "\"x\\rpublished: true\""},
        {"\"quoted", "\"\\\"quoted\""},
        {"a: b", "\"a: b\""},
        {"[a, b", "\"[a, b\""},
        {"- item", "\"- item\""},
        {"*alias", "\"*alias\""},
        {"| block", "\"| block\""},
        {"bell\x07", "\"bell\\x07\""},
        {"ends:", "\"ends:\""},
        {"x\n---\ny: 1", "\"x\\n---\\ny: 1\""},
        // A line that would close the frontmatter block, though YAML reads it as text.
        {"|\n  ...", "\"|\\n  ...\""},
        {"|\n  ---  \r", "\"|\\n  ---  \\r\""},
    };
    for (const Case& c : cases) {
        std::string yaml = patchFrontmatter(std::string("title: T\nz: 1"), "note", Op::replace, c.value);
        EXPECT_EQ(yaml, std::string("title: T\nz: 1\nnote: ") + c.written) << c.value;
        YAMLMap map = Frontmatter::parseYAML(yaml);
        ASSERT_EQ(map.size(), 3u) << yaml;
        const YAMLValue* note = lookup(map, "note");
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(*note, YAMLValue(std::string(c.value))) << yaml;
    }
    // Loading on its own is not enough: this value ends the document, which leaves the keys
    // after it in a second one.
    std::string middle = patchFrontmatter(std::string("title: T\nz: 1"), "title", Op::replace, "x\r...");
    EXPECT_EQ(middle, "title: \"x\\r...\"\nz: 1");
    EXPECT_EQ(Frontmatter::parseYAML(middle).size(), 2u);
    // Bytes that are not UTF-8 become U+FFFD, so the block stays loadable and reads back no
    // other character in their place ("\xFF" in YAML would be "\u00FF").
    std::string yaml = patchFrontmatter(std::nullopt, "k", Op::replace, std::string("a\xff", 2));
    EXPECT_EQ(yaml, "k: \"a\uFFFD\"");
    YAMLMap invalid = Frontmatter::parseYAML(yaml);
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(*lookup(invalid, "k"), YAMLValue(std::string("a\uFFFD")));
    // Keys are guarded the same way.
    yaml = patchFrontmatter(std::string("title: T"), "x\ntitle", Op::replace, "v");
    EXPECT_EQ(yaml, "title: T\n\"x\\ntitle\": v");
    EXPECT_EQ(Frontmatter::parseYAML(yaml).size(), 2u);
}

TEST(SectionPatcherFrontmatter, ValuesInYAMLFormAreWrittenAsGiven) {
    struct Case {
        const char* value;
        YAMLValue reads;
    };
    const Case cases[] = {
        {"[a, b]", YAMLValue(YAMLValue::List{YAMLValue(std::string("a")), YAMLValue(std::string("b"))})},
        {"\n  - a\n  - b", YAMLValue(YAMLValue::List{YAMLValue(std::string("a")), YAMLValue(std::string("b"))})},
        {"{k: v}", YAMLValue(YAMLMap{{"k", YAMLValue(std::string("v"))}})},
        {"'single'", YAMLValue(std::string("single"))},
        {"\"two: words\"", YAMLValue(std::string("two: words"))},
        {"text # a comment", YAMLValue(std::string("text"))},
        {"plain text", YAMLValue(std::string("plain text"))},
        {"C#", YAMLValue(std::string("C#"))},
        {"http://example.com/a", YAMLValue(std::string("http://example.com/a"))},
        {"-5", YAMLValue(std::int64_t{-5})},
        {"true", YAMLValue(true)},
    };
    for (const Case& c : cases) {
        std::string yaml = patchFrontmatter(std::string("title: T\nnote: old\nz: 1"), "note", Op::replace, c.value);
        EXPECT_EQ(yaml, std::string("title: T\nnote: ") + c.value + "\nz: 1");
        YAMLMap map = Frontmatter::parseYAML(yaml);
        ASSERT_EQ(map.size(), 3u) << yaml;
        const YAMLValue* note = lookup(map, "note");
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(*note, c.reads) << yaml;
    }
    // Written in place, a list can be set again.
    std::string yaml = patchFrontmatter(std::string("tags:\n  - a\n  - b\ntitle: T"), "tags", Op::replace, "[c]");
    EXPECT_EQ(yaml, "tags: [c]\ntitle: T");
}

TEST(SectionPatcherFrontmatter, TextValuesAreAlwaysQuoted) {
    struct Case {
        std::optional<std::string> yaml;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, "plain", "note: \"plain\""},
        {"title: T\nnote: old\nz: 1", "[a, b]", "title: T\nnote: \"[a, b]\"\nz: 1"},
        {"note:\n  - a\n  - b\nz: 1", "\n  - c", "note: \"\\n  - c\"\nz: 1"},
        {"title: T", "|\n  two\n  lines", "title: T\nnote: \"|\\n  two\\n  lines\""},
    };
    for (const Case& c : cases) {
        std::string yaml = patchFrontmatterText(c.yaml, "note", Op::replace, c.value);
        EXPECT_EQ(yaml, c.expected) << c.value;
        YAMLMap map = Frontmatter::parseYAML(yaml);
        const YAMLValue* note = lookup(map, "note");
        ASSERT_NE(note, nullptr) << yaml;
        EXPECT_EQ(*note, YAMLValue(std::string(c.value))) << yaml;
    }
    EXPECT_EQ(failure([&] { patchFrontmatterText("a: 1", "a", Op::append, "x"); }), PatchError::Kind::unsupported);
}

TEST(FrontmatterSetValue, RebuildsTheBlock) {
    struct Case {
        const char* note;
        const char* key;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"# Hello\nBody\r\n", "published", "true", "---\npublished: true\n---\n# Hello\nBody\r\n"},
        {"---\ntitle: T\npublished: false\ntags: [a]\n---\nBody", "published", "true",
         "---\ntitle: T\npublished: true\ntags: [a]\n---\nBody"},
        {"---\n---\nBody", "enhance", "ai", "---\n\nenhance: ai\n---\nBody"},
        {"  ---  \r\ntitle: T\r\n...\r\nBody\r\n", "published", "false",
         "---\ntitle: T\npublished: false\n---\nBody\n"},
        {"---\ntags:\n  - a\n  - b\n---\n", "tags", "c", "---\ntags: c\n---\n"},
        {"", "published", "true", "---\npublished: true\n---\n"},
        {"---\ntitle: T\n---\nBody", "tags", "[a, b]", "---\ntitle: T\ntags: [a, b]\n---\nBody"},
        // A byte order mark stays at the start of the file, in front of the block.
        {"\xEF\xBB\xBF---\ntitle: T\n---\nBody", "published", "true", "\xEF\xBB\xBF---\ntitle: T\npublished: true\n---\nBody"},
        {"\xEF\xBB\xBF# Hello\n", "published", "true", "\xEF\xBB\xBF---\npublished: true\n---\n# Hello\n"},
        // A colon inside a plain key belongs to the key: "tags:x" is another key than "tags".
        {"---\ntags:x: 1\nother: 2\n---\nbody\n", "tags", "[c]", "---\ntags:x: 1\nother: 2\ntags: [c]\n---\nbody\n"},
        {"---\ntags:x:\ntags: [a]\n---\n", "tags", "[c]", "---\ntags:x:\ntags: [c]\n---\n"},
        // The entry is what the YAML parser reads: a flow value going on on unindented lines is
        // replaced whole, and a line inside it that looks like a key is no entry.
        {"---\n&-\ntitle: Concepts\ntaws: [more\n``ce]\n---\n\nBody", "taws", "jc]",
         "---\n&-\ntitle: Concepts\ntaws: jc]\n---\n\nBody"},
        {"---\ntags: [a,\nb]\ntitle: T\n---\nBody", "tags", "[c]", "---\ntags: [c]\ntitle: T\n---\nBody"},
        {"---\nmeta: {a: 1,\nb: 2} # kept\n# note\ntitle: T\n---\n", "meta", "x", "---\nmeta: x\n# note\ntitle: T\n---\n"},
        {"---\ntags: [a,\npublished: x]\n---\n", "published", "true", "---\ntags: [a,\npublished: x]\npublished: true\n---\n"},
        {"---\nempty:\n\n# c\ntitle: T\n---\n", "empty", "1", "---\nempty: 1\n\n# c\ntitle: T\n---\n"},
        {"---\nnote: |\n  one\n\n  two\ntitle: T\n---\n", "note", "x", "---\nnote: x\ntitle: T\n---\n"},
        // A key that would read as a document marker at the line's start is quoted.
        {"# Hi\n", "--- --------", "[c]", "---\n\"--- --------\": [c]\n---\n# Hi\n"},
        {"# Hi\n", "... x", "1", "---\n\"... x\": 1\n---\n# Hi\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Frontmatter::setValue(c.note, c.key, c.value), std::optional<std::string>(c.expected)) << c.note;

    // A block the key cannot be placed in without breaking it is refused, not written broken.
    EXPECT_EQ(Frontmatter::setValue("---\n{title: T,\ntaws: [a,\nb]}\n---\nBody", "taws", "x"), std::nullopt);

    auto parsed = Frontmatter::parse(Frontmatter::setValue("---\ntitle: T\n---\nBody", "published", "yes\ntitle: Evil").value());
    ASSERT_TRUE(parsed.frontmatter);
    EXPECT_EQ(parsed.frontmatter->title(), "T");
    EXPECT_FALSE(parsed.frontmatter->published());
    EXPECT_EQ(parsed.body, "Body");

    // A value line that reads as a delimiter would close the block early.
    parsed = Frontmatter::parse(Frontmatter::setValue("---\ntitle: T\n---\nBody", "note", "|\n  ...").value());
    ASSERT_TRUE(parsed.frontmatter);
    const YAMLValue* note = lookup(parsed.frontmatter->values, "note");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(*note, YAMLValue(std::string("|\n  ...")));
    EXPECT_EQ(parsed.body, "Body");
}
