/*
 * Checks JSONValue, a seven-kind variant that parse fills from text, fromJSON from an nlohmann
 * tree and fromYAML from loaded frontmatter, and that toJSON turns back into an nlohmann tree. The
 * tests pin which kind each number lands in and how deep nesting may go before a JSONReadError.
 * They also pin which values toJSON refuses with JSONWriteError and how intValue reads integers
 * out of numbers and strings.
 */
#include "server/json_value.hpp"

#include "kit/markdown/yaml_loader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using welmora::JSONValue;

namespace {

enum Kind { String, Int, Double, Bool, Array, Object, Null };  // the order of the variant

// Relies on Kind listing the variant's alternatives in the same order, so reordering either one
// breaks every kind check.
Kind kindOf(const JSONValue& value) { return static_cast<Kind>(value.value.index()); }

// nested(3) gives "[[[]]]", three arrays each inside the last.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

}  // namespace

TEST(JSONValue, ReadsEachKindInTheFixedOrder) {
    struct Case {
        const char* text;
        Kind kind;
        const char* written;  // the value written back
    };
    // An integer literal stays Int while it fits in int64, so "-0" becomes 0, while
    // 9223372036854775808, one past the maximum, falls to Double and is written
    // 9.223372036854776e+18. Any fraction or exponent makes a Double written with a decimal point.
    // Objects come back with keys sorted, and of duplicate keys the last is kept.
    const Case cases[] = {
        {"1", Int, "1"},
        {"-0", Int, "0"},
        {"1.5", Double, "1.5"},
        {"1.0", Double, "1.0"},
        {"1e2", Double, "100.0"},
        {"true", Bool, "true"},
        {"false", Bool, "false"},
        {"\"1\"", String, "\"1\""},
        {"null", Null, "null"},
        {"[1,\"a\",null]", Array, "[1,\"a\",null]"},
        {"{}", Object, "{}"},
        {"[]", Array, "[]"},
        {"9223372036854775807", Int, "9223372036854775807"},
        {"-9223372036854775808", Int, "-9223372036854775808"},
        {"9223372036854775808", Double, "9.223372036854776e+18"},
        {" {\"b\":{\"c\":[true]},\"a\":\"x/y\"} ", Object, "{\"a\":\"x/y\",\"b\":{\"c\":[true]}}"},
        {"{\"k\":1,\"k\":2}", Object, "{\"k\":2}"},
    };
    for (const Case& c : cases) {
        const JSONValue value = JSONValue::parse(c.text);
        EXPECT_EQ(kindOf(value), c.kind) << c.text;
        EXPECT_EQ(value.toJSON().dump(), c.written) << c.text;
        // A tree parsed by nlohmann itself must map to the same kind as parse gives.
        EXPECT_EQ(kindOf(JSONValue::fromJSON(nlohmann::json::parse(c.text))), c.kind) << c.text;
    }
    const JSONValue array = JSONValue::parse("[1,\"a\",null]");
    ASSERT_EQ(array.array()->size(), 3u);
    EXPECT_EQ(kindOf((*array.array())[0]), Int);
    EXPECT_EQ(kindOf((*array.array())[1]), String);
    EXPECT_EQ(kindOf((*array.array())[2]), Null);
}

// member finds only exact, case-sensitive keys of an object; on an array it returns nullptr even
// for a key that looks like an index.
TEST(JSONValue, MemberLooksUpObjectsOnly) {
    const JSONValue object = JSONValue::parse(R"({"a":{"b":2}})");
    ASSERT_NE(object.member("a"), nullptr);
    EXPECT_EQ(object.member("a")->member("b")->intValue(), 2);
    EXPECT_EQ(object.member("A"), nullptr);
    EXPECT_EQ(JSONValue::parse("[1]").member("0"), nullptr);
}

TEST(JSONValue, RefusesMalformedText) {
    // Besides broken syntax, a lone space, single quotes, a comment, an invalid byte in a string
    // and 1e400, which overflows a double, are all refused.
    for (const char* text : {"", " ", "[", "{\"a\":}", "tru", "1 2", "[1,]", "{\"a\" 1}", "'a'", "\"a\xff\"", "1e400", "// x\n1"}) {
        EXPECT_THROW(JSONValue::parse(text), welmora::JSONReadError) << '"' << text << '"';
    }
    try {
        JSONValue::parse("{");
        FAIL();
    } catch (const welmora::JSONReadError& error) {
        EXPECT_NE(std::string(error.what()).find("parse error"), std::string::npos) << error.what();
    }
}

// Exactly maxDepth levels read; one more, or 100000 unclosed arrays or objects, throw
// JSONReadError.
TEST(JSONValue, BoundsNestingInsteadOfExhaustingTheStack) {
    EXPECT_EQ(kindOf(JSONValue::parse(nested(JSONValue::maxDepth))), Array);
    EXPECT_THROW(JSONValue::parse(nested(JSONValue::maxDepth + 1)), welmora::JSONReadError);
    EXPECT_THROW(JSONValue::parse(std::string(100000, '[')), welmora::JSONReadError);
    EXPECT_THROW(JSONValue::parse(nested(100000)), welmora::JSONReadError);
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_THROW(JSONValue::parse(objects), welmora::JSONReadError);

    // A tree the caller parsed itself is bounded the same way when converted.
    EXPECT_EQ(kindOf(JSONValue::fromJSON(nlohmann::json::parse(nested(JSONValue::maxDepth)))), Array);
    EXPECT_THROW(JSONValue::fromJSON(nlohmann::json::parse(nested(JSONValue::maxDepth + 1))), welmora::JSONReadError);
    EXPECT_THROW(JSONValue::fromJSON(nlohmann::json::parse(nested(100000))), welmora::JSONReadError);
}

