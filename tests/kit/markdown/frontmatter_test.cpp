/*
 * Tests how Frontmatter finds a leading YAML block, separates it from the note body, and reads
 * typed values from it. split returns the YAML text and body; parse and parseOwned return a Parsed
 * with an optional Frontmatter and the body. The helper frontmatter wraps a YAML snippet in
 * delimiter lines before parsing. ScopedTimeZone and ScopedLocale pin TZ and the ICU default
 * locale for the date tests, and restore both when they go out of scope.
 */
#include "kit/markdown/frontmatter.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using welmora::EnhanceMode;
using welmora::Frontmatter;
using welmora::YAMLValue;

namespace {

// Wraps the snippet as "---\n<yaml>\n---\nBody\n" so each reader test only writes YAML. If no
// block is found, the failure is recorded and a default Frontmatter is returned so the caller's
// checks still run.
Frontmatter frontmatter(const std::string& yaml) {
    auto parsed = Frontmatter::parse("---\n" + yaml + "\n---\nBody\n");
    EXPECT_TRUE(parsed.frontmatter);
    return parsed.frontmatter.value_or(Frontmatter{});
}

// Sets TZ for one test and restores the previous value.
class ScopedTimeZone {
public:
    // The old value is saved only when TZ was set. tzset is called after setenv so the C library's
    // local-time conversions pick up the new zone.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // If TZ was unset before, it is removed again rather than set to an empty string. tzset is
    // called again so later tests see the restored zone.
    ~ScopedTimeZone() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was unset at construction.
    std::optional<std::string> old_;
};

// Sets ICU's default locale for one test, so formatted dates can be compared exactly.
class ScopedLocale {
public:
    // The current default locale is copied before it is replaced. The status from setDefault is
    // not checked here or in the destructor.
    explicit ScopedLocale(const char* name) : old_(icu::Locale::getDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
    }
    ~ScopedLocale() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(old_, status);
    }

private:
    icu::Locale old_;
};

}  // namespace

// Each case gives the input, the YAML expected from split (nullopt when no block is recognised)
// and the body. For example, "---\r\ntitle: A\r\n---\r\nBody\r\n" gives "title: A" and "Body\n",
// because CRLF becomes LF. Without a block, the body is the input unchanged.
TEST(FrontmatterSplit, Cases) {
    struct Case {
        const char* text;
        std::optional<std::string> yaml;
        std::string body;
    };
    const Case cases[] = {
        {"---\ntitle: A\n---\nBody", "title: A", "Body"},
        {"---\r\ntitle: A\r\n---\r\nBody\r\n", "title: A", "Body\n"},
        {"  ---  \ntitle: A\n---\nBody", "title: A", "Body"},
        {"---\ntitle: A\n...\nBody", "title: A", "Body"},
        {"---\ntitle: A\n \t--- \nBody", "title: A", "Body"},
        {"---\n---\nBody", "", "Body"},
        {"---\na: 1\n---", "a: 1", ""},
        {"---\na: 1\n---\n", "a: 1", ""},
        {"---\nProse line\n---\nrest", "Prose line", "rest"},
        {"----\ntitle: A\n---\nBody", std::nullopt, "----\ntitle: A\n---\nBody"},
        {"title: A\n---\nBody", std::nullopt, "title: A\n---\nBody"},
        {"---\ntitle: A\nBody\r\n", std::nullopt, "---\ntitle: A\nBody\r\n"},
        {"", std::nullopt, ""},
        // Only CRLF line ends become LF; a lone CR stays, also at the end of a line.
        {"---\r\na: 1\r\r\nb: 2\r\n---\r\nx\ry\r\n\r\n", "a: 1\r\nb: 2", "x\ry\n\n"},
        {"---\na: 1\n---\r", std::nullopt, "---\na: 1\n---\r"},
        {"---", std::nullopt, "---"},
        // A byte order mark before the first line belongs to neither part.
        {"\xEF\xBB\xBF---\ntitle: A\n---\nBody", "title: A", "Body"},
        {"\xEF\xBB\xBF---\r\ntitle: A\r\n---\r\nBody\r\n", "title: A", "Body\n"},
        {"\xEF\xBB\xBF# Only a body\n", std::nullopt, "# Only a body\n"},
        {"\xEF\xBB\xBF", std::nullopt, ""},
        {"\xEF\xBB\xBF\xEF\xBB\xBF---\na: 1\n---\n", std::nullopt, "\xEF\xBB\xBF---\na: 1\n---\n"},
        {"Body \xEF\xBB\xBF---\n", std::nullopt, "Body \xEF\xBB\xBF---\n"},
    };
    for (const Case& c : cases) {
        auto split = Frontmatter::split(c.text);
        EXPECT_EQ(split.yaml, c.yaml) << c.text;
        EXPECT_EQ(split.body, c.body) << c.text;
        // A text given away splits the same way, its buffer kept as the body where it can be.
        const Frontmatter::Parsed copied = Frontmatter::parse(c.text);
        const Frontmatter::Parsed owned = Frontmatter::parseOwned(c.text);
        EXPECT_EQ(owned.body, c.body) << c.text;
        // ASSERT ends this test when owned's block presence differs from the case, before the
        // block's fields are dereferenced below.
        ASSERT_EQ(owned.frontmatter.has_value(), c.yaml.has_value()) << c.text;
        if (owned.frontmatter) {
            EXPECT_EQ(owned.frontmatter->raw, copied.frontmatter->raw) << c.text;
            EXPECT_EQ(owned.frontmatter->values, copied.frontmatter->values) << c.text;
        }
    }
}

