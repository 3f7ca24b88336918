// The editor host: when it loads a fresh page, what the page's messages reach, and that nothing
// navigates the page away.
#include "app/ui/web/editor_view.hpp"
#include "app/ui/web/hosted_web_view.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

using namespace welmora;
using namespace welmora::testing;

Note noteAt(const std::string& relativePath) { return Note{"/vault/" + relativePath, relativePath}; }

TEST(EditorView, LoadKeyIsTheNoteIdAndTheToken) {
    EXPECT_EQ(EditorView::loadKey(noteAt("Projects/Plan.md"), 3), "Projects/Plan.md#3");
    EXPECT_EQ(EditorView::loadKey(std::nullopt, 0), "#0");
    EXPECT_EQ(EditorView::loadKey(std::nullopt, 5), "#5");
    EXPECT_EQ(EditorView::loadKey(noteAt("a#b.md"), -1), "a#b.md#-1");
}

TEST(EditorView, ContextMenusLoseNavigationAndLinkItems) {
    startToolkit();
    const WebKitContextMenuAction kept[] = {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_CUT,
                                            WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                                            WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD};
    const WebKitContextMenuAction removed[] = {
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW};
    WebKitContextMenu* menu = webkit_context_menu_new();
    // Navigation first, a separator, editing mixed with links, a separator, then only links.
    for (auto a : {removed[0], removed[1], removed[2], removed[3]})
        webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(removed[4]));
    for (auto a : kept) webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));
    for (auto a : {removed[5], removed[6], removed[7]})
        webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    for (auto a : {removed[8], removed[9]})
        webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));

    removeNavigationItems(menu);
    std::vector<WebKitContextMenuAction> left;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
        left.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
    EXPECT_EQ(left, std::vector<WebKitContextMenuAction>(std::begin(kept), std::end(kept)))
        << "no navigation, no link item, no stray separator";
    g_object_unref(menu);
}

struct Recorded {
    std::vector<std::string> calls;  // "change Plan.md: text", "focus Plan.md", ...
    std::vector<std::int64_t> bases;  // of each change and save: the token of the text it was typed on
    EditorView::Callbacks callbacks() {
        auto text = [this](const char* what) {
            return [this, what](const Note& n, const std::string& t) { calls.push_back(std::string(what) + " " + n.id() + ": " + t); };
        };
        auto typed = [this](const char* what) {
            return [this, what](const Note& n, const std::string& t, std::int64_t basedOn) {
                calls.push_back(std::string(what) + " " + n.id() + ": " + t);
                bases.push_back(basedOn);
            };
        };
        auto bare = [this](const char* what) {
            return [this, what](const Note& n) { calls.push_back(std::string(what) + " " + n.id()); };
        };
        return {.onChange = typed("change"), .onSave = typed("save"), .onFocus = bare("focus"), .onBlur = bare("blur"),
                .onWikilink = text("wikilink")};
    }
};

std::string editorText(WebKitWebView* view) {
    return evaluate(view, "(document.querySelector('.cm-content') || {}).textContent || null");
}

