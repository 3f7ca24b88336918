// The sidebar in this process, over a model of real vault folders: which list shows (active tag,
// search, the switch), the tag lists, the file list's sections, "No notes", the tree selection
// following the open note and surviving reloads, the rows' context menus and what they do to
// real files, and "Show in Files" over the session bus or, without a file manager, the folder.
#include "app/model/app_model.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/sidebar/file_tree_list.hpp"
#include "app/ui/sidebar/sidebar_menus.hpp"
#include "app/ui/sidebar/sidebar_view.hpp"
#include "app/ui/window_frame.hpp"
#include "kit/markdown/search_snippet.hpp"
#include "kit/vault/vault.hpp"
#include "main_loop.hpp"
#include "screenshot.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"
#include "widget_tree.hpp"
#include "window_fixture.hpp"
#include "window_test_services.hpp"
#include "test_application.hpp"

#include <adwaita.h>
#include <gdk/x11/gdkx.h>
#include <gtest/gtest.h>

#include "pointer.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using welmora::AppModel;
using welmora::FileNode;
using welmora::FileTreeList;
using welmora::Note;
using welmora::SidebarContent;
using welmora::SidebarMode;
using welmora::SidebarView;
using welmora::testing::drainEvents;
using welmora::testing::iterateUntil;
using welmora::testing::TempDir;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
    return text;
}

// The texts of the mapped labels below `widget`, depth first, and "|" for a mapped separator.
std::string shownText(GtkWidget* widget) {
    std::vector<std::string> parts;
    for (GtkWidget* w : welmora::testing::widgetsBelow(widget, [](GtkWidget* w) {
             return gtk_widget_get_mapped(w) && (GTK_IS_LABEL(w) || GTK_IS_SEPARATOR(w));
         })) {
        parts.push_back(GTK_IS_LABEL(w) ? gtk_label_get_text(GTK_LABEL(w)) : "|");
    }
    return joined(parts);
}

using welmora::testing::firstBelow;

// The mapped list view below `widget`.
GtkWidget* shownList(GtkWidget* widget) {
    return firstBelow(widget, [](GtkWidget* w) { return GTK_IS_LIST_VIEW(w) && gtk_widget_get_mapped(w); });
}

// One text per shown row of a list view, in order.
std::vector<std::string> rows(GtkWidget* list) {
    std::vector<std::string> texts;
    if (!list) return texts;
    for (GtkWidget* row = gtk_widget_get_first_child(list); row; row = gtk_widget_get_next_sibling(row)) {
        if (!gtk_widget_get_mapped(row)) continue;
        texts.push_back(shownText(row));
    }
    return texts;
}

// The last shown row of `list` whose text is `text`: in the file list, the tree's row of a note
// that is also pinned or recent.
GtkWidget* rowWidget(GtkWidget* list, const std::string& text) {
    GtkWidget* found = nullptr;
    for (GtkWidget* row = gtk_widget_get_first_child(list); row; row = gtk_widget_get_next_sibling(row)) {
        if (gtk_widget_get_mapped(row) && shownText(row) == text) found = row;
    }
    return found;
}

// A click of `button` at the centre of `widget`, through the X server.
bool clickOn(GtkWidget* widget, int button) { return welmora::testing::clickWidget(widget, button); }

// The menu model's items, depth first: "label -> action(target)"; sections are separated by
// "|" and a submenu's items are listed inside "label [ ... ]".
std::string describeMenu(GMenuModel* menu) {
    std::string out;
    for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
        if (GMenuModel* section = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION)) {
            if (!out.empty()) out += " | ";
            out += describeMenu(section);
            g_object_unref(section);
            continue;
        }
        if (!out.empty()) out += ", ";
        char* label = nullptr;
        g_menu_model_get_item_attribute(menu, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        out += label ? label : "";
        g_free(label);
        if (GMenuModel* submenu = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SUBMENU)) {
            out += " [" + describeMenu(submenu) + "]";
            g_object_unref(submenu);
        }
    }
    return out;
}

// Activates the item labelled `label` (anywhere in the menu) with its action and target, as
// choosing it does; false when there is none.
bool chooseItem(GtkWidget* popover, GMenuModel* menu, const std::string& label) {
    for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
        for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
            if (GMenuModel* inner = g_menu_model_get_item_link(menu, i, link)) {
                const bool chosen = chooseItem(popover, inner, label);
                g_object_unref(inner);
                if (chosen) return true;
            }
        }
        char* text = nullptr;
        char* action = nullptr;
        g_menu_model_get_item_attribute(menu, i, G_MENU_ATTRIBUTE_LABEL, "s", &text);
        g_menu_model_get_item_attribute(menu, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
        const bool match = text && action && label == text;
        if (match) {
            GVariant* target = g_menu_model_get_item_attribute_value(menu, i, G_MENU_ATTRIBUTE_TARGET, nullptr);
            gtk_popover_popdown(GTK_POPOVER(popover));
            gtk_widget_activate_action_variant(popover, action, target);
            if (target) g_variant_unref(target);
        }
        g_free(text);
        g_free(action);
        if (match) return true;
    }
    return false;
}

