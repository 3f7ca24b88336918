/*
 * Tests YAMLLoader end to end. Plain scalars resolve by YAML 1.1 rules to null, bool, int, float,
 * date or string. Quotes, block literals and tags override that resolution. Maps keep document
 * order. Some texts are refused with YAMLError, and loadStringKeyedMap also requires a root map
 * with string keys. Further tests cover alias expansion and its size bound, the nesting depth
 * bound, and YAMLDate's epoch and ISO conversions. The helpers date, instant and kind build
 * expected values and label failures.
 */
#include "kit/markdown/yaml_loader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using welmora::YAMLDate;
using welmora::YAMLError;
using welmora::YAMLValue;
namespace YAMLLoader = welmora::YAMLLoader;

namespace {

YAMLDate date(int y, int m, int d) { return YAMLDate{y, m, d}; }
// The true field marks a date that carries a time of day. offset is in minutes east of UTC, so
// -05:00 is -300.
YAMLDate instant(int y, int mo, int d, int h, int mi, int s, double fraction = 0, int offset = 0) {
    return YAMLDate{y, mo, d, true, h, mi, s, fraction, offset};
}

std::string kind(const YAMLValue& v) {
    // Indexed by the variant's alternative index, so this order must follow the order of
    // YAMLValue's alternatives.
    static const char* names[] = {"null", "bool", "int", "float", "string", "date", "list", "map"};
    return names[v.value.index()];
}

}  // namespace

TEST(YAMLScalars, PlainScalarsResolveByYAML11Rules) {
    struct Case {
        const char* text;
        YAMLValue expected;
    };
    // Worked cases: "017" is octal 15, but "09" stays a string because 9 is not an octal digit.
    // "190:20:30" is base-60: 190*3600 + 20*60 + 30 = 685230. "1:60" stays a string because a part
    // after the first must be below 60. One past the int64 maximum stays a string rather than
    // wrapping. A date-only scalar needs two-digit month and day, while the timestamp form accepts
    // "2002-1-5". Impossible dates such as February 30, or February 29 in 2023, fall back to
    // strings.
    const Case cases[] = {
        {"", YAMLValue()}, {"~", YAMLValue()}, {"null", YAMLValue()}, {"Null", YAMLValue()}, {"NULL", YAMLValue()},
        {"nULL", std::string("nULL")},
        {"yes", true}, {"Yes", true}, {"YES", true}, {"on", true}, {"ON", true}, {"True", true},
        {"no", false}, {"Off", false}, {"FALSE", false},
        {"y", std::string("y")}, {"n", std::string("n")}, {"yEs", std::string("yEs")},
        {"42", std::int64_t{42}}, {"-17", std::int64_t{-17}}, {"+5", std::int64_t{5}}, {"0", std::int64_t{0}},
        {"1_000", std::int64_t{1000}}, {"0b1010", std::int64_t{10}}, {"017", std::int64_t{15}},
        {"0o17", std::int64_t{15}}, {"0x1F", std::int64_t{31}}, {"-0x_ff", std::int64_t{-255}},
        {"1:30", std::int64_t{90}}, {"190:20:30", std::int64_t{685230}},
        {"09", std::string("09")}, {"0b", std::string("0b")}, {"1:60", std::string("1:60")},
        {"9223372036854775807", std::int64_t{9223372036854775807}},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::string("9223372036854775808")},
        {"1.0", 1.0}, {"-2.5", -2.5}, {".5", 0.5}, {"1.", 1.0}, {"6.8523015e+5", 685230.15}, {"1e3", 1000.0},
        {"1_000.5", 1000.5}, {"190:20:30.15", 685230.15}, {".inf", std::numeric_limits<double>::infinity()},
        {"-.Inf", -std::numeric_limits<double>::infinity()},
        {".", std::string(".")}, {"1.2.3", std::string("1.2.3")}, {"e5", std::string("e5")}, {"1e", std::string("1e")},
        {"2024-01-05", date(2024, 1, 5)},
        {"2001-12-14t21:59:43.10-05:00", instant(2001, 12, 14, 21, 59, 43, 0.1, -300)},
        {"2001-12-14 21:59:43.10 -5", instant(2001, 12, 14, 21, 59, 43, 0.1, -300)},
        {"2001-12-15T02:59:43.1Z", instant(2001, 12, 15, 2, 59, 43, 0.1)},
        {"2002-1-5 1:02:03", instant(2002, 1, 5, 1, 2, 3)},
        {"2024-1-05", std::string("2024-1-05")}, {"2024-02-30", std::string("2024-02-30")},
        {"2024-13-01", std::string("2024-13-01")}, {"2024-02-29", date(2024, 2, 29)},
        {"2023-02-29", std::string("2023-02-29")}, {"2024-01-05T25:00:00", std::string("2024-01-05T25:00:00")},
        {"hello world", std::string("hello world")},
    };
    for (const Case& c : cases) {
        YAMLValue v = YAMLLoader::resolvePlainScalar(c.text);
        // Floats are compared with EXPECT_DOUBLE_EQ because a value parsed from text such as
        // "190:20:30.15" may differ from the literal 685230.15 in its last bits.
        if (const double* d = c.expected.real()) {
            ASSERT_NE(v.real(), nullptr) << c.text << " gave " << kind(v);
            EXPECT_DOUBLE_EQ(*v.real(), *d) << c.text;
        } else {
            EXPECT_EQ(v, c.expected) << c.text << " gave " << kind(v);
        }
    }
    // NaN is checked on its own, since NaN never compares equal to itself.
    YAMLValue nan = YAMLLoader::resolvePlainScalar(".NaN");
    ASSERT_NE(nan.real(), nullptr);
    EXPECT_TRUE(std::isnan(*nan.real()));
}