TEST(EditorView, LoadsPerKeyAndDeliversMessagesWithTheirPagesNote) {
    startToolkit();
    EditorView editor;
    auto* view = WEBKIT_WEB_VIEW(editor.widget());
    LoadCounter loads(editor.widget());
    Recorded got;
    const Note plan = noteAt("Projects/Plan.md"), other = noteAt("Other.md");

    editor.update({.note = plan, .reloadToken = 1, .content = "Alpha", .callbacks = got.callbacks()});
    ASSERT_TRUE(loads.waitFor(1));
    EXPECT_EQ(editorText(view), "\"Alpha\"") << "the editor script came through the asset scheme";

    // Same note and token: new text waits for the next load.
    editor.update({.note = plan, .reloadToken = 1, .content = "Beta", .callbacks = got.callbacks()});
    EXPECT_EQ(editorText(view), "\"Alpha\"");
    EXPECT_EQ(loads.started(), 1);

    struct Case {
        const char* body;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {R"({"type": "change", "content": "Alpha!"})", {"change Projects/Plan.md: Alpha!"}},
        {R"({"type": "change"})", {"change Projects/Plan.md: "}},
        {R"({"type": "save", "content": "Saved"})", {"save Projects/Plan.md: Saved"}},
        {R"({"type": "focus"})", {"focus Projects/Plan.md"}},
        {R"({"type": "blur"})", {"blur Projects/Plan.md"}},
        {R"({"type": "wikilink", "target": "Other"})", {"wikilink Projects/Plan.md: Other"}},
        {R"({"type": "wikilink", "target": 5})", {"wikilink Projects/Plan.md: "}},
        {R"({"type": "Save", "content": "x"})", {}},
        {R"({"content": "x"})", {}},
        {R"({"type": 1})", {}},
        {R"("change")", {}},
        {R"([{"type": "change"}])", {}},
        {"null", {}},
    };
    for (const auto& c : cases) {
        got.calls.clear();
        evaluate(view, std::string("window.webkit.messageHandlers.editor.postMessage(") + c.body + "); 0");
        EXPECT_EQ(got.calls, c.calls) << c.body;
    }

    // A new token for the same note loads a fresh page with the current text.
    editor.update({.note = plan, .reloadToken = 2, .content = "Gamma", .callbacks = got.callbacks()});
    ASSERT_TRUE(loads.waitFor(2));
    EXPECT_EQ(editorText(view), "\"Gamma\"");

    // A message the old page sends just before another note is asked for arrives while the new
    // page loads: dropped, not credited to the new note.
    got.calls.clear();
    webkit_web_view_evaluate_javascript(
        view, R"(window.webkit.messageHandlers.editor.postMessage({type: "change", content: "stale"}))", -1, nullptr,
        nullptr, nullptr, nullptr, nullptr);
    editor.update({.note = other, .reloadToken = 3, .content = "Other text", .callbacks = got.callbacks()});
    ASSERT_TRUE(loads.waitFor(3));
    EXPECT_EQ(editorText(view), "\"Other text\"");
    evaluate(view, R"(window.webkit.messageHandlers.editor.postMessage({type: "change", content: "fresh"}); 0)");
    EXPECT_EQ(got.calls, std::vector<std::string>{"change Other.md: fresh"});

    // Without a note the page reports nothing.
    editor.update({.note = std::nullopt, .reloadToken = 4, .content = "", .callbacks = got.callbacks()});
    ASSERT_TRUE(loads.waitFor(4));
    got.calls.clear();
    evaluate(view, R"(window.webkit.messageHandlers.editor.postMessage({type: "change", content: "x"}); 0)");
    EXPECT_TRUE(got.calls.empty());
}

// The editor tells once when its page no longer waits for the main thread to start: when the
// resource folder has answered its script, before the page has finished loading. Asked again, it
// tells once more for the next page, by its script's answer or, should the page take the script
// from its own cache, by the end of its load.
TEST(EditorView, TellsOnceWhenItsPageNoLongerWaitsForTheMainThread) {
    startToolkit();
    EditorView editor;
    LoadCounter loads(editor.widget());
    const Note plan = noteAt("Plan.md");
    std::vector<int> toldAfterLoads;  // the finished loads each time it told
    editor.whenPageUnderWay([&] { toldAfterLoads.push_back(loads.finished()); });
    editor.update({.note = plan, .reloadToken = 1, .content = "Alpha"});
    ASSERT_TRUE(loads.waitFor(1));
    EXPECT_EQ(toldAfterLoads, std::vector<int>{0});

    editor.update({.note = plan, .reloadToken = 2, .content = "Beta"});
    ASSERT_TRUE(loads.waitFor(2));
    EXPECT_EQ(toldAfterLoads, std::vector<int>{0}) << "told once";

    editor.whenPageUnderWay([&] { toldAfterLoads.push_back(loads.finished()); });
    editor.update({.note = plan, .reloadToken = 3, .content = "Gamma"});
    ASSERT_TRUE(loads.waitFor(3));
    ASSERT_EQ(toldAfterLoads.size(), 2u);
    EXPECT_LE(toldAfterLoads[1], 3);
}