class SidebarTest : public welmora::testing::WindowTest {
protected:
    void start() {
        makeModel();
        trees = model->session().observe([this](welmora::VaultSession::Change change) {
            if (change == welmora::VaultSession::Change::fileTree) ++treeChanges;
        });
        welmora::SidebarServices services;
        services.openFolder = [this](const std::string& uri) { launched.push_back(uri); };
        plainWindow(360, 900);
        GtkWidget* widget = welmora::makeSidebarView(*model, std::move(services));
        adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), widget);
        sidebar = SidebarView::of(widget);
        gtk_window_present(window);
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(widget); }));
    }

    // Opens `folder` and waits until its vault is shown.
    void open(const fs::path& folder) {
        const int before = treeChanges;
        model->open(folder);
        ASSERT_TRUE(iterateUntil([&] { return treeChanges > before && !model->isLoading(); }));
        settle();
    }

    void reload() {
        const int before = treeChanges;
        model->reload();
        ASSERT_TRUE(iterateUntil([&] { return treeChanges > before && !model->isLoading(); }));
        settle();
    }

    // Lets the lists lay out their rows: a few frames of the window.
    void settle() {
        drainEvents();
        int frames = 0;
        const guint tick = gtk_widget_add_tick_callback(
            sidebar->root(),
            +[](GtkWidget*, GdkFrameClock*, gpointer count) -> gboolean {
                ++*static_cast<int*>(count);
                return G_SOURCE_CONTINUE;
            },
            &frames, nullptr);
        iterateUntil([&] { return frames >= 3; }, 10);
        gtk_widget_remove_tick_callback(sidebar->root(), tick);
        drainEvents();
    }

    std::vector<std::string> shownRows() {
        settle();
        return rows(shownList(sidebar->shownPage()));
    }

    std::vector<std::string> fileRows() {
        settle();
        return rows(sidebar->files().listView());
    }

    // The text of the highlighted file-list row; "" when none is.
    std::string highlighted() {
        settle();
        GtkWidget* list = sidebar->files().listView();
        for (GtkWidget* row = gtk_widget_get_first_child(list); row; row = gtk_widget_get_next_sibling(row)) {
            if (gtk_widget_get_mapped(row) && (gtk_widget_get_state_flags(row) & GTK_STATE_FLAG_SELECTED)) return shownText(row);
        }
        return "";
    }

    void type(const std::string& text) {
        gtk_editable_set_text(GTK_EDITABLE(sidebar->searchEntry()), text.c_str());
        settle();
    }

    void click(GtkWidget* button) {
        ASSERT_TRUE(button);
        g_signal_emit_by_name(button, "clicked");
        settle();
    }

    // The button of the shown row whose text is `text`.
    GtkWidget* rowButton(const std::string& text) {
        settle();
        GtkWidget* row = rowWidget(shownList(sidebar->shownPage()), text);
        return row ? firstBelow(row, [](GtkWidget* w) { return GTK_IS_BUTTON(w); }) : nullptr;
    }

    // Opens the context menu of the file-list row `text` with a right click; answers the menu
    // as shown ("" when none opened).
    std::string openMenu(GtkWidget* list, const std::string& text) {
        settle();
        GtkWidget* row = rowWidget(list, text);
        if (!row) return "no row " + text;
        return openMenuOn(row);
    }

    // A right click on `row`, once any open menu has closed and let go of the pointer.
    std::string openMenuOn(GtkWidget* row) {
        GtkWidget* menu = sidebar->rowMenu();
        gtk_popover_popdown(GTK_POPOVER(menu));
        if (!iterateUntil([&] { return !gtk_widget_get_mapped(menu); }, 10)) return "still open";
        gdk_display_sync(gtk_widget_get_display(menu));
        settle();
        // The button goes up once the menu is shown and holds the pointer, as a hand lets it go.
        // A click's release sent a few milliseconds after its press raced the menu taking the
        // pointer: on a busy machine it could come in between, and the row it was pressed on
        // kept the pointer, so that the next right click, on another row, opened no menu.
        if (!welmora::testing::pointerAt(row, "mousedown", 3)) return "no click";
        const bool shown = iterateUntil([&] { return gtk_widget_get_mapped(menu); }, 10);
        gdk_display_sync(gtk_widget_get_display(menu));
        if (!welmora::testing::xdotool({"mouseup", "3"})) return "no release";
        if (!shown) return "";
        drainEvents();
        return shownText(menu);
    }

    GMenuModel* menuModel() { return gtk_popover_menu_get_menu_model(GTK_POPOVER_MENU(sidebar->rowMenu())); }

    bool choose(const std::string& label) {
        const bool chosen = chooseItem(sidebar->rowMenu(), menuModel(), label);
        settle();
        return chosen;
    }

    TempDir vaults;
    welmora::Subscription trees;
    int treeChanges = 0;
    std::vector<std::string> launched;
    SidebarView* sidebar = nullptr;
};

TEST(SidebarRules, ListPrecedenceMoveTargetsMenuLabelsAndTreeLookup) {
    struct Case {
        bool tag;
        bool searching;
        SidebarMode mode;
        SidebarContent shown;
    };
    const Case cases[] = {
        {true, true, SidebarMode::files, SidebarContent::tagNotes},
        {true, false, SidebarMode::tags, SidebarContent::tagNotes},
        {false, true, SidebarMode::files, SidebarContent::searchResults},
        {false, true, SidebarMode::tags, SidebarContent::searchResults},
        {false, false, SidebarMode::files, SidebarContent::fileTree},
        {false, false, SidebarMode::tags, SidebarContent::tagList},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(welmora::sidebarContent(c.tag, c.searching, c.mode), c.shown) << c.tag << c.searching;
    }

    const auto note = [](const std::string& path) { return Note{fs::path("/v") / path, path}; };
    struct Move {
        std::string note;
        std::vector<std::string> folders;
        std::vector<std::string> targets;
    };
    const Move moves[] = {
        {"Top.md", {""}, {}},                                  // a vault without folders
        {"Top.md", {"", "A", "B"}, {"A", "B"}},
        {"A/Deep.md", {"", "A", "B"}, {"", "B"}},              // the root is offered, the own folder not
        {"A/B/Deeper.md", {"", "A", "A/B"}, {"", "A"}},
    };
    for (const auto& m : moves) EXPECT_EQ(welmora::moveTargets(note(m.note), m.folders), m.targets) << m.note;
    GMenuModel* noMove = welmora::noteRowMenu(note("Top.md"), false, {""});
    EXPECT_EQ(describeMenu(noMove), "Pin | Rename…, Duplicate | Show in Files | Move to Trash");
    g_object_unref(noMove);

    // "_" in data is doubled so the menu does not read it as a mnemonic mark.
    EXPECT_EQ(welmora::menuLabelText("a_b"), "a__b");
    EXPECT_EQ(welmora::menuLabelText("__"), "____");
    EXPECT_EQ(welmora::menuLabelText("<b>&amp;</b>"), "<b>&amp;</b>");

    // The tree lookup: depth first, exact ids, folders give nothing.
    const Note deep = note("A/Deep.md");
    const Note top = note("Top.md");
    const std::vector<FileNode> tree{
        FileNode{"A", "A", std::nullopt,
                 std::make_shared<const std::vector<FileNode>>(std::vector<FileNode>{FileNode{"A/Deep.md", "Deep", deep, nullptr}})},
        FileNode{"Top.md", "Top", top, nullptr}};
    EXPECT_EQ(FileTreeList::note(std::string("A/Deep.md"), tree), deep);
    EXPECT_EQ(FileTreeList::note(std::string("Top.md"), tree), top);
    EXPECT_EQ(FileTreeList::note(std::string("A"), tree), std::nullopt);
    EXPECT_EQ(FileTreeList::note(std::string("a/deep.md"), tree), std::nullopt);
    EXPECT_EQ(FileTreeList::note(std::nullopt, tree), std::nullopt);
}