TEST(YAMLScalars, QuotedBlockAndTaggedScalars) {
    // Expected results: the quoted 'yes' stays a string. A block literal keeps its final newline,
    // giving "true\n". !!str keeps a date as text. !!int turns the quoted "7" into 7. The unknown
    // tag !custom leaves 12 to plain resolution, while the bare "!" forces a string.
    auto map = YAMLLoader::loadStringKeyedMap(
        "a: 'yes'\nb: \"42\"\nc: |\n  true\nd: !!str 2024-01-05\ne: !!int \"7\"\nf: !custom 12\ng: ! 12\n");
    ASSERT_TRUE(map);
    EXPECT_EQ(*lookup(*map, "a"), YAMLValue(std::string("yes")));
    EXPECT_EQ(*lookup(*map, "b"), YAMLValue(std::string("42")));
    EXPECT_EQ(*lookup(*map, "c"), YAMLValue(std::string("true\n")));
    EXPECT_EQ(*lookup(*map, "d"), YAMLValue(std::string("2024-01-05")));
    EXPECT_EQ(*lookup(*map, "e"), YAMLValue(std::int64_t{7}));
    EXPECT_EQ(*lookup(*map, "f"), YAMLValue(std::int64_t{12}));
    EXPECT_EQ(*lookup(*map, "g"), YAMLValue(std::string("12")));
    // A standard tag whose text cannot become that type is an error, not a fallback to a string.
    EXPECT_THROW(YAMLLoader::load("a: !!int abc"), YAMLError);
}

TEST(YAMLLoad, StructuresKeepDocumentOrder) {
    // The keys z, a, m are out of alphabetical order, so the assertions below show that insertion
    // order is kept rather than sorted.
    auto root = YAMLLoader::load("z: 1\na:\n  - x\n  - [1, two]\nm: {k: v, n: ~}\n");
    ASSERT_TRUE(root);
    const auto* map = root->map();
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->size(), 3u);
    EXPECT_EQ((*map)[0].first, "z");
    EXPECT_EQ((*map)[1].first, "a");
    EXPECT_EQ((*map)[1].second,
              YAMLValue(YAMLValue::List{std::string("x"), YAMLValue::List{std::int64_t{1}, std::string("two")}}));
    EXPECT_EQ((*map)[2].second, YAMLValue(YAMLValue::Map{{"k", std::string("v")}, {"n", YAMLValue()}}));
    // textForm writes a nested list back in flow style, with plain items unquoted.
    EXPECT_EQ(welmora::textForm((*map)[1].second), "[x, [1, two]]");
}