// A non-finite double makes toJSON throw JSONWriteError even when buried in an array or an object
// member, while a finite double writes normally.
TEST(JSONValue, NonFiniteNumbersHaveNoJSONForm) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const JSONValue cases[] = {
        JSONValue(nan),
        JSONValue(inf),
        JSONValue(-inf),
        JSONValue(JSONValue::Array{1, JSONValue(JSONValue::Array{inf})}),
        JSONValue(JSONValue::Object{{"a", "x"}, {"b", nan}}),
    };
    for (const JSONValue& value : cases) EXPECT_THROW(value.toJSON(), welmora::JSONWriteError);
    EXPECT_EQ(JSONValue(2.5).toJSON().dump(), "2.5");
}

// A double is truncated toward zero, 2.9 to 2 and -2.9 to -2, and gives nothing outside int64;
// -2^63 fits exactly and 2^63 does not. A string reads only as one optional sign then decimal
// digits, leading zeros allowed, in range, with no spaces, fraction, exponent or hex. Bools, null,
// arrays and objects give nothing.
TEST(JSONValue, IntegerView) {
    const std::vector<std::pair<JSONValue, std::optional<std::int64_t>>> cases = {
        {JSONValue(42), 42},
        {JSONValue(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
        {JSONValue(2.9), 2},
        {JSONValue(-2.9), -2},
        {JSONValue(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
        {JSONValue(9223372036854775808.0), std::nullopt},
        {JSONValue(1e300), std::nullopt},
        {JSONValue(std::numeric_limits<double>::infinity()), std::nullopt},
        {JSONValue(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {JSONValue("42"), 42},
        {JSONValue("+7"), 7},
        {JSONValue("-0"), 0},
        {JSONValue("-12"), -12},
        {JSONValue("007"), 7},
        {JSONValue("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
        {JSONValue("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
        {JSONValue("9223372036854775808"), std::nullopt},
        {JSONValue("-9223372036854775809"), std::nullopt},
        {JSONValue("99999999999999999999999"), std::nullopt},
        {JSONValue(" 42"), std::nullopt},
        {JSONValue("42 "), std::nullopt},
        {JSONValue("4.0"), std::nullopt},
        {JSONValue("1e3"), std::nullopt},
        {JSONValue(""), std::nullopt},
        {JSONValue("+"), std::nullopt},
        {JSONValue("-"), std::nullopt},
        {JSONValue("+-1"), std::nullopt},
        {JSONValue("--1"), std::nullopt},
        {JSONValue("0x10"), std::nullopt},
        {JSONValue(true), std::nullopt},
        {JSONValue(nullptr), std::nullopt},
        {JSONValue(JSONValue::Array{1}), std::nullopt},
        {JSONValue(JSONValue::Object{{"a", 1}}), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(value.intValue(), expected) << value.toJSON().dump();
    }
}

// Frontmatter maps by kind: ~ to null, yes to true, and a quoted date stays a string. Each
// unquoted timestamp becomes UTC text with whole seconds, so a +02:00 offset moves the hour back
// by two and fractional seconds are dropped. A bare date becomes midnight UTC, inside lists as
// well.
TEST(JSONValue, FromFrontmatterValues) {
    const auto yaml = welmora::YAMLLoader::load(
        "nothing: ~\n"
        "flag: yes\n"
        "count: 3\n"
        "ratio: 0.5\n"
        "quoted: \"2024-05-01\"\n"
        "instant: 2024-05-01T08:30:00Z\n"
        "offset: 2024-05-01T10:30:00+02:00\n"
        "fraction: 2024-05-01T08:30:00.75Z\n"
        "day: 2024-05-01\n"
        "ancient: 0001-01-01\n"
        "dates: [2024-05-01]\n"
        "nested: {inner: {tags: [a, b]}}\n");
    ASSERT_TRUE(yaml.has_value());
    const JSONValue value = JSONValue::fromYAML(*yaml);
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "nothing": null, "flag": true, "count": 3, "ratio": 0.5, "quoted": "2024-05-01",
        "instant": "2024-05-01T08:30:00Z", "offset": "2024-05-01T08:30:00Z",
        "fraction": "2024-05-01T08:30:00Z", "day": "2024-05-01T00:00:00Z",
        "ancient": "0001-01-01T00:00:00Z", "dates": ["2024-05-01T00:00:00Z"],
        "nested": {"inner": {"tags": ["a", "b"]}}})");
    EXPECT_EQ(value.toJSON(), expected);
    // Integers and fractions keep separate kinds after conversion.
    EXPECT_EQ(kindOf(*value.member("count")), Int);
    EXPECT_EQ(kindOf(*value.member("ratio")), Double);
    // A default YAMLValue converts to null.
    EXPECT_TRUE(JSONValue::fromYAML(welmora::YAMLValue{}).isNull());
}

TEST(JSONValue, FrontmatterNumbersJSONCannotHoldKeepTheirYAMLText) {
    // JSON has no infinity and no NaN; a note's frontmatter must still have a JSON form.
    const auto yaml = welmora::YAMLLoader::load(
        "up: .inf\n"
        "plus: +.Inf\n"
        "down: -.INF\n"
        "none: .NaN\n"
        "list: [.inf, 1.5, -.inf]\n"
        "deep: {ratio: .nan}\n");
    ASSERT_TRUE(yaml.has_value());
    const JSONValue value = JSONValue::fromYAML(*yaml);
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "up": ".inf", "plus": ".inf", "down": "-.inf", "none": ".nan",
        "list": [".inf", 1.5, "-.inf"], "deep": {"ratio": ".nan"}})");
    // Infinities and NaN become lowercase strings with any plus sign dropped, while a finite
    // number beside them stays a number.
    EXPECT_EQ(value.toJSON(), expected);
}