// Three outcomes: no block leaves frontmatter absent and the body whole. An empty block is present
// but isEmpty. A block of prose is present with no values, yet raw still holds its text.
TEST(FrontmatterParse, BlocksAndBodies) {
    auto none = Frontmatter::parse("# Just a note\n");
    EXPECT_FALSE(none.frontmatter);
    EXPECT_EQ(none.body, "# Just a note\n");

    auto empty = Frontmatter::parse("---\n---\nBody");
    ASSERT_TRUE(empty.frontmatter);
    EXPECT_TRUE(empty.frontmatter->isEmpty());
    EXPECT_EQ(empty.body, "Body");

    auto prose = Frontmatter::parse("---\nA line of prose\n---\nBody");
    ASSERT_TRUE(prose.frontmatter);
    EXPECT_TRUE(prose.frontmatter->isEmpty());
    EXPECT_EQ(prose.frontmatter->raw, "A line of prose");
    EXPECT_EQ(prose.body, "Body");
}

TEST(FrontmatterParse, UnreadableBlocksGiveEmptyValues) {
    // 10,000 opening and 10,000 closing brackets make one deeply nested flow value.
    const std::string deep = "title: T\nx: " + std::string(10'000, '[') + std::string(10'000, ']');
    // Each input reaches parse but yields no values: a repeated key, a numeric key, an unclosed
    // list, a top-level sequence, an alias, the bare "yes" key and deep nesting. raw keeps the
    // exact text, and title and tags read nothing.
    for (const std::string& yaml : {std::string("a: 1\na: 2"), std::string("2024: x"), std::string("title: [unclosed"),
                                    std::string("- a\n- b"), std::string("a: &x [*x]"), std::string("yes: no"), deep}) {
        Frontmatter fm = frontmatter(yaml);
        EXPECT_TRUE(fm.isEmpty()) << yaml;
        EXPECT_EQ(fm.raw, yaml);
        EXPECT_FALSE(fm.title());
        EXPECT_TRUE(fm.tags().empty());
    }
}

// title must be a string: a quoted value keeps its spaces, while a number or an empty value gives
// none. tags accepts a list or a scalar; scalars in a list become strings, and a string is split
// on commas and spaces with a leading "#" removed. aliases keeps its "#".
TEST(FrontmatterReaders, TitleTagsAliases) {
    EXPECT_EQ(frontmatter("title: My Note").title(), "My Note");
    EXPECT_EQ(frontmatter("title: '  spaced  '").title(), "  spaced  ");
    EXPECT_FALSE(frontmatter("title: 42").title());
    EXPECT_FALSE(frontmatter("title:").title());

    struct Case {
        const char* yaml;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {"tags: [a, '#b']", {"a", "b"}},
        {"tags:\n  - x\n  - 3\n  - true", {"x", "3", "true"}},
        {"tags: 'a, #b c'", {"a", "b", "c"}},
        {"tags: 2024", {"2024"}},
        {"tags:", {}},
        {"other: 1", {}},
        {"tags: ['  spaced ', '']", {"  spaced ", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(frontmatter(c.yaml).tags(), c.tags) << c.yaml;
    EXPECT_EQ(frontmatter("aliases: [One, '#Two']").aliases(), (std::vector<std::string>{"One", "#Two"}));
}

// Every value is checked against both published and dropCap, so the two readers share one truth
// rule. For example, "-3" and quoted 'TRUE' are true, while "1.0", quoted 'y' and a list are
// false.
TEST(FrontmatterReaders, Flags) {
    struct Case {
        const char* value;
        bool expected;
    };
    const Case cases[] = {
        {"yes", true},    {"1", true},      {"on", true},      {"'Yes'", true},  {"true", true},  {"'TRUE'", true},
        {"-3", true},     {"'y'", false},   {"' true'", false}, {"1.0", false},  {"0", false},    {"no", false},
        {"'off'", false}, {"", false},      {"[true]", false}, {"2024-01-05", false},
    };
    for (const Case& c : cases) {
        std::string yaml = std::string("published: ") + c.value;
        EXPECT_EQ(frontmatter(yaml).published(), c.expected) << yaml;
        EXPECT_EQ(frontmatter(std::string("dropcap: ") + c.value).dropCap(), c.expected) << c.value;
    }
    EXPECT_FALSE(frontmatter("title: x").published());
}

// "ai" in any case selects ai mode, but enhance() stays false. Truthy values select structure and
// make enhance() true. A padded ' ai ' and the word "structure" itself give off.
TEST(FrontmatterReaders, EnhanceMode) {
    struct Case {
        const char* value;
        EnhanceMode mode;
        bool enhance;
    };
    const Case cases[] = {
        {"AI", EnhanceMode::ai, false},          {"ai", EnhanceMode::ai, false},
        {"true", EnhanceMode::structure, true}, {"yes", EnhanceMode::structure, true},
        {"on", EnhanceMode::structure, true},   {"1", EnhanceMode::structure, true},
        {"'true'", EnhanceMode::structure, true}, {"' ai '", EnhanceMode::off, false},
        {"structure", EnhanceMode::off, false}, {"false", EnhanceMode::off, false},
        {"0", EnhanceMode::off, false},
    };
    for (const Case& c : cases) {
        Frontmatter fm = frontmatter(std::string("enhance: ") + c.value);
        EXPECT_EQ(fm.enhanceMode(), c.mode) << c.value;
        EXPECT_EQ(fm.enhance(), c.enhance) << c.value;
    }
    EXPECT_EQ(frontmatter("title: x").enhanceMode(), EnhanceMode::off);
}

// author is trimmed, and a whitespace-only author is absent. description falls back to summary
// only when the description key is missing, not when it is empty.
TEST(FrontmatterReaders, DisplayStrings) {
    Frontmatter fm = frontmatter("author: '  Ann  '\ndescription: ''\nsummary: S\ncount: 7\nflag: no\nratio: 1.5");
    EXPECT_EQ(fm.author(), "Ann");
    EXPECT_FALSE(fm.description());  // "description" is present, so "summary" is not read
    EXPECT_EQ(frontmatter("summary: S").description(), "S");
    EXPECT_EQ(Frontmatter::displayString(lookup(fm.values, "count")), "7");
    EXPECT_EQ(Frontmatter::displayString(lookup(fm.values, "flag")), "false");
    EXPECT_EQ(Frontmatter::displayString(lookup(fm.values, "ratio")), "1.5");
    EXPECT_FALSE(Frontmatter::displayString(nullptr));
    YAMLValue null;
    EXPECT_FALSE(Frontmatter::displayString(&null));
    EXPECT_FALSE(frontmatter("author: '  '").author());

    // An empty updated string does not fall back to modified, but a missing updated key does.
    EXPECT_FALSE(frontmatter("updated: ''\nmodified: 2024-01-05").updated());
    EXPECT_TRUE(frontmatter("modified: 2024-01-05").updated());
}

// A date without a time must show the same calendar day from UTC-8 to UTC+14. This means it is not
// read as midnight UTC and then shifted into the zone.
TEST(FrontmatterReaders, DatesShowTheirCalendarDayInEveryZone) {
    ScopedLocale locale("en_US");
    for (const char* zone : {"America/Los_Angeles", "UTC", "Pacific/Kiritimati"}) {
        ScopedTimeZone tz(zone);
        Frontmatter fm = frontmatter("date: 2024-01-05\nupdated: 2024-12-31");
        EXPECT_EQ(fm.date(), "Jan 5, 2024") << zone;
        EXPECT_EQ(fm.updated(), "Dec 31, 2024") << zone;
    }
}

TEST(FrontmatterReaders, InstantsShowInTheLocalZone) {
    ScopedLocale locale("en_US");
    struct Case {
        const char* zone;
        const char* expected;
    };
    // Both inputs are the same instant: 22:00 at -5 on Jan 4 is 03:00Z on Jan 5. In Los Angeles
    // (UTC-8) that is 19:00 on Jan 4; in Tokyo (UTC+9) it is 12:00 on Jan 5.
    for (const Case& c : {Case{"America/Los_Angeles", "Jan 4, 2024"}, Case{"Asia/Tokyo", "Jan 5, 2024"}}) {
        ScopedTimeZone tz(c.zone);
        EXPECT_EQ(frontmatter("date: 2024-01-05T03:00:00Z").date(), c.expected) << c.zone;
        EXPECT_EQ(frontmatter("date: 2024-01-04 22:00:00 -5").date(), c.expected) << c.zone;
    }
}