TEST(YAMLLoad, EmptyAndCommentOnlyTextsHoldNoDocument) {
    // An empty optional, not an exception, stands for "no document".
    EXPECT_FALSE(YAMLLoader::load(""));
    EXPECT_FALSE(YAMLLoader::load("# just a comment\n"));
    EXPECT_FALSE(YAMLLoader::loadStringKeyedMap("\n\n"));
}

TEST(YAMLLoad, RefusedTexts) {
    const char* refused[] = {
        "a: 1\na: 2\n",                 // repeated key
        "a: 1\nb:\n  c: 1\n  c: 2\n",   // repeated key in a nested map
        "\"caf\u00e9\": 1\n\"cafe\u0301\": 2\n",  // canonically equivalent keys
        "a: [1, 2\n",                   // unclosed flow list
        "a: b: c\n",                    // syntax error
        "a: *nowhere\n",                // unknown alias
        "? [a, b]\n: c\n",              // list as key
        "a: 1\n---\nb: 2\n",            // two documents
        "a: \"\xff\"\n",                // not UTF-8
    };
    // Each text must throw YAMLError; returning an empty optional would fail the test.
    for (const char* text : refused) EXPECT_THROW(YAMLLoader::load(text), YAMLError) << text;
}

TEST(YAMLLoad, StringKeyedRootRequired) {
    EXPECT_TRUE(YAMLLoader::loadStringKeyedMap("title: A\n"));
    // Keys that resolve to an int, bool, null, date or float are refused at the root, as are a
    // list root and a bare scalar root.
    for (const char* text : {"2024: x\n", "yes: 1\n", "~: a\n", "2024-01-05: a\n", "1.5: a\n", "- a\n", "just text\n"}) {
        EXPECT_THROW(YAMLLoader::loadStringKeyedMap(text), YAMLError) << text;
    }
    // Nested maps keep keys that are not strings in their text form.
    auto map = YAMLLoader::loadStringKeyedMap("history:\n  2023: started\n  yes: ok\n");
    ASSERT_TRUE(map);
    EXPECT_EQ(*lookup(*map, "history"),
              YAMLValue(YAMLValue::Map{{"2023", std::string("started")}, {"true", std::string("ok")}}));
}

// Short blocks of "key: words" and "key: [words]" lines are read without the full parser; they
// must come out exactly as the full parser composes them.
TEST(YAMLLoad, SimpleBlocksReadAsTheFullParserReadsThem) {
    // The texts mix dates, bools, nulls, hex numbers, spaced words, a missing final newline and a
    // time-like suffix. Whatever path loadStringKeyedMap takes for them must compose the same
    // values that load does.
    const char* texts[] = {
        "title: Hello  world again\ntags: [a, 2024-01-05, yes, 12]\ndate: 2024-01-05\n",
        "count: 12\npublished: true\nratio: 1.5\nnothing: null\npath: a/b.c\nhex: 0x1F\n",
        "k_1-x: b -c\nupdated: 2025-12-28",
        "when: 2024-01-05 10.30\nlist: [x]\nword: No\n",
    };
    for (const char* text : texts) {
        const auto map = YAMLLoader::loadStringKeyedMap(text);
        const auto root = YAMLLoader::load(text);
        ASSERT_TRUE(map && root && root->map()) << text;
        // Both results are wrapped in YAMLValue so the two maps are compared as whole values.
        EXPECT_EQ(YAMLValue(*map), YAMLValue(*root->map())) << text;
    }
    // A repeated key is refused, and a long block of keys reads whole.
    EXPECT_THROW(YAMLLoader::loadStringKeyedMap("a: x\nb: y\na: z\n"), YAMLError);
    std::string many;
    // 200 keys make a block far longer than the short ones above; every key must survive, and the
    // result must match the full parser.
    for (int i = 0; i < 200; ++i) many += "key" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
    const auto map = YAMLLoader::loadStringKeyedMap(many);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 200u);
    EXPECT_EQ(YAMLValue(*map), YAMLValue(*YAMLLoader::load(many)->map()));
}