TEST_F(SidebarTest, SearchSwitchAndTagListsFollowTheModel) {
    const fs::path vault = vaults / "Notes";
    write(vault / "Plan.md", "# Plan\n\nplan the week #project\n");
    write(vault / "Alpha.md", "# Alpha\n\nfirst step #project/alpha\n");
    write(vault / "&lt;b&gt; &amp; _y.md", "odd name, still a plan #weird\n");
    start();
    open(vault);

    EXPECT_EQ(sidebar->content(), SidebarContent::fileTree);
    EXPECT_TRUE(gtk_widget_get_visible(sidebar->modeSwitch()));
    EXPECT_STREQ(gtk_widget_get_tooltip_text(sidebar->filesToggle()), "Files");
    EXPECT_STREQ(gtk_widget_get_tooltip_text(sidebar->tagsToggle()), "Tags");
    // Names are shown as they are spelled, never read as markup or mnemonics.
    const auto files = fileRows();
    EXPECT_NE(std::find(files.begin(), files.end(), "&lt;b&gt; &amp; _y"), files.end()) << joined(files);

    // One space: the clear icon shows, but nothing is searched and the switch stays.
    GtkWidget* clearIcon = firstBelow(sidebar->searchEntry(), [](GtkWidget* w) {
        return GTK_IS_IMAGE(w) && gtk_image_get_icon_name(GTK_IMAGE(w)) &&
               std::string(gtk_image_get_icon_name(GTK_IMAGE(w))) == "edit-clear-symbolic";
    });
    ASSERT_TRUE(clearIcon);
    EXPECT_FALSE(gtk_widget_get_child_visible(clearIcon));
    type(" ");
    EXPECT_EQ(model->navigation().searchQuery(), " ");
    EXPECT_TRUE(gtk_widget_get_child_visible(clearIcon));
    EXPECT_FALSE(model->navigation().isSearching());
    EXPECT_TRUE(model->navigation().searchResults().empty());
    EXPECT_TRUE(gtk_widget_get_visible(sidebar->modeSwitch()));
    EXPECT_EQ(sidebar->content(), SidebarContent::fileTree);

    // Tags mode lists every tag with its count.
    type("");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(sidebar->tagsToggle()), TRUE);
    EXPECT_EQ(sidebar->content(), SidebarContent::tagList);
    EXPECT_EQ(shownRows(), (std::vector<std::string>{"#project 1", "#project/alpha 1", "#weird 1"}));

    // Typing with real keys under Tags: the results replace the list and the switch goes;
    // clearing brings back the tag list, not the file tree.
    gtk_widget_grab_focus(sidebar->searchEntry());
    ASSERT_TRUE(welmora::testing::xdotool({"type", "plan"}));
    ASSERT_TRUE(iterateUntil([&] { return model->navigation().searchQuery() == "plan"; }));
    EXPECT_FALSE(model->navigation().searchResults().empty());
    EXPECT_EQ(sidebar->content(), SidebarContent::searchResults);
    EXPECT_EQ(shownRows().size(), model->navigation().searchResults().size());
    EXPECT_FALSE(gtk_widget_get_visible(sidebar->modeSwitch()));
    type("zzzz");
    EXPECT_EQ(shownText(sidebar->shownPage()), "No results");
    type("");
    EXPECT_EQ(sidebar->content(), SidebarContent::tagList);
    EXPECT_EQ(sidebar->mode(), SidebarMode::tags);

    // A tag row shows the notes of the tag and of the tags below it, each once, by name.
    click(rowButton("#project 1"));
    EXPECT_EQ(model->navigation().activeTag(), std::optional<std::string>("project"));
    EXPECT_EQ(sidebar->content(), SidebarContent::tagNotes);
    EXPECT_EQ(shownText(sidebar->tagNotesHeader()), "#project");
    EXPECT_STREQ(gtk_widget_get_tooltip_text(sidebar->tagNotesHeader()), "Back");
    EXPECT_EQ(shownRows(), (std::vector<std::string>{"Alpha", "Plan"}));
    EXPECT_FALSE(gtk_widget_get_visible(sidebar->modeSwitch()));

    // Typing while a tag is shown keeps its notes; the back header then shows the results and
    // changes neither the query nor the switch.
    type("plan");
    EXPECT_EQ(sidebar->content(), SidebarContent::tagNotes);
    click(sidebar->tagNotesHeader());
    EXPECT_EQ(model->navigation().activeTag(), std::nullopt);
    EXPECT_EQ(model->navigation().searchQuery(), "plan");
    EXPECT_EQ(sidebar->mode(), SidebarMode::tags);
    EXPECT_EQ(sidebar->content(), SidebarContent::searchResults);

    // Selecting a tag while results show empties the field; a tag note row opens its note.
    model->navigation().selectTag("weird");
    settle();
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(sidebar->searchEntry())), "");
    EXPECT_EQ(sidebar->content(), SidebarContent::tagNotes);
    EXPECT_EQ(shownRows(), (std::vector<std::string>{"&lt;b&gt; &amp; _y"}));
    click(rowButton("&lt;b&gt; &amp; _y"));
    ASSERT_TRUE(model->selectedNote());
    EXPECT_EQ(model->selectedNote()->relativePath, "&lt;b&gt; &amp; _y.md");

    // The tag's last notes go: its header stays over "No notes".
    model->navigation().selectTag("project");
    fs::remove(vault / "Plan.md");
    fs::remove(vault / "Alpha.md");
    reload();
    EXPECT_EQ(shownText(sidebar->tagNotesHeader()), "#project");
    EXPECT_EQ(shownText(sidebar->shownPage()), "#project No notes");

    // Another vault keeps the tag and lists its notes of that tag.
    const fs::path other = vaults / "Other";
    write(other / "Roadmap.md", "#project for the other vault\n");
    write(other / "Loose.md", "no tags\n");
    open(other);
    EXPECT_EQ(model->navigation().activeTag(), std::optional<std::string>("project"));
    EXPECT_EQ(shownRows(), (std::vector<std::string>{"Roadmap"}));

    // A vault without tags: "No tags".
    const fs::path plain = vaults / "Plain";
    write(plain / "Loose.md", "no tags\n");
    open(plain);
    click(sidebar->tagNotesHeader());
    type("");
    EXPECT_EQ(sidebar->content(), SidebarContent::tagList);
    EXPECT_EQ(shownText(sidebar->shownPage()), "No tags");
}

// A hit's snippet is two ellipsised lines of prose at most, however its Markdown ran.
TEST_F(SidebarTest, SearchHitsShowAtMostTwoLinesOfProse) {
    const fs::path vault = vaults / "Notes";
    std::string body = "# Plan\n\n";
    for (int i = 0; i < 6; ++i) body += "- **plan** step " + std::to_string(i) + " with [[Other|a link]] and `code`\n";
    write(vault / "Plan.md", body);
    start();
    open(vault);
    type("plan");
    ASSERT_FALSE(model->navigation().searchResults().empty());
    const std::string raw = model->navigation().searchResults().front().snippet;
    ASSERT_NE(raw.find('\n'), std::string::npos) << "the index's snippet runs over lines: " << raw;
    GtkWidget* row = rowWidget(shownList(sidebar->shownPage()), shownRows().front());
    ASSERT_TRUE(row);
    const std::vector<GtkWidget*> labels = welmora::testing::widgetsBelow(row, GTK_TYPE_LABEL);
    ASSERT_EQ(labels.size(), 2u) << "the title and the snippet";
    GtkWidget* snippet = labels[1];
    const std::string text = gtk_label_get_text(GTK_LABEL(snippet));
    EXPECT_EQ(text, welmora::MarkdownText::snippetText(raw));
    for (const char* mark : {"\n", "**", "[[", "`", "- "}) EXPECT_EQ(text.find(mark), std::string::npos) << mark << " in " << text;
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(snippet));
    EXPECT_LE(pango_layout_get_line_count(layout), 2) << text;
    EXPECT_EQ(gtk_label_get_lines(GTK_LABEL(snippet)), 2);
    EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(snippet)), PANGO_ELLIPSIZE_END);
}

