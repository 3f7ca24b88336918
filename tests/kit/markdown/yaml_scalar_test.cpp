/*
 * Checks that YAMLScalar::write leaves a scalar plain only when the loader reads that plain text
 * back as the same string, and quotes it otherwise. It also checks that YAMLScalar::doubleQuoted
 * reads back unchanged both as a block value and inside a flow list. readBack places the written
 * text in a one-key YAML map, or in a one-element flow list under that key, and loads it with
 * YAMLLoader. When the map, list or value has another shape or type, readBack returns a marker
 * string, so the comparison fails and shows what went wrong.
 */
#include "kit/markdown/yaml_scalar.hpp"

#include "kit/markdown/yaml_loader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace YAMLScalar = welmora::YAMLScalar;
using Context = welmora::YAMLScalar::Context;

namespace {

// The string a written scalar reads back as, or "(not a string)".
std::string readBack(const std::string& written, Context context) {
    // In flowList context the text goes between brackets, so a comma or bracket in it would split
    // or close the list unless it is quoted.
    std::string document = context == Context::flowList ? "k: [" + written + "]" : "k: " + written;
    auto map = welmora::YAMLLoader::loadStringKeyedMap(document);
    // The markers contain parentheses, which no case text contains, so a marker never equals an
    // expected value by chance.
    if (!map || map->size() != 1) return "(not one key)";
    const welmora::YAMLValue* value = &(*map)[0].second;
    if (context == Context::flowList) {
        if (!value->list() || value->list()->size() != 1) return "(not one element)";
        value = &value->list()->front();
    }
    // A value that resolves to a number, bool, null or date gives "(not a string)", which is why
    // "2024", "yes" and "Null" must be written quoted.
    return value->string() ? *value->string() : "(not a string)";
}

}  // namespace

TEST(YAMLScalar, WritesPlainOnlyWhatReadsBackAsItself) {
    struct Case {
        std::string text;
        Context context;
        std::string written;
    };
    const Case cases[] = {
        {"plain words", Context::blockValue, "plain words"},
        {"project/alpha", Context::flowList, "project/alpha"},
        {"node.js", Context::flowList, "node.js"},
        {"c#", Context::flowList, "c#"},
        {"Yes, minister", Context::blockValue, "Yes, minister"},
        {"x, y", Context::flowList, "\"x, y\""},
        {"[list]", Context::flowList, "\"[list]\""},
        {"a]", Context::flowList, "\"a]\""},
        {"a: b", Context::blockValue, "\"a: b\""},
        {"a #b", Context::blockValue, "\"a #b\""},
        {"&anchor x", Context::blockValue, "\"&anchor x\""},
        {"!!str x", Context::blockValue, "\"!!str x\""},
        {"|", Context::blockValue, "\"|\""},
        {" padded ", Context::blockValue, "\" padded \""},
        {"", Context::blockValue, "\"\""},
        {"2024", Context::blockValue, "\"2024\""},
        {"0017", Context::flowList, "\"0017\""},
        {"yes", Context::flowList, "\"yes\""},
        {"Null", Context::blockValue, "\"Null\""},
        {"2024-01-05", Context::blockValue, "\"2024-01-05\""},
        {"two\nlines", Context::blockValue, "\"two\\nlines\""},
        {"say \"hi\" \\ bye", Context::blockValue, "say \"hi\" \\ bye"},
        {"\"quoted\"", Context::blockValue, "\"\\\"quoted\\\"\""},
        {"bell\x07 tab\t nel\xC2\x85 bom\xEF\xBB\xBF", Context::blockValue,
         "\"bell\\x07 tab\\t nel\\N bom\\uFEFF\""},
        {"c1\xC2\x80", Context::flowList, "\"c1\\u0080\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string written = YAMLScalar::write(c.text, c.context);
        EXPECT_EQ(written, c.written);
        // The written form must read back as the original text, not merely match the expected
        // spelling.
        EXPECT_EQ(readBack(written, c.context), c.text);
        // A double-quoted scalar reads back in either place.
        EXPECT_EQ(readBack(YAMLScalar::doubleQuoted(c.text), Context::blockValue), c.text);
        // doubleQuoted takes no context, so its single output must hold up in both places.
        EXPECT_EQ(readBack(YAMLScalar::doubleQuoted(c.text), Context::flowList), c.text);
    }
}

TEST(YAMLScalar, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // The literal is split after \xFF so that the "b" is not read as part of the hex escape. The
    // lone 0xFF byte is not valid UTF-8 and is written as U+FFFD, whose UTF-8 bytes are EF BF BD.
    EXPECT_EQ(YAMLScalar::doubleQuoted("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\"");
}