TEST(YAMLLoad, AliasesAreExpanded) {
    // "*n : y" uses an alias as a key: n names the scalar x, so the key is "x".
    auto map = YAMLLoader::loadStringKeyedMap("base: &b [1, 2]\ncopy: *b\nname: &n x\n*n : y\n");
    ASSERT_TRUE(map);
    EXPECT_EQ(*lookup(*map, "copy"), *lookup(*map, "base"));
    EXPECT_EQ(*lookup(*map, "x"), YAMLValue(std::string("y")));
}

TEST(YAMLLoad, AliasExpansionIsBounded) {
    // Each level holds nine copies of the one before: 9^9 strings if expanded.
    std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
    std::string prev = "a";
    // Levels b to j each hold nine aliases to the level before, so a full expansion multiplies the
    // string count by nine at every level.
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string name(1, c);
        laughs += name + ": &" + name + " [";
        for (int i = 0; i < 9; ++i) laughs += (i ? ",*" : "*") + prev;
        laughs += "]\n";
        prev = name;
    }
    EXPECT_THROW(YAMLLoader::load(laughs), YAMLError);

    // One big string copied many times counts by its bytes.
    std::string big = "s: &s " + std::string(50'000, 'x') + "\nl: [";
    for (int i = 0; i < 30; ++i) big += (i ? ",*s" : "*s");
    big += "]\n";
    EXPECT_THROW(YAMLLoader::load(big), YAMLError);
}

TEST(YAMLLoad, NestingDepthIsBounded) {
    // 60 levels load, and 65 are refused, so the depth limit falls between them.
    EXPECT_TRUE(YAMLLoader::load(std::string(60, '[') + std::string(60, ']')));
    for (std::size_t depth : {65u, 100'000u}) {
        EXPECT_THROW(YAMLLoader::load(std::string(depth, '[') + std::string(depth, ']')), YAMLError) << depth;
        // Unclosed brackets must also end in YAMLError, even at a depth of 100,000, rather than in
        // deep recursion.
        EXPECT_THROW(YAMLLoader::load(std::string(depth, '[')), YAMLError) << depth;
    }
    // Aliases cannot stack nesting beyond the limit either.
    std::string stacked = "a: &a " + std::string(40, '[') + std::string(40, ']') + "\nb: &b " + std::string(40, '[') +
                          "*a" + std::string(40, ']') + "\n";
    EXPECT_THROW(YAMLLoader::load(stacked), YAMLError);
}

TEST(YAMLDate, EpochSecondsAndISOText) {
    EXPECT_EQ(date(1970, 1, 1).epochSeconds(), 0);
    EXPECT_EQ(date(2024, 1, 5).epochSeconds(), 1704412800);
    EXPECT_EQ(date(1969, 12, 31).epochSeconds(), -86400);
    // An offset of +330 minutes (+05:30) means 10:30 local time is 05:00 UTC, so the result is
    // midnight plus 5*3600 seconds.
    EXPECT_EQ(instant(2024, 1, 5, 10, 30, 0, 0, 330).epochSeconds(), 1704412800 + 5 * 3600);
    EXPECT_EQ(date(2024, 1, 5).isoString(), "2024-01-05");
    // A zero offset is written as Z, and a fraction is written only when it is nonzero.
    EXPECT_EQ(instant(2024, 1, 5, 10, 30, 0).isoString(), "2024-01-05T10:30:00Z");
    EXPECT_EQ(instant(2024, 1, 5, 10, 30, 0, 0.5, -330).isoString(), "2024-01-05T10:30:00.5-05:30");
}