TEST_F(SidebarTest, FileListSectionsSelectionAndExpansionThroughReloads) {
    start();
    // An empty vault: "No notes" and no section header.
    const fs::path empty = vaults / "Empty";
    fs::create_directories(empty);
    open(empty);
    EXPECT_TRUE(gtk_widget_get_visible(sidebar->files().emptyLabel()));
    EXPECT_EQ(shownText(sidebar->files().emptyLabel()), "No notes");
    EXPECT_TRUE(fileRows().empty());

    const fs::path vault = vaults / "Notes";
    write(vault / "Inbox.md", "inbox\n");
    write(vault / "Projects/2024/Plan.md", "plan\n");
    write(vault / "Projects/Road_map.md", "road\n");
    write(vault / "Archive/Old.md", "old\n");
    open(vault);
    EXPECT_FALSE(gtk_widget_get_visible(sidebar->files().emptyLabel()));
    const Note inbox = *model->vault()->note("Inbox.md");
    const Note plan = *model->vault()->note("Projects/2024/Plan.md");
    const Note road = *model->vault()->note("Projects/Road_map.md");
    const Note old = *model->vault()->note("Archive/Old.md");

    // Nothing pinned and nothing recent (the open note is not listed as recent): no headers.
    ASSERT_TRUE(model->navigation().pinnedNotes().empty() && model->navigation().recentNotes().empty());
    for (const auto& row : fileRows()) EXPECT_TRUE(row != "Pinned" && row != "Recent" && row != "Notes") << row;
    model->editing().select(inbox);
    settle();

    // Pinning brings "Pinned" and the "Notes" header; opening another note brings "Recent".
    model->navigation().togglePin(road);
    model->editing().select(old);
    settle();
    {
        const auto shown = fileRows();
        ASSERT_GE(shown.size(), 6u) << joined(shown);
        EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 5),
                  (std::vector<std::string>{"Pinned", "Road_map", "Recent", "Inbox", "Notes"}))
            << joined(shown);
    }
    EXPECT_EQ(highlighted(), "Old");

    // A pinned row opens its note; it is no tree row, so the tree highlights the note's row.
    click([&] {
        GtkWidget* row = gtk_widget_get_first_child(sidebar->files().listView());
        while (row && shownText(row) != "Road_map") row = gtk_widget_get_next_sibling(row);
        return firstBelow(row, [](GtkWidget* w) { return GTK_IS_BUTTON(w); });
    }());
    ASSERT_TRUE(model->selectedNote());
    EXPECT_EQ(model->selectedNote()->relativePath, "Projects/Road_map.md");
    EXPECT_EQ(highlighted(), "Road_map");

    // Clicking a folder row highlights it and leaves the open note alone; clicking a note row
    // opens it; a section header cannot be selected. The tree's rows come after the sections,
    // so each is the last row of its name.
    const auto clickRow = [&](const std::string& text) {
        GtkWidget* last = nullptr;
        for (GtkWidget* row = gtk_widget_get_first_child(sidebar->files().listView()); row; row = gtk_widget_get_next_sibling(row)) {
            if (gtk_widget_get_mapped(row) && shownText(row) == text) last = row;
        }
        ASSERT_TRUE(last) << text;
        ASSERT_TRUE(clickOn(last, 1));
        settle();
    };
    clickRow("Archive");
    EXPECT_EQ(highlighted(), "Archive");
    EXPECT_EQ(model->selectedNote()->relativePath, "Projects/Road_map.md");
    clickRow("Inbox");
    ASSERT_TRUE(iterateUntil([&] { return model->selectedNote()->relativePath == "Inbox.md"; }, 10));
    EXPECT_EQ(highlighted(), "Inbox");
    clickRow("Pinned");
    EXPECT_EQ(highlighted(), "Inbox");
    EXPECT_EQ(model->selectedNote()->relativePath, "Inbox.md");

    // Opening a note some other way (quick open) highlights its tree row, opening its folders;
    // closing the note leaves the highlight where it was.
    model->editing().select(plan);
    settle();
    EXPECT_EQ(highlighted(), "Plan");
    model->editing().select(std::nullopt);
    EXPECT_EQ(highlighted(), "Plan");

    // Expansion and the highlight survive a save and its reload, and a reload that adds a note.
    model->editing().select(plan);
    const auto before = fileRows();
    ASSERT_TRUE(model->editing().save("plan, revised\n"));
    reload();
    EXPECT_EQ(fileRows(), before);
    EXPECT_EQ(highlighted(), "Plan");
    write(vault / "Projects/2024/Budget.md", "budget\n");
    write(vault / "Aardvark.md", "first\n");
    reload();
    {
        const auto shown = fileRows();
        EXPECT_NE(std::find(shown.begin(), shown.end(), "Budget"), shown.end()) << joined(shown);
        EXPECT_NE(std::find(shown.begin(), shown.end(), "Aardvark"), shown.end()) << joined(shown);
    }
    EXPECT_EQ(highlighted(), "Plan");
    // Changes on both sides of an open folder replace its row; it opens again all the same.
    write(vault / "Beta/B.md", "b\n");
    fs::remove(vault / "Inbox.md");
    reload();
    {
        const auto shown = fileRows();
        EXPECT_NE(std::find(shown.begin(), shown.end(), "Beta"), shown.end()) << joined(shown);
        EXPECT_NE(std::find(shown.begin(), shown.end(), "Budget"), shown.end()) << joined(shown);
    }
    EXPECT_EQ(highlighted(), "Plan");
}