// Clicks into the editor page until the page reports the keyboard: on a busy machine the first
// click can reach the window before the page takes clicks.
bool clickUntilFocused(const Recorded& got) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (!xdotool({"mousemove", "--sync", "400", "20", "click", "1"})) return false;
        if (iterateUntil([&] { return std::ranges::count(got.calls, std::string("focus Plan.md")) >= 1; }, 10)) return true;
    }
    return false;
}

// New text for the note on show, marked in place, goes into the page it has: the caret and the
// keyboard stay, and what the page sent before the text arrived names the token of the text it
// was typed on, so that the owner can tell it is out of date. A fresh page that replaces one
// holding the keyboard reports that page's blur.
TEST(EditorView, TextHandedInPlaceKeepsTheCaretAndTheKeyboard) {
    startToolkit();
    EditorView editor;
    auto* view = WEBKIT_WEB_VIEW(editor.widget());
    LoadCounter loads(editor.widget());
    Recorded got;
    const Note plan = noteAt("Plan.md");
    editor.update({.note = plan, .reloadToken = 1, .content = "First line\n", .callbacks = got.callbacks()});
    ASSERT_TRUE(loads.waitFor(1));
    ShownWindow window(editor.widget(), "Welmora editor test", 800, 600);
    ASSERT_TRUE(evaluatesTo(view, "!!document.querySelector('.cm-content')", "true"));
    ASSERT_TRUE(clickUntilFocused(got));
    ASSERT_TRUE(xdotool({"key", "End"}));

    // A change typed on the first page's text names its token.
    got.calls.clear();
    got.bases.clear();
    ASSERT_TRUE(xdotool({"type", "Y"}));
    ASSERT_TRUE(xdotool({"key", "BackSpace"}));
    ASSERT_TRUE(iterateUntil([&] { return got.calls.size() == 2; }));
    EXPECT_EQ(got.calls, (std::vector<std::string>{"change Plan.md: First lineY\n", "change Plan.md: First line\n"}));
    EXPECT_EQ(got.bases, (std::vector<std::int64_t>{1, 1}));

    got.calls.clear();
    got.bases.clear();
    editor.update({.note = plan, .reloadToken = 2, .content = "First line\nAn agent's line\n", .callbacks = got.callbacks(),
                   .inPlace = true});
    ASSERT_TRUE(evaluatesTo(view, "(document.querySelector('.cm-content') || {}).textContent || null",
                            "\"First lineAn agent's line\""));
    evaluate(view, R"(window.webkit.messageHandlers.editor.postMessage({type: "change", content: "stale", version: 1}); 0)");
    evaluate(view, R"(window.webkit.messageHandlers.editor.postMessage({type: "save", content: "stale"}); 0)");
    EXPECT_EQ(got.calls, (std::vector<std::string>{"change Plan.md: stale", "save Plan.md: stale"}));
    EXPECT_EQ(got.bases, (std::vector<std::int64_t>{1, 0})) << "sent before the new text arrived: the old tokens";
    got.calls.clear();
    got.bases.clear();
    ASSERT_TRUE(xdotool({"type", "Z"}));
    ASSERT_TRUE(iterateUntil([&] { return !got.calls.empty(); }));
    EXPECT_EQ(got.calls, std::vector<std::string>{"change Plan.md: First lineZ\nAn agent's line\n"})
        << "the caret stayed at the end of the first line, and the page kept the keyboard";
    EXPECT_EQ(got.bases, std::vector<std::int64_t>{2}) << "typed on the text handed in place";
    EXPECT_EQ(loads.started(), 1) << "no fresh page";

    // Not in place: a fresh page, and the one that goes had the keyboard.
    got.calls.clear();
    editor.update({.note = plan, .reloadToken = 3, .content = "Fresh\n", .callbacks = got.callbacks()});
    EXPECT_EQ(got.calls, std::vector<std::string>{"blur Plan.md"});
    ASSERT_TRUE(loads.waitFor(2));
    EXPECT_EQ(editorText(view), "\"Fresh\"");

    // In place, but for another note: a fresh page too.
    editor.update({.note = noteAt("Other.md"), .reloadToken = 4, .content = "Other\n", .callbacks = got.callbacks(),
                   .inPlace = true});
    ASSERT_TRUE(loads.waitFor(3));
    EXPECT_EQ(editorText(view), "\"Other\"");
}

