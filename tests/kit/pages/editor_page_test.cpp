/*
 * Tests EditorPage::render, which writes the HTML page for the code editor. The page is a fixed
 * skeleton with the note text, note names and tags JSON-encoded into the script that calls
 * WelmoraEditor.create. It includes handlers that post typed messages stamped with a version.
 * Optional appearance CSS, a read-only notice and an opening place are added when given.
 * contentArgument pulls out the encoded note text so the escaping can be checked exactly.
 */
#include "kit/pages/editor_page.hpp"

#include <gtest/gtest.h>

using welmora::Appearance;
namespace EditorPage = welmora::EditorPage;

namespace {

// The first argument of WelmoraEditor.create after the element, up to ", {".
std::string contentArgument(const std::string& page) {
    // The text between this element argument and the start of the options object is the encoded
    // content, whatever characters it contains.
    const std::string open = "document.getElementById(\"editor\"), ";
    auto from = page.find(open);
    auto to = page.find(", {\n        dark: dark,", from);
    // Either marker missing gives "<missing>", so a changed page layout shows up as a plain
    // mismatch.
    if (from == std::string::npos || to == std::string::npos) return "<missing>";
    from += open.size();
    return page.substr(from, to - from);
}

}  // namespace

TEST(EditorPage, WritesTheFixedPageAroundTheEncodedValues) {
    std::string page = EditorPage::render("# Plan", {"Plan", "Ideas"}, {"work"}, std::nullopt);
    // The head must match byte for byte, including the editor script loaded from the welmora-asset
    // URL.
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                                 "<meta name=\"color-scheme\" content=\"light dark\">\n"
                                 "<style>html, body { height: 100%; margin: 0; } #editor, .cm-editor { height: 100vh; }\n"
                                 "</style>\n<script src=\"welmora-asset://assets/cm6.js\"></script>\n</head>\n"));
    EXPECT_EQ(contentArgument(page), "\"# Plan\"");
    EXPECT_NE(page.find("        notes: [\"Plan\",\"Ideas\"],\n        tags: [\"work\"],\n"), std::string::npos);
    // post stamps each message with the current version. welmoraSetContent updates that version
    // only when it receives a number, so the host can tie later messages to the text it last sent.
    const char* handlers[] = {
        "onChange: function (c) { post({ type: \"change\", content: c }); },",
        "onSave: function (c) { post({ type: \"save\", content: c }); },",
        "onFocus: function () { post({ type: \"focus\" }); },",
        "onBlur: function () { post({ type: \"blur\" }); },",
        "onWikilink: function (t) { post({ type: \"wikilink\", target: t }); },",
        "window.welmoraSetContent = function (c, v) {\n"
        "        if (typeof v === \"number\") version = v;\n"
        "        window.WelmoraEditor.setContent(c);\n"
        "    };",
        "var version = 0;\n"
        "    function post(msg) { msg.version = version; window.webkit.messageHandlers.editor.postMessage(msg); }",
    };
    for (const char* h : handlers) EXPECT_NE(page.find(h), std::string::npos) << h;
    EXPECT_TRUE(page.ends_with("})();\n</script>\n</body>\n</html>"));
}

TEST(EditorPage, NoteTextAndNamesCannotLeaveTheScript) {
    struct Case {
        std::string content;
        std::string encoded;
    };
    const Case cases[] = {
        {"a </script><script>alert(1)</script>", R"("a \u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
        {"<!-- x", R"("\u003c!-- x")"},
        {"q \" b \\ t \t n \n & \u2028", R"("q \" b \\ t \t n \n \u0026 \u2028")"},
        {std::string("bad \xff"), "null"},
    };
    for (const auto& c : cases) {
        std::string page = EditorPage::render(c.content, {"</script>"}, {"<b>"}, std::nullopt);
        EXPECT_EQ(contentArgument(page), c.encoded) << c.content;
        // Hostile note names and tags are passed too; no "</script><" sequence may survive
        // anywhere in the page.
        EXPECT_EQ(page.find("</script><"), std::string::npos) << c.content;
        EXPECT_NE(page.find("notes: [\"\\u003c/script\\u003e\"]"), std::string::npos);
        EXPECT_NE(page.find("tags: [\"\\u003cb\\u003e\"]"), std::string::npos);
    }
}

TEST(EditorPage, EmptyListsAndAppearanceStyle) {
    std::string plain = EditorPage::render("", {}, {}, std::nullopt);
    // Empty lists are still written as [] so the options object keeps the same keys.
    EXPECT_NE(plain.find("notes: [],\n        tags: [],"), std::string::npos);
    EXPECT_EQ(contentArgument(plain), "\"\"");

    Appearance sepia;
    sepia.theme = Appearance::Theme::sepia;
    std::string styled = EditorPage::render("", {}, {}, sepia);
    // The appearance's editor CSS follows the fixed editor rule inside the same style element.
    std::string expected = "#editor, .cm-editor { height: 100vh; }\n" + sepia.editorCSS() + "</style>";
    EXPECT_NE(styled.find(expected), std::string::npos);
    EXPECT_NE(styled.find("#f4ecd8"), std::string::npos);
}

// A note that cannot be edited: the notice (escaped) above an editor created read-only; without a
// notice the editor takes typing.
TEST(EditorPage, AReadOnlyPageShowsItsNoticeAboveTheEditor) {
    // The notice is HTML-escaped, and the body gets the read-only class so the page can style it.
    const std::string page = EditorPage::render("", {}, {}, std::nullopt, std::string("Not <UTF-8> & read-only"));
    EXPECT_NE(page.find("<body class=\"read-only\">\n<div id=\"read-only-notice\" role=\"status\">Not &lt;UTF-8&gt; &amp; read-only</div>\n"
                        "<div id=\"editor\"></div>"),
              std::string::npos);
    EXPECT_NE(page.find(",\n        readOnly: true,\n"), std::string::npos);
    const std::string plain = EditorPage::render("", {}, {}, std::nullopt);
    // Without a notice, neither the readOnly option nor the read-only class or notice is written.
    EXPECT_EQ(plain.find("readOnly"), std::string::npos);
    EXPECT_EQ(plain.find("read-only"), std::string::npos);
    EXPECT_NE(plain.find("<body>\n<div id=\"editor\"></div>"), std::string::npos);
}

// A page opens at the place it is given (the editor clamps it to the text), else with none.
TEST(EditorPage, APageOpensAtThePlaceGiven) {
    // The place is written as an object literal with its fields in declaration order, and the
    // negative offset is kept as given.
    const std::string page = EditorPage::render("# Plan", {}, {}, std::nullopt, std::nullopt, 3,
                                                EditorPage::Place{.anchor = 2, .head = 5, .top = 1, .offset = -4});
    EXPECT_NE(page.find(",\n        place: { anchor: 2, head: 5, top: 1, offset: -4 },\n"), std::string::npos);
    // With no place given, the place option is left out entirely.
    EXPECT_EQ(EditorPage::render("# Plan", {}, {}, std::nullopt).find("place:"), std::string::npos);
}