TEST_F(SidebarTest, RowMenusOfferTheirItemsAndChangeRealFiles) {
    const fs::path vault = vaults / "Notes";
    write(vault / "Top.md", "top\n");
    write(vault / "a_b/Note_1.md", "one\n");
    write(vault / "Two/Deep.md", "deep\n");
    start();
    open(vault);
    GtkWidget* list = sidebar->files().listView();
    model->editing().select(*model->vault()->note("a_b/Note_1.md"));
    model->editing().select(*model->vault()->note("Two/Deep.md"));
    model->editing().select(*model->vault()->note("Top.md"));
    settle();

    // A folder: one item naming it; its "_" shows as written.
    EXPECT_EQ(openMenu(list, "a_b"), "New Note in “a_b”…");
    ASSERT_TRUE(choose("New Note in “a__b”…"));
    ASSERT_TRUE(model->notes().noteNameRequest());
    EXPECT_EQ(model->notes().noteNameRequest()->id(), "create:a_b");
    model->notes().setNoteNameRequest(std::nullopt);

    // A note in a folder: every item in order; "Move to" offers the root and the other folder.
    EXPECT_EQ(openMenu(list, "Note_1"), "Pin | Rename… Duplicate Move to | Show in Files | Move to Trash");
    EXPECT_EQ(describeMenu(menuModel()),
              "Pin | Rename…, Duplicate, Move to [(vault root), Two] | Show in Files | Move to Trash");
    // A note at the root is offered both folders, not the root.
    ASSERT_EQ(openMenu(list, "Top"), "Pin | Rename… Duplicate Move to | Show in Files | Move to Trash");
    EXPECT_EQ(describeMenu(menuModel()), "Pin | Rename…, Duplicate, Move to [a__b, Two] | Show in Files | Move to Trash");

    // Pinning from the tree: both the pinned row and the tree row then read "Unpin".
    ASSERT_TRUE(choose("Pin"));
    EXPECT_EQ(model->navigation().pinnedPaths(), (std::vector<std::string>{"Top.md"}));
    const auto shown = fileRows();
    ASSERT_GE(shown.size(), 2u);
    ASSERT_EQ(shown[0], "Pinned");
    GtkWidget* pinnedRow = gtk_widget_get_first_child(list);
    while (pinnedRow && shownText(pinnedRow) != "Top") pinnedRow = gtk_widget_get_next_sibling(pinnedRow);
    ASSERT_TRUE(pinnedRow);
    EXPECT_EQ(openMenuOn(pinnedRow), "Unpin Show in Files");
    GtkWidget* treeTop = nullptr;
    for (GtkWidget* row = gtk_widget_get_first_child(list); row; row = gtk_widget_get_next_sibling(row)) {
        if (gtk_widget_get_mapped(row) && shownText(row) == "Top") treeTop = row;  // the last one is the tree's
    }
    ASSERT_TRUE(treeTop);
    EXPECT_EQ(openMenuOn(treeTop), "Unpin | Rename… Duplicate Move to | Show in Files | Move to Trash");
    EXPECT_EQ(describeMenu(menuModel()).substr(0, 7), "Unpin |");
    ASSERT_TRUE(choose("Unpin"));
    EXPECT_TRUE(model->navigation().pinnedPaths().empty());

    // Rename asks the naming sheet for that note.
    ASSERT_EQ(openMenu(list, "Note_1"), "Pin | Rename… Duplicate Move to | Show in Files | Move to Trash");
    ASSERT_TRUE(choose("Rename…"));
    ASSERT_TRUE(model->notes().noteNameRequest());
    EXPECT_EQ(model->notes().noteNameRequest()->id(), "rename:a_b/Note_1.md");
    model->notes().setNoteNameRequest(std::nullopt);

    // Duplicate, move and trash change the files on disk.
    ASSERT_EQ(openMenu(list, "Note_1"), "Pin | Rename… Duplicate Move to | Show in Files | Move to Trash");
    ASSERT_TRUE(choose("Duplicate"));
    ASSERT_TRUE(iterateUntil([&] { return fs::exists(vault / "a_b/Note_1 copy.md"); }));
    ASSERT_TRUE(iterateUntil([&] { return model->vault()->note("a_b/Note_1 copy.md") != nullptr && !model->isLoading(); }));
    settle();
    ASSERT_EQ(openMenu(list, "Top"), "Pin | Rename… Duplicate Move to | Show in Files | Move to Trash");
    ASSERT_TRUE(choose("Two"));
    ASSERT_TRUE(iterateUntil([&] { return fs::exists(vault / "Two/Top.md") && !fs::exists(vault / "Top.md"); }));
    ASSERT_TRUE(iterateUntil([&] { return model->vault()->note("Two/Top.md") != nullptr && !model->isLoading(); }));
    settle();
    const std::string deepMenu = openMenu(list, "Deep");
    ASSERT_FALSE(deepMenu.empty()) << joined(fileRows());
    ASSERT_TRUE(choose("Move to Trash"));
    ASSERT_TRUE(iterateUntil([&] { return !fs::exists(vault / "Two/Deep.md"); }));
    EXPECT_TRUE(fs::exists(vault / "Two/Top.md"));
}

// Keyboard users and touch screens reach the same row menus: the Menu key or Shift+F10 on the
// focused row, or a finger held on a row.
TEST_F(SidebarTest, RowMenusOpenFromTheKeyboardAndALongPress) {
    const fs::path vault = vaults / "Notes";
    write(vault / "Top.md", "top\n");
    write(vault / "Two/Deep.md", "deep\n");
    start();
    open(vault);
    GtkWidget* list = sidebar->files().listView();
    GtkWidget* menu = sidebar->rowMenu();
    auto closeMenu = [&] {
        gtk_popover_popdown(GTK_POPOVER(menu));
        return iterateUntil([&] { return !gtk_widget_get_mapped(menu); }, 10);
    };
    // Keys go to the window under the pointer: the virtual display runs no window manager.
    GtkNative* native = gtk_widget_get_native(list);
    const unsigned long xid = gdk_x11_surface_get_xid(gtk_native_get_surface(native));
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--window", std::to_string(xid), "20", "20"}));
    ASSERT_TRUE(iterateUntil([&] { return gtk_window_is_active(window); }));

    for (const char* key : {"shift+F10", "Menu"}) {
        ASSERT_TRUE(closeMenu()) << key;
        GtkWidget* row = rowWidget(list, "Top");
        ASSERT_TRUE(row) << joined(fileRows());
        ASSERT_TRUE(gtk_widget_grab_focus(row)) << key;
        settle();
        ASSERT_TRUE(welmora::testing::xdotool({"key", key})) << key;
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(menu); }, 10)) << key;
        drainEvents();
        EXPECT_EQ(shownText(menu), "Pin | Rename… Duplicate Move to | Show in Files | Move to Trash") << key;
    }

    // With the keyboard in the search field the key is the field's: no row menu opens.
    ASSERT_TRUE(closeMenu());
    ASSERT_TRUE(gtk_widget_grab_focus(sidebar->searchEntry()));
    settle();
    ASSERT_TRUE(welmora::testing::xdotool({"key", "shift+F10", "Escape"}));
    settle();
    EXPECT_FALSE(gtk_widget_get_mapped(menu));

    // A long press of a finger on the folder's row.
    GtkWidget* folder = rowWidget(list, "Two");
    ASSERT_TRUE(folder);
    GtkGesture* hold = nullptr;
    firstBelow(folder, [&](GtkWidget* w) {
        GListModel* controllers = gtk_widget_observe_controllers(w);
        for (guint i = 0; i < g_list_model_get_n_items(controllers) && !hold; ++i) {
            GObject* controller = G_OBJECT(g_list_model_get_item(controllers, i));
            if (GTK_IS_GESTURE_LONG_PRESS(controller)) hold = GTK_GESTURE(controller);
            g_object_unref(controller);
        }
        g_object_unref(controllers);
        return hold != nullptr;
    });
    ASSERT_TRUE(hold) << "no long press on the row";
    EXPECT_TRUE(gtk_gesture_single_get_touch_only(GTK_GESTURE_SINGLE(hold))) << "a held mouse button is no menu request";
    g_signal_emit_by_name(hold, "pressed", 10.0, 10.0);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(menu); }, 10));
    drainEvents();
    EXPECT_EQ(shownText(menu), "New Note in “Two”…");
    EXPECT_TRUE(closeMenu());
}

