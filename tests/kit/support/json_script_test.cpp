#include "kit/support/json_script.hpp"

#include <gtest/gtest.h>

using welmora::jsonForScript;
using nlohmann::json;

TEST(JsonForScript, EscapesWhatCouldEndTheScriptOrBreakAString) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    const Case cases[] = {
        {"</script><script>alert(1)</script>",
         R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
        {"<!-- comment -->", R"("\u003c!-- comment --\u003e")"},
        {"a & b", R"("a \u0026 b")"},
        {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
        {"quote \" back \\ tab \t nl \n", R"("quote \" back \\ tab \t nl \n")"},
        {"Zürich 🌿 \u2027", "\"Zürich 🌿 \u2027\""},  // other characters stay UTF-8
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        std::string out = jsonForScript(c.text);
        EXPECT_EQ(out, c.encoded) << c.text;
        // The escaping never changes the value: the output parses back equal to the input text.
        EXPECT_EQ(json::parse(out), json(c.text)) << c.text;
        EXPECT_EQ(out.find('<'), std::string::npos);
    }
}

TEST(JsonForScript, EncodesArraysAndObjectsAndRefusesInvalidUtf8) {
    EXPECT_EQ(jsonForScript(json::array()), "[]");
    EXPECT_EQ(jsonForScript(json::array({"a<b", "c"})), R"(["a\u003cb","c"])");
    EXPECT_EQ(jsonForScript(json{{"k>", 1}}), R"({"k\u003e":1})");
    EXPECT_EQ(jsonForScript(json(std::string("bad \xff byte"))), "null");
    // One malformed element makes the whole array encode as "null", not just that element.
    EXPECT_EQ(jsonForScript(json::array({"ok", std::string("\xc3")})), "null");
}