TEST(EditorView, TypingReportsChangesAndNothingNavigatesThePageAway) {
    startToolkit();
    TempDir temp;
    const auto dropped = temp.write("dropped.md", "# Dropped file");
    EditorView editor;
    auto* view = WEBKIT_WEB_VIEW(editor.widget());
    LoadCounter loads(editor.widget());
    Recorded got;
    const Note plan = noteAt("Plan.md");
    editor.update({.note = plan, .reloadToken = 1, .content = "First", .callbacks = got.callbacks()});
    ASSERT_TRUE(loads.waitFor(1));
    editor.update({.note = plan, .reloadToken = 2, .content = "Second", .callbacks = got.callbacks()});
    ASSERT_TRUE(loads.waitFor(2));
    ShownWindow window(editor.widget(), "Welmora editor test", 800, 600);
    ASSERT_TRUE(evaluatesTo(view, "!!document.querySelector('.cm-content')", "true"));

    // Real keys, through the X server: a click puts the caret at the end of the line.
    got.calls.clear();
    ASSERT_TRUE(clickUntilFocused(got));
    ASSERT_TRUE(xdotool({"key", "End", "type", "xyz"}));
    ASSERT_TRUE(iterateUntil([&] { return !got.calls.empty() && got.calls.back() == "change Plan.md: Secondxyz"; }));
    std::vector<std::string> changes;
    std::ranges::copy_if(got.calls, std::back_inserter(changes), [](const std::string& c) { return c.starts_with("change"); });
    EXPECT_EQ(changes, (std::vector<std::string>{"change Plan.md: Secondx", "change Plan.md: Secondxy",
                                                 "change Plan.md: Secondxyz"}))
        << "one change per key, each with the whole text";

    // Back by key, by the view and by script; a reload; a file dropped on the page (a
    // navigation to its address): all refused.
    ASSERT_TRUE(xdotool({"key", "alt+Left"}));
    webkit_web_view_go_back(view);
    webkit_web_view_reload(view);
    const std::string droppedURI = std::string("file://") + dropped.string();
    for (const std::string& script : std::vector<std::string>{"history.back()", "location.reload()", "location.href = '" + droppedURI + "'",
                                     "location.href = 'https://example.com/'", "window.open('about:blank')"})
        evaluate(view, script + "; 0");
    EXPECT_EQ(editorText(view), "\"Secondxyz\"");
    EXPECT_EQ(loads.started(), 2) << "no navigation started";

    // A right click shows a menu without navigation or link items.
    struct MenuSeen {
        bool seen = false;
        std::vector<WebKitContextMenuAction> actions;
    } menu;
    gulong handler = g_signal_connect_data(
        view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* m, WebKitHitTestResult*, gpointer data) {
            auto* out = static_cast<MenuSeen*>(data);
            for (GList* l = webkit_context_menu_get_items(m); l; l = l->next)
                out->actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
            out->seen = true;
            return TRUE;  // no popup
        }),
        &menu, nullptr, G_CONNECT_AFTER);
    ASSERT_TRUE(xdotool({"mousemove", "--sync", "400", "300", "click", "3"}));
    ASSERT_TRUE(iterateUntil([&] { return menu.seen; }));
    g_signal_handler_disconnect(view, handler);
    for (auto a : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                   WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
                   WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK})
        EXPECT_EQ(std::ranges::count(menu.actions, a), 0) << a;
}

}  // namespace