// Escape closes a row's menu and hands the keyboard back to the row it was opened on; in the
// search field it ends the search, its query and its results.
TEST_F(SidebarTest, EscapeGivesTheKeyboardBackToTheRowAndEndsTheSearch) {
    const fs::path vault = vaults / "Notes";
    write(vault / "Top.md", "top plan\n");
    write(vault / "Two/Deep.md", "deep plan\n");
    start();
    open(vault);
    GtkWidget* list = sidebar->files().listView();
    GtkWidget* menu = sidebar->rowMenu();
    // Keys go to the window under the pointer: the virtual display runs no window manager.
    const unsigned long xid = gdk_x11_surface_get_xid(gtk_native_get_surface(gtk_widget_get_native(list)));
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--window", std::to_string(xid), "20", "20"}));
    ASSERT_TRUE(iterateUntil([&] { return gtk_window_is_active(window); }));

    for (const char* name : {"Top", "Two"}) {
        GtkWidget* row = rowWidget(list, name);
        ASSERT_TRUE(row) << joined(fileRows());
        ASSERT_TRUE(gtk_widget_grab_focus(row)) << name;
        settle();
        GtkWidget* focused = gtk_window_get_focus(window);
        ASSERT_TRUE(welmora::testing::xdotool({"key", "shift+F10"})) << name;
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(menu); }, 10)) << name;
        ASSERT_TRUE(welmora::testing::xdotool({"key", "Escape"})) << name;
        ASSERT_TRUE(iterateUntil([&] { return !gtk_widget_get_mapped(menu); }, 10)) << name;
        settle();
        EXPECT_EQ(gtk_window_get_focus(window), focused) << name << ": the keyboard is on "
            << (gtk_window_get_focus(window) ? G_OBJECT_TYPE_NAME(gtk_window_get_focus(window)) : "nothing");
    }

    // Escape in the search field.
    ASSERT_TRUE(gtk_widget_grab_focus(sidebar->searchEntry()));
    ASSERT_TRUE(welmora::testing::xdotool({"type", "plan"}));
    ASSERT_TRUE(iterateUntil([&] { return model->navigation().searchResults().size() == 2; }));
    EXPECT_EQ(sidebar->content(), SidebarContent::searchResults);
    ASSERT_TRUE(welmora::testing::xdotool({"key", "Escape"}));
    ASSERT_TRUE(iterateUntil([&] { return model->navigation().searchQuery().empty(); }, 10));
    settle();
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(sidebar->searchEntry())), "");
    EXPECT_TRUE(model->navigation().searchResults().empty());
    EXPECT_EQ(sidebar->content(), SidebarContent::fileTree);
}

// A file manager on the session bus that records what it was asked to show.
struct FakeFileManager {
    std::vector<std::string> shown;
    guint owner = 0;
    guint object = 0;
    bool named = false;

    void start() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_TRUE(bus);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                GDBusMethodInvocation* invocation, gpointer self) {
                GVariantIter* uris = nullptr;
                const char* startup = nullptr;
                g_variant_get(parameters, "(as&s)", &uris, &startup);
                const char* uri = nullptr;
                while (g_variant_iter_next(uris, "&s", &uri)) static_cast<FakeFileManager*>(self)->shown.push_back(uri);
                g_variant_iter_free(uris);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                                   nullptr, nullptr);
        g_dbus_node_info_unref(info);
        owner = g_bus_own_name_on_connection(
            bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const char*, gpointer self) { static_cast<FakeFileManager*>(self)->named = true; }, nullptr,
            this, nullptr);
        g_object_unref(bus);
        ASSERT_TRUE(iterateUntil([&] { return named; }));
    }
};

TEST_F(SidebarTest, ShowInFilesAsksTheFileManagerOrOpensTheFolderWithoutAShell) {
    const fs::path vault = vaults / "Notes";
    // A name a shell would act on: quotes, a command substitution, a backtick, a semicolon.
    const std::string name = "it's $(touch pwned) `touch pwned2`; a&b";
    write(vault / "Sub dir" / (name + ".md"), "text\n");
    start();
    open(vault);
    const fs::path file = model->vault()->notes().front().url;
    char* fileURI = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    char* folderURI = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);

    // No file manager on the bus: the folder goes to the default application, as one address.
    model->editing().select(model->vault()->notes().front());
    settle();
    openMenu(sidebar->files().listView(), name);
    ASSERT_TRUE(choose("Show in Files"));
    ASSERT_TRUE(iterateUntil([&] { return !launched.empty(); }));
    EXPECT_EQ(launched, (std::vector<std::string>{folderURI}));

    // A file manager: it gets the note's address and nothing else opens.
    FakeFileManager manager;
    manager.start();
    openMenu(sidebar->files().listView(), name);
    ASSERT_TRUE(choose("Show in Files"));
    ASSERT_TRUE(iterateUntil([&] { return !manager.shown.empty(); }));
    EXPECT_EQ(manager.shown, (std::vector<std::string>{fileURI}));
    EXPECT_EQ(launched.size(), 1u);
    for (const fs::path& dir : {vault, vault / "Sub dir", fs::current_path()}) {
        EXPECT_FALSE(fs::exists(dir / "pwned")) << dir;
        EXPECT_FALSE(fs::exists(dir / "pwned2")) << dir;
    }
    g_bus_unown_name(manager.owner);
    g_free(fileURI);
    g_free(folderURI);
}

}  // namespace

// A vault shaped like a large one (a folder of a thousand notes open at the first one, a hundred
// more folders, a note at the root), its root note opened as quick open does, a tree row clicked,
// and then another vault: the tree's model is replaced under rows the list still holds.
TEST_F(SidebarTest, AnotherVaultReplacesTheTreeUnderAClickedRow) {
    start();
    auto makeVault = [&](const fs::path& root, const std::string& prefix) {
        for (int n = 0; n < 1000; ++n) write(root / (prefix + "-0") / ("Note " + std::to_string(n) + ".md"), "text\n");
        for (int f = 1; f < 100; ++f) write(root / (prefix + "-" + std::to_string(f)) / "Note.md", "text\n");
        write(root / "Long note.md", "root\n");
    };
    const fs::path first = vaults / "First";
    const fs::path second = vaults / "Second";
    makeVault(first, "area");
    makeVault(second, "field");
    open(first);
    ASSERT_EQ(model->selectedNote()->relativePath, "area-0/Note 0.md");
    // The note at the root, as quick open opens it: its row is revealed at the list's end.
    model->editing().select(*model->vault()->note("Long note.md"));
    settle();
    EXPECT_EQ(highlighted(), "Long note");
    // A click on another tree row.
    GtkWidget* clicked = nullptr;
    for (GtkWidget* row = gtk_widget_get_first_child(sidebar->files().listView()); row; row = gtk_widget_get_next_sibling(row)) {
        if (gtk_widget_get_mapped(row) && shownText(row) == "area-90") clicked = row;
    }
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(clickOn(clicked, 1));
    settle();
    EXPECT_EQ(highlighted(), "area-90");
    open(second);
    const auto shown = fileRows();
    ASSERT_FALSE(shown.empty());
    // Every row shows its item: none is left empty by the switch (the list binds rows of the
    // tree on its way out while the tree is replaced).
    for (const auto& row : shown) EXPECT_TRUE(row.starts_with("field-") || row.starts_with("Note")) << row;
}

