// The pages follow libadwaita's colour scheme, set once for the whole application.
#include "app/ui/web/editor_view.hpp"
#include "app/ui/web/reader_view.hpp"
#include "web_harness.hpp"

namespace {

using namespace welmora;
using namespace welmora::testing;

TEST(WebTheme, ReaderAndEditorPagesFollowTheStyleManager) {
    startToolkit();
    ReaderView reader([](const std::string&) {});
    EditorView editor;
    LoadCounter readerLoads(reader.widget()), editorLoads(editor.widget());
    const char* query = "window.matchMedia('(prefers-color-scheme: dark)').matches";
    struct Case {
        AdwColorScheme scheme;
        const char* dark;
    };
    const Case cases[] = {{ADW_COLOR_SCHEME_FORCE_LIGHT, "false"}, {ADW_COLOR_SCHEME_FORCE_DARK, "true"}};
    int token = 0;
    for (const auto& c : cases) {
        adw_style_manager_set_color_scheme(adw_style_manager_get_default(), c.scheme);
        ++token;
        reader.update({.html = "<!DOCTYPE html><title>" + std::to_string(token) + "</title>"});
        editor.update({.note = Note{"/v/a.md", "a.md"}, .reloadToken = token, .content = "text"});
        ASSERT_TRUE(readerLoads.waitFor(token));
        ASSERT_TRUE(editorLoads.waitFor(token));
        EXPECT_TRUE(evaluatesTo(WEBKIT_WEB_VIEW(reader.widget()), query, c.dark)) << "reader, dark " << c.dark;
        EXPECT_TRUE(evaluatesTo(WEBKIT_WEB_VIEW(editor.widget()), query, c.dark)) << "editor, dark " << c.dark;
        // The editor page picks its colours when it is made.
        EXPECT_EQ(evaluate(WEBKIT_WEB_VIEW(editor.widget()), "!!document.querySelector('.cm-editor')"), "true");
    }
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
}

// The editor draws a note's YAML frontmatter as data (muted, monospace, never as the heading the
// closing "---" would make of the line above), its headings bold without an underline, and its
// background in the window's own palette, light and dark.
TEST(WebTheme, TheEditorDrawsFrontmatterAsDataAndHeadingsWithoutUnderlineInTheWindowsPalette) {
    startToolkit();
    EditorView editor;
    ShownWindow shown(editor.widget(), "editor look");
    LoadCounter loads(editor.widget());
    auto* view = WEBKIT_WEB_VIEW(editor.widget());
    struct Case {
        AdwColorScheme scheme;
        const char* background;
    };
    const Case cases[] = {{ADW_COLOR_SCHEME_FORCE_LIGHT, "\"rgb(255, 255, 255)\""}, {ADW_COLOR_SCHEME_FORCE_DARK, "\"rgb(30, 30, 30)\""}};
    int token = 0;
    for (const auto& c : cases) {
        adw_style_manager_set_color_scheme(adw_style_manager_get_default(), c.scheme);
        ++token;
        editor.update({.note = Note{"/v/a.md", "a.md"}, .reloadToken = token,
                       .content = "---\ntitle: Plan\ntags: [a, b]\n---\n# Plan\n\nSome *text*.\n\n---\nAfter a rule\n---\n",
                       .appearance = Appearance{}});
        ASSERT_TRUE(loads.waitFor(token));
        ASSERT_TRUE(evaluatesTo(view, "document.querySelectorAll('.cm-line').length > 8", "true"));
        // The editor parses the text in the background once it is shown: the heading's line has
        // its styled part once the parse has reached it.
        ASSERT_TRUE(evaluatesTo(view, "!!document.querySelectorAll('.cm-line')[4].querySelector('span')", "true"));
        // Per line: its text, whether it is frontmatter, its font, and the weights and
        // decorations of its parts.
        const std::string lines = evaluate(view, R"(Array.from(document.querySelectorAll('.cm-line')).slice(0, 5).map(l => {
            const parts = [l, ...l.querySelectorAll('*')].map(e => getComputedStyle(e));
            return [l.textContent, l.classList.contains('cm-frontmatter'),
                    /monospace/.test(getComputedStyle(l).fontFamily),
                    Math.max(...parts.map(p => parseInt(p.fontWeight))),
                    parts.some(p => p.textDecorationLine !== 'none')].join(' | ');
        }))");
        EXPECT_EQ(lines, "[\"--- | true | true | 400 | false\","
                         "\"title: Plan | true | true | 400 | false\","
                         "\"tags: [a, b] | true | true | 400 | false\","
                         "\"--- | true | true | 400 | false\","
                         "\"# Plan | false | false | 700 | false\"]")
            << "scheme " << c.scheme;
        // A "---" further down is Markdown again: the line above it is a heading there.
        EXPECT_EQ(evaluate(view, "document.querySelectorAll('.cm-frontmatter').length"), "4");
        EXPECT_EQ(evaluate(view, "getComputedStyle(document.querySelector('.cm-editor')).backgroundColor"), c.background);
    }
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
}

}  // namespace
