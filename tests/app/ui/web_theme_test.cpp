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

}  // namespace