// A note moved from its row's menu by keyboard: the keyboard follows it to its new row, so the
// next command from the keyboard acts on that note, not on the row that took its place.
TEST_F(SidebarTest, TheKeyboardFollowsANoteMovedFromItsRow) {
    const fs::path vault = vaults / "Notes";
    write(vault / "Alpha.md", "alpha\n");
    write(vault / "Beta.md", "beta\n");
    write(vault / "Gamma.md", "gamma\n");
    write(vault / "Archive/Old.md", "old\n");
    start();
    open(vault);
    model->editing().select(*model->vault()->note("Gamma.md"));
    settle();
    GtkWidget* list = sidebar->files().listView();
    GtkWidget* menu = sidebar->rowMenu();
    GtkNative* native = gtk_widget_get_native(list);
    const unsigned long xid = gdk_x11_surface_get_xid(gtk_native_get_surface(native));
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--window", std::to_string(xid), "20", "20"}));
    ASSERT_TRUE(iterateUntil([&] { return gtk_window_is_active(window); }));
    GtkWidget* row = rowWidget(list, "Beta");
    ASSERT_TRUE(row) << joined(fileRows());
    ASSERT_TRUE(gtk_widget_grab_focus(row));
    settle();
    ASSERT_TRUE(welmora::testing::xdotool({"key", "shift+F10"}));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(menu); }, 10));
    ASSERT_TRUE(choose("Archive"));
    ASSERT_TRUE(iterateUntil([&] { return fs::exists(vault / "Archive/Beta.md"); }));
    ASSERT_TRUE(iterateUntil([&] { return model->vault()->note("Archive/Beta.md") != nullptr && !model->isLoading(); }));
    // The row with the keyboard is the moved note's.
    auto focusedRow = [&]() -> std::string {
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
        for (GtkWidget* w = focus; w; w = gtk_widget_get_parent(w)) {
            if (gtk_widget_get_parent(w) == list) return shownText(w);
        }
        return focus ? G_OBJECT_TYPE_NAME(focus) : "none";
    };
    EXPECT_TRUE(iterateUntil([&] { settle(); return focusedRow() == "Beta"; }, 10)) << focusedRow();
}

// Opening a note changes the highlighted row and moves the note to the top of "Recent", which
// moves every row below it. A row that still shows the same note or folder keeps its widgets: they
// are not made again for each move or change of selection (at 100,000 notes, tens of milliseconds
// for each note opened).
TEST_F(SidebarTest, OpeningANoteKeepsTheRowsThatStillShowTheirItems) {
    const fs::path vault = vaults / "Notes";
    for (const char* name : {"Alpha", "Beta", "Gamma", "Delta"}) write(vault / (std::string(name) + ".md"), "text\n");
    write(vault / "Archive/Old.md", "old\n");
    start();
    open(vault);
    auto select = [&](const char* path) {
        model->editing().select(*model->vault()->note(path));
        settle();
    };
    select("Alpha.md");
    select("Beta.md");
    select("Gamma.md");
    GtkWidget* list = sidebar->files().listView();
    // Recent lists Beta and Alpha (the open note is not among them); the tree follows "Notes".
    const auto before = fileRows();
    ASSERT_EQ(std::vector<std::string>(before.begin(), before.begin() + 4),
              (std::vector<std::string>{"Recent", "Beta", "Alpha", "Notes"}))
        << joined(before);
    // Each shown row's content, marked; the rows of one text are told apart by their order.
    static const char* kMark = "test-row-mark";
    std::vector<std::pair<std::string, GtkWidget*>> marked;
    for (GtkWidget* row = gtk_widget_get_first_child(list); row; row = gtk_widget_get_next_sibling(row)) {
        GtkWidget* content = gtk_widget_get_first_child(row);
        if (!gtk_widget_get_mapped(row) || !content) continue;
        g_object_set_data(G_OBJECT(content), kMark, GINT_TO_POINTER(1));
        marked.emplace_back(shownText(row), content);
    }
    ASSERT_GE(marked.size(), 8u);

    select("Delta.md");
    const auto after = fileRows();
    ASSERT_EQ(std::vector<std::string>(after.begin(), after.begin() + 5),
              (std::vector<std::string>{"Recent", "Gamma", "Beta", "Alpha", "Notes"}))
        << joined(after);
    EXPECT_EQ(highlighted(), "Delta");
    // Every row that shows what it showed before still has the content it had; only Gamma's
    // row in Recent is new.
    std::vector<std::string> remade;
    std::map<std::string, int> seen;
    for (GtkWidget* row = gtk_widget_get_first_child(list); row; row = gtk_widget_get_next_sibling(row)) {
        GtkWidget* content = gtk_widget_get_first_child(row);
        if (!gtk_widget_get_mapped(row) || !content) continue;
        const std::string text = shownText(row);
        const int nth = seen[text]++;
        if (text == "Gamma" && nth == 0) continue;
        if (!g_object_get_data(G_OBJECT(content), kMark)) remade.push_back(text);
    }
    EXPECT_TRUE(remade.empty()) << "made again: " << joined(remade) << " (rows: " << joined(after) << ")";
}

// Every row the file list shows shows its item, when a window starts on a vault read from the
// kept indexes and when it switches between a large vault and a small one, both with pinned and
// recent notes (so the "Recent" rows and the "Notes" header stay while the tree is replaced).
TEST_F(SidebarTest, EveryShownRowShowsItsItemAcrossStartsAndSwitches) {
    const fs::path big = vaults / "Big";
    const fs::path small = vaults / "Small";
    for (int f = 0; f < 40; ++f)
        for (int n = 0; n < 50; ++n) write(big / ("area-" + std::to_string(f)) / ("Note " + std::to_string(f * 50 + n) + ".md"), "text\n");
    for (const char* name : {"Root a.md", "Root b.md", "Root c.md"}) {
        write(big / name, "r\n");
        write(small / name, "r\n");
    }
    write(small / "x/Deep.md", "d\n");
    // A first run shows notes in both vaults and pins one in each.
    makeModel();
    auto openAndWait = [&](const fs::path& folder) {
        model->open(folder);
        return iterateUntil([&] {
            return model->vault() && model->vault()->root().filename() == folder.filename() && !model->isLoading() && !model->isServiceBusy();
        });
    };
    ASSERT_TRUE(openAndWait(big));
    for (int f = 0; f < 14; ++f) model->editing().selectByPath("area-" + std::to_string(f) + "/Note " + std::to_string(f * 50) + ".md");
    model->navigation().togglePin(*model->vault()->note("Root a.md"));
    model->editing().selectByPath("area-30/Note 1520.md");
    ASSERT_TRUE(openAndWait(small));
    for (const char* path : {"Root a.md", "Root b.md", "x/Deep.md"}) model->editing().selectByPath(path);
    model->navigation().togglePin(*model->vault()->note("Root c.md"));
    drainEvents();
    model.reset();

    // The next run: the window is made while the large vault is read from the kept indexes, and
    // shown once it is; then it switches to the small vault and back.
    makeModel();
    model->open(big);
    window = welmora::makeMainWindow(app, *model, [] {});
    ASSERT_TRUE(iterateUntil([&] { return model->vault() && !model->isLoading() && !model->isServiceBusy(); }));
    gtk_window_present(window);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    model->server().setShowKeySheet(false);
    sidebar = SidebarView::of(gtk_widget_get_first_child(welmora::WindowFrame::of(window)->sidebarColumn()));
    auto expectEveryRowShown = [&](const std::string& when, const char* header) {
        std::vector<std::string> shown = fileRows();
        ASSERT_FALSE(shown.empty()) << when;
        for (const std::string& row : shown) EXPECT_FALSE(row.empty()) << when;
        // The sections at the top of the list, which the open note's row may have scrolled away.
        GtkWidget* scroller = gtk_widget_get_ancestor(sidebar->files().listView(), GTK_TYPE_SCROLLED_WINDOW);
        gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)), 0);
        shown = fileRows();
        for (const std::string& row : shown) EXPECT_FALSE(row.empty()) << when;
        EXPECT_NE(std::find(shown.begin(), shown.end(), "Pinned"), shown.end()) << when;
        EXPECT_NE(std::find(shown.begin(), shown.end(), "Recent"), shown.end()) << when;
        EXPECT_NE(std::find(shown.begin(), shown.end(), header), shown.end()) << when;
    };
    expectEveryRowShown("a start", "Notes");
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(openAndWait(small));
        expectEveryRowShown("the small vault", "Notes");
        ASSERT_TRUE(openAndWait(big));
        expectEveryRowShown("the large vault", "Notes");
    }
}

// What one frame of the file list showed: whether the open note's row was in view, highlighted,
// and which rows were shown without a size or a text.
struct ListFrame {
    bool noteInView = false;
    std::vector<std::string> faults;
};

ListFrame frameOf(GtkWidget* list, const std::string& note) {
    ListFrame frame;
    const int height = gtk_widget_get_height(list);
    for (GtkWidget* row = gtk_widget_get_first_child(list); row; row = gtk_widget_get_next_sibling(row)) {
        if (!gtk_widget_get_child_visible(row) || !gtk_widget_get_mapped(row)) continue;
        const std::string text = shownText(row);
        graphene_rect_t bounds;
        const bool placed = gtk_widget_compute_bounds(row, list, &bounds);
        if (!placed || bounds.size.height <= 0) frame.faults.push_back("no size: '" + text + "'");
        if (text.empty()) frame.faults.push_back("no text");
        const bool inView = placed && bounds.size.height > 0 && bounds.origin.y >= 0 && bounds.origin.y + bounds.size.height <= height;
        if (text == note && inView && (gtk_widget_get_state_flags(row) & GTK_STATE_FLAG_SELECTED)) frame.noteInView = true;
    }
    return frame;
}

// The window reopens a vault on the note it showed last, far down its tree (the rows above it
// more than the column holds): from the first frame that shows the file list's rows, every frame
// shows the note's row highlighted in view, and no row without a size or a text; above, "Recent"
// lists the notes opened before. Scrolling before the list had laid out the rows it was just
// given left the column empty but for a row half-way down, or the note out of view.
TEST_F(SidebarTest, AStartOnANoteDeepInTheTreeShowsItsRowFromTheFirstFrame) {
    const fs::path vault = vaults / "Deep";
    for (int n = 0; n < 60; ++n) {
        const std::string digits = std::to_string(n);
        write(vault / "area-0" / ("Note " + std::string(3 - digits.size(), '0') + digits + ".md"), "text\n");
    }
    for (int f = 1; f < 30; ++f) write(vault / ("area-" + std::to_string(f)) / "Other.md", "other\n");
    // A first run opens a few notes, the last one at the end of the first folder.
    makeModel();
    model->open(vault);
    ASSERT_TRUE(idle());
    for (const char* path : {"area-0/Note 001.md", "area-0/Note 002.md", "area-3/Other.md", "area-0/Note 059.md"})
        model->editing().selectByPath(path);
    drainEvents();
    model.reset();

    // The next start, as the program makes it: the vault opened, the window made and shown.
    makeModel();
    window = welmora::launchMainWindow(app, *model, {vault.string()}, [] {});
    welmora::WindowFrame* frame = welmora::WindowFrame::of(window);
    sidebar = SidebarView::of(gtk_widget_get_first_child(frame->sidebarColumn()));
    GtkWidget* list = sidebar->files().listView();
    struct Watch {
        GtkWidget* list;
        std::vector<ListFrame> frames;
    } watch{list, {}};
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    ASSERT_TRUE(clock);
    const gulong painted = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                                auto* w = static_cast<Watch*>(data);
                                                // From the first frame that shows rows on.
                                                const ListFrame shown = frameOf(w->list, "Note 059");
                                                if (!w->frames.empty() || gtk_widget_get_first_child(w->list)) w->frames.push_back(shown);
                                            }),
                                            &watch);
    ASSERT_TRUE(idle());
    ASSERT_EQ(model->selectedNote()->relativePath, "area-0/Note 059.md");
    settle();
    g_signal_handler_disconnect(clock, painted);
    ASSERT_FALSE(watch.frames.empty());
    for (std::size_t i = 0; i < watch.frames.size(); ++i) {
        EXPECT_TRUE(watch.frames[i].noteInView) << "frame " << i << " of " << watch.frames.size();
        EXPECT_TRUE(watch.frames[i].faults.empty()) << "frame " << i << ": " << joined(watch.frames[i].faults);
    }
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR"))
        welmora::testing::saveScreenshot(GTK_WIDGET(window), fs::path(keep) / "sidebar-start-deep-note.png");

    // Above the tree: "Recent", the notes opened before, newest first.
    GtkWidget* scroller = gtk_widget_get_ancestor(list, GTK_TYPE_SCROLLED_WINDOW);
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)), 0);
    const auto top = fileRows();
    ASSERT_GE(top.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(top.begin(), top.begin() + 6),
              (std::vector<std::string>{"Recent", "Other", "Note 002", "Note 001", "Note 000", "Notes"}))
        << joined(top);
    EXPECT_TRUE(frameOf(list, "").faults.empty()) << joined(frameOf(list, "").faults);
}
