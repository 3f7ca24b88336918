// The main window's frame and detail column in this process, over a model of real folders: the
// actions' enablement and accelerators, title and subtitle, the edited mark and Save, export
// choosers, text size and theme, compose mode, the detail column's pages, banner and status bar,
// and closing with unsaved text.
#include "app/model/app_model.hpp"
#include "app/model/documents_folder.hpp"
#include "app/model/recovered_text.hpp"
#include "app/ui/accelerators.hpp"
#include "app/ui/detail_column.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/inspector/inspector_view.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/sidebar/file_tree_list.hpp"
#include "app/ui/sidebar/sidebar_view.hpp"
#include "app/ui/application_actions.hpp"
#include "app/ui/window_frame.hpp"
#include "kit/support/files.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "kit/vault/vault.hpp"
#include "main_loop.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "screenshot.hpp"
#include "web_harness.hpp"
#include "web_processes.hpp"
#include "widget_tree.hpp"
#include "window_fixture.hpp"
#include "window_test_services.hpp"
#include "test_application.hpp"

#include <adwaita.h>
#include <gdk/x11/gdkx.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using welmora::AppModel;
using welmora::ChooserRequest;
using welmora::FrameServices;
using welmora::WindowFrame;
using welmora::testing::drainEvents;
using welmora::testing::evaluate;
using welmora::testing::evaluatesTo;
using welmora::testing::iterateUntil;
using welmora::testing::TempDir;

// What the chooser seam was asked, and what it answers.
struct Choosers {
    std::vector<ChooserRequest> asked;
    std::optional<fs::path> answer;
    std::vector<std::string> confirmations;
    welmora::ConfirmAnswer confirmAnswer = welmora::ConfirmAnswer::cancel;
    int pandocAsked = 0;
    bool pandoc = true;
    bool toolkitConfirm = false;  // the frame's own message dialog asks, not this seam
    bool toolkitChooser = false;  // the toolkit's own chooser asks, not this seam

    FrameServices services() {
        FrameServices services = servicesWithSeams();
        if (toolkitConfirm) services.confirm = nullptr;
        if (toolkitChooser) services.chooser = nullptr;
        return services;
    }

    FrameServices servicesWithSeams() {
        return {.chooser = [this](GtkWindow*, const ChooserRequest& r, std::function<void(std::optional<fs::path>)> done) {
                    asked.push_back(r);
                    done(answer);
                },
                .confirm = [this](GtkWindow*, const std::string& heading, const std::string&, const std::string& accept,
                                  const std::string& alternative, std::function<void(welmora::ConfirmAnswer)> done) {
                    confirmations.push_back(heading + " / " + accept + (alternative.empty() ? "" : " / " + alternative));
                    done(confirmAnswer);
                },
                .pandocAvailable = [this] {
                    ++pandocAsked;
                    return pandoc;
                }};
    }
};

// Whether a label with text lies below `widget`: a button that has one is read by its text.
bool hasText(GtkWidget* widget) {
    return welmora::testing::firstBelow(widget, [](GtkWidget* w) { return GTK_IS_LABEL(w) && *gtk_label_get_text(GTK_LABEL(w)); });
}

// The name a screen reader announces for `widget`, as its accessible label: "" when it has none.
std::string accessibleName(GtkWidget* widget, const std::string& expected) {
    if (!gtk_test_accessible_has_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL)) return "";
    char* wrong = gtk_test_accessible_check_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, expected.c_str());
    const std::string answer = wrong ? std::string("not ") + expected : expected;
    g_free(wrong);
    return answer;
}

class WindowFrameTest : public welmora::testing::WindowTest {
protected:
    // A window over a fresh model (of `with`, else of the fixture's services), opening `path` when
    // given.
    WindowFrame& launch(const std::optional<fs::path>& path = std::nullopt, std::optional<AppModel::Services> with = std::nullopt) {
        makeModel(with ? std::move(*with) : services());
        std::vector<std::string> args;
        if (path) args.push_back(path->string());
        window = welmora::launchMainWindow(app, *model, args, [] {}, choosers.services());
        if (path) {
            EXPECT_TRUE(idle());
        }
        return *WindowFrame::of(window);
    }

    bool enabled(const char* action) {
        return g_action_get_enabled(g_action_map_lookup_action(G_ACTION_MAP(window), action));
    }

    void activate(const char* action, GVariant* parameter = nullptr) {
        g_action_activate(g_action_map_lookup_action(G_ACTION_MAP(window), action), parameter);
    }

    void changeState(const char* action, GVariant* state) {
        g_action_change_state(g_action_map_lookup_action(G_ACTION_MAP(window), action), state);
    }

    // The editor page reports new text, as when the user types.
    void type(const std::string& text) {
        model->editing().onEditorChange(*model->selectedNote(), text);
    }

    // Lets the main loop run for `ms` milliseconds.
    void pause(guint ms) {
        bool waited = false;
        g_timeout_add(ms, +[](gpointer flag) -> gboolean { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &waited);
        iterateUntil([&] { return waited; });
    }

    // The subtitle as shown.
    std::string subtitle(WindowFrame& frame) {
        const auto labels = welmora::testing::widgetsBelow(frame.titleWidget(), GTK_TYPE_LABEL);
        return labels.size() == 2 ? welmora::testing::labelText(labels[1]) : "";
    }

    Choosers choosers;
};

TEST_F(WindowFrameTest, IconOnlyControlsHaveNamesForScreenReaders) {
    vault.write("Notes/Plan.md", "# Plan\n\nSee [[Missing]].\n");
    WindowFrame& frame = launch(vault / "Notes" / "Plan.md");
    // The header bar's commands by their tooltips, and the name each is announced by.
    const std::map<std::string, std::string> names = {
        {"Show or hide the sidebar", "Sidebar"},
        {"Open a folder of Markdown notes (Shift+Ctrl+O)", "Open Vault"},
        {"Jump to a note by name (Ctrl+O)", "Quick Open"},
        {"New note (Ctrl+N)", "New Note"},
        {"Main menu", "Main Menu"},
        {"Toggle the inspector", "Inspector"},
        {"Compose mode \u2014 hide side panels (Ctrl+Alt+C)", "Compose"},
        {"Theme & text size", "Appearance"},
        {"Export this note", "Export"},
        {"Save (Ctrl+S)", "Save"},
        {"Files", "Files"},
        {"Tags", "Tags"},
        {"Open the graph full size", "Open the graph full size"},
    };
    std::map<std::string, std::string> found;
    std::vector<std::string> unnamed;
    std::vector<std::string> doubled;
    auto scan = [&] {
        for (GtkWidget* w : welmora::testing::allWidgetsBelow(GTK_WIDGET(window))) {
            if (!GTK_IS_BUTTON(w) && !GTK_IS_MENU_BUTTON(w)) continue;
            const char* tooltip = gtk_widget_get_tooltip_text(w);
            // A menu button is read through its own inner button, and only through it: a name on
            // both is read twice ("Export Export").
            GtkWidget* focused = GTK_IS_MENU_BUTTON(w) ? gtk_widget_get_first_child(w) : w;
            if (tooltip && names.count(tooltip)) found[tooltip] = accessibleName(focused, names.at(tooltip));
            if (focused != w && gtk_test_accessible_has_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL))
                doubled.push_back(tooltip ? tooltip : G_OBJECT_TYPE_NAME(w));
            if (GTK_IS_BUTTON(w) && GTK_IS_MENU_BUTTON(gtk_widget_get_parent(w))) continue;
            if (gtk_widget_get_mapped(w) && !hasText(w) &&
                !gtk_test_accessible_has_property(GTK_ACCESSIBLE(focused), GTK_ACCESSIBLE_PROPERTY_LABEL))
                unnamed.push_back(tooltip ? tooltip : G_OBJECT_TYPE_NAME(w));
        }
    };
    // Every control shown on every tab of the inspector, the graph's among them.
    std::vector<GtkWidget*> inspector = welmora::testing::allWidgetsBelow(frame.inspectorColumn());
    std::erase_if(inspector, [](GtkWidget* w) {
        const char* tooltip = gtk_widget_get_tooltip_text(w);
        return !GTK_IS_TOGGLE_BUTTON(w) || !tooltip ||
               std::ranges::none_of(welmora::kInspectorTabs, [&](const auto& tab) { return tab.name == std::string(tooltip); });
    });
    ASSERT_EQ(inspector.size(), 5u);
    for (GtkWidget* w : inspector) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), TRUE);
        welmora::testing::drainEvents();
        scan();
    }
    for (const auto& [tooltip, name] : names) EXPECT_EQ(found[tooltip], name) << tooltip;
    EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
    EXPECT_TRUE(doubled.empty()) << ::testing::PrintToString(doubled);
}

// Each control a screen reader reaches has one name of its own: buttons whose content is not a
// label set on the button itself (rows of notes, tags and search results, the empty state's
// buttons, the tag list's way back) and the rows of the folder tree are named after what they
// show, and the search field after what it does.
TEST_F(WindowFrameTest, RowsFieldsAndButtonsHaveNamesOfTheirOwn) {
    // A button is named when it has the name property or a label of its own (the toolkit names it
    // by that label).
    auto named = [](GtkWidget* w) {
        return gtk_test_accessible_has_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL) ||
               (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)));
    };
    auto unnamedButtons = [&](GtkWidget* root) {
        std::vector<std::string> unnamed;
        for (GtkWidget* w : welmora::testing::allWidgetsBelow(root)) {
            if (!GTK_IS_BUTTON(w) || !gtk_widget_get_mapped(w) || named(w)) continue;
            // A menu button is read through its inner button.
            if (GTK_IS_MENU_BUTTON(gtk_widget_get_parent(w))) continue;
            const auto labels = welmora::testing::widgetsBelow(w, GTK_TYPE_LABEL);
            unnamed.push_back(labels.empty() ? G_OBJECT_TYPE_NAME(w) : welmora::testing::labelText(labels[0]));
        }
        return unnamed;
    };

    // The empty state.
    WindowFrame& frame = launch();
    ASSERT_EQ(frame.detail().page(), "empty");
    EXPECT_EQ(unnamedButtons(frame.detail().emptyState()), std::vector<std::string>{});
    GtkWidget* create = welmora::testing::firstBelow(frame.detail().emptyState(), [](GtkWidget* w) {
        return GTK_IS_BUTTON(w) && welmora::testing::firstBelow(w, [](GtkWidget* l) {
                   return GTK_IS_LABEL(l) && welmora::testing::labelText(l) == "Create a New Vault…";
               });
    });
    ASSERT_TRUE(create);
    EXPECT_EQ(accessibleName(create, "Create a New Vault…"), "Create a New Vault…");

    // A vault whose open note has a backlink, a note related by tag and recent notes.
    vault.write("Notes/Plan.md", "# Plan\n\n#work\n");
    vault.write("Notes/Idea.md", "# Idea\n\nSee [[Plan]]. #work\n");
    vault.write("Notes/A note with a name far too long for the sidebar to show whole.md", "# Long\n");
    model->open(vault.path());
    ASSERT_TRUE(idle());
    model->editing().selectByPath("Notes/Idea.md");
    model->editing().selectByPath("Notes/Plan.md");
    ASSERT_TRUE(iterateUntil([&] { return model->selectedNote() && model->selectedNote()->relativePath == "Notes/Plan.md"; }));
    auto* sidebar = welmora::SidebarView::of(gtk_widget_get_first_child(frame.sidebarColumn()));
    ASSERT_TRUE(sidebar);
    drainEvents();
    EXPECT_EQ(unnamedButtons(frame.inspectorColumn()), std::vector<std::string>{});
    EXPECT_EQ(unnamedButtons(frame.sidebarColumn()), std::vector<std::string>{});
    EXPECT_EQ(accessibleName(sidebar->searchEntry(), "Search notes"), "Search notes");
    // Every tab of the inspector, publishing's sign-in among them.
    std::vector<GtkWidget*> tabs = welmora::testing::allWidgetsBelow(frame.inspectorColumn());
    std::erase_if(tabs, [](GtkWidget* w) {
        const char* tooltip = gtk_widget_get_tooltip_text(w);
        return !GTK_IS_TOGGLE_BUTTON(w) || !tooltip ||
               std::ranges::none_of(welmora::kInspectorTabs, [&](const auto& tab) { return tab.name == std::string(tooltip); });
    });
    ASSERT_EQ(tabs.size(), welmora::kInspectorTabs.size());
    for (GtkWidget* tab : tabs) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tab), TRUE);
        drainEvents();
        EXPECT_EQ(unnamedButtons(frame.inspectorColumn()), std::vector<std::string>{}) << gtk_widget_get_tooltip_text(tab);
    }
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tabs.front()), TRUE);

    // The tree's rows take the keyboard themselves and are named after their note or folder.
    std::vector<std::string> rowNames;
    for (GtkWidget* row = gtk_widget_get_first_child(sidebar->files().listView()); row; row = gtk_widget_get_next_sibling(row)) {
        if (!gtk_widget_get_mapped(row) || !gtk_widget_get_focusable(row) ||
            !welmora::testing::firstBelow(row, [](GtkWidget* w) { return GTK_IS_TREE_EXPANDER(w); }))
            continue;
        const auto labels = welmora::testing::widgetsBelow(row, GTK_TYPE_LABEL);
        ASSERT_FALSE(labels.empty());
        const std::string shown = welmora::testing::labelText(labels[0]);
        rowNames.push_back(accessibleName(row, shown));
    }
    EXPECT_EQ(rowNames, (std::vector<std::string>{"Notes", "A note with a name far too long for the sidebar to show whole", "Idea",
                                                  "Plan"}));
    // The sections' titles ("Recent", "Notes") are no stops for the keyboard.
    std::vector<std::string> titleStops;
    for (GtkWidget* row = gtk_widget_get_first_child(sidebar->files().listView()); row; row = gtk_widget_get_next_sibling(row)) {
        if (!gtk_widget_get_mapped(row) || welmora::testing::firstBelow(row, [](GtkWidget* w) { return GTK_IS_TREE_EXPANDER(w) || GTK_IS_BUTTON(w); }))
            continue;
        const auto labels = welmora::testing::widgetsBelow(row, GTK_TYPE_LABEL);
        if (!labels.empty() && gtk_widget_get_focusable(row)) titleStops.push_back(welmora::testing::labelText(labels[0]));
    }
    EXPECT_TRUE(titleStops.empty()) << ::testing::PrintToString(titleStops);

    // Search results and tags, and the tag list's way back.
    gtk_editable_set_text(GTK_EDITABLE(sidebar->searchEntry()), "plan");
    ASSERT_TRUE(iterateUntil([&] { return !model->navigation().searchResults().empty(); }));
    drainEvents();
    EXPECT_EQ(unnamedButtons(frame.sidebarColumn()), std::vector<std::string>{});
    gtk_editable_set_text(GTK_EDITABLE(sidebar->searchEntry()), "");
    model->navigation().selectTag("work");
    drainEvents();
    EXPECT_EQ(unnamedButtons(frame.sidebarColumn()), std::vector<std::string>{});
    EXPECT_EQ(accessibleName(sidebar->tagNotesHeader(), "Back from #work"), "Back from #work");
}

TEST_F(WindowFrameTest, ActionsAreEnabledExactlyWhileTheirCommandsApply) {
    fs::create_directories(vault / "Empty");
    vault.write("Notes/Plan.md", "# Plan\n");
    const std::vector<std::string> actions = {"open-vault", "quick-open", "new-note", "save", "compose", "reading",
                                              "export", "toggle-inspector", "toggle-sidebar", "theme"};
    struct Case {
        const char* name;
        std::optional<fs::path> open;
        bool dirty;
        std::vector<std::string> enabledActions;
    };
    const std::vector<Case> cases = {
        {"no vault", std::nullopt, false, {"open-vault", "toggle-inspector", "toggle-sidebar", "theme"}},
        {"a vault without a note", vault / "Empty", false,
         {"open-vault", "quick-open", "new-note", "compose", "toggle-inspector", "toggle-sidebar", "theme"}},
        {"a note, saved", vault / "Notes", false,
         {"open-vault", "quick-open", "new-note", "compose", "reading", "export", "toggle-inspector", "toggle-sidebar",
          "theme"}},
        {"a note, unsaved", vault / "Notes", true,
         {"open-vault", "quick-open", "new-note", "save", "compose", "reading", "export", "toggle-inspector",
          "toggle-sidebar", "theme"}},
    };
    for (const auto& c : cases) {
        launch(c.open);
        if (c.dirty) type("# Plan\n\nmore\n");
        std::vector<std::string> got;
        for (const auto& a : actions) {
            if (enabled(a.c_str())) got.push_back(a);
        }
        EXPECT_EQ(got, c.enabledActions) << c.name;
        gtk_window_destroy(window);
    }

    // The accelerators belong to the actions, so they work exactly while the action is enabled:
    // the application's, or (Save, which the editor's page takes first) the window's own.
    launch();
    const std::map<std::string, std::string> accelerators = {
        {"win.open-vault", "<Shift><Control>o"}, {"win.quick-open", "<Control>o"}, {"win.new-note", "<Control>n"},
        {"win.save", "<Control>s"},              {"win.compose", "<Control><Alt>c"}};
    for (const auto& [action, accelerator] : accelerators) {
        std::string found;
        char** accels = gtk_application_get_accels_for_action(GTK_APPLICATION(app), action.c_str());
        if (accels[0]) found = accels[0];
        g_strfreev(accels);
        GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(window));
        for (guint i = 0; i < g_list_model_get_n_items(controllers) && found.empty(); ++i) {
            auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
            if (GTK_IS_SHORTCUT_CONTROLLER(controller)) {
                GListModel* shortcuts = G_LIST_MODEL(controller);
                for (guint j = 0; j < g_list_model_get_n_items(shortcuts); ++j) {
                    auto* shortcut = static_cast<GtkShortcut*>(g_list_model_get_item(shortcuts, j));
                    GtkShortcutAction* named = gtk_shortcut_get_action(shortcut);
                    if (GTK_IS_NAMED_ACTION(named) && action == gtk_named_action_get_action_name(GTK_NAMED_ACTION(named))) {
                        char* trigger = gtk_shortcut_trigger_to_string(gtk_shortcut_get_trigger(shortcut));
                        found = trigger;
                        g_free(trigger);
                    }
                    g_object_unref(shortcut);
                }
            }
            g_object_unref(controller);
        }
        g_object_unref(controllers);
        ASSERT_FALSE(found.empty()) << action;
        guint key = 0, expectedKey = 0;
        GdkModifierType mods{}, expectedMods{};
        gtk_accelerator_parse(found.c_str(), &key, &mods);
        gtk_accelerator_parse(accelerator.c_str(), &expectedKey, &expectedMods);
        EXPECT_EQ(key, expectedKey) << action;
        EXPECT_EQ(mods, expectedMods) << action;
    }
}

TEST_F(WindowFrameTest, TitleSubtitleSaveAndTheEditedMarkFollowTheModel) {
    EXPECT_EQ(welmora::windowSubtitle(std::nullopt, "Opened"), "");
    EXPECT_EQ(welmora::windowSubtitle("Notes", ""), "Notes · ") << "the separator keeps its space";
    EXPECT_EQ(welmora::windowSubtitle("Notes", "12 notes"), "Notes · 12 notes");
    EXPECT_EQ(welmora::tooltipWithAccelerator("New note", "<Control>n"), "New note (Ctrl+N)");

    WindowFrame& empty = launch();
    EXPECT_STREQ(gtk_window_get_title(window), "Welmora");
    EXPECT_EQ(subtitle(empty), "");
    EXPECT_FALSE(gtk_widget_get_visible(empty.saveButton()));
    gtk_window_destroy(window);

    // Names are data: markup and mnemonic characters show as they are.
    const std::string folder = "<b>Notes & _Co &amp;";
    for (int i = 0; i < 12; ++i) vault.write(folder + "/N" + std::to_string(i) + " <i>_x.md", "# N\n");
    WindowFrame& frame = launch(vault / folder);
    const std::string note = model->selectedNote()->name();
    EXPECT_EQ(subtitle(frame), folder + " · " + model->status());
    EXPECT_EQ(model->status(), "12 notes");
    EXPECT_STREQ(gtk_window_get_title(window), note.c_str());
    std::vector<std::string> texts;
    for (GtkWidget* label : welmora::testing::widgetsBelow(frame.titleWidget(), GTK_TYPE_LABEL)) {
        if (gtk_widget_get_visible(label)) texts.push_back(welmora::testing::labelText(label));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{note, folder + " · 12 notes"}));

    // Unsaved text: Save appears with the edited mark; saving removes both.
    type("# N\n\nchanged\n");
    EXPECT_TRUE(gtk_widget_get_visible(frame.saveButton()));
    EXPECT_EQ(gtk_window_get_title(window), "• " + note);
    EXPECT_STREQ(adw_window_title_get_title(ADW_WINDOW_TITLE(frame.titleWidget())), ("• " + note).c_str())
        << "the header bar's own title shows the mark too";
    activate("save");
    EXPECT_FALSE(model->editing().isDirty());
    EXPECT_FALSE(gtk_widget_get_visible(frame.saveButton()));
    EXPECT_EQ(gtk_window_get_title(window), note);
    EXPECT_STREQ(adw_window_title_get_title(ADW_WINDOW_TITLE(frame.titleWidget())), note.c_str());
    EXPECT_FALSE(enabled("save")) << "Ctrl+S does nothing while the note is unchanged";
}

TEST_F(WindowFrameTest, ExportProposesTheNotesNameAndAsksForPandocEachTime) {
    vault.write("Plan.md", "# Plan\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    struct Case {
        const char* action;
        const char* format;
        const char* name;
        const char* title;
    };
    const std::vector<Case> cases = {{"export", "pdf", "Plan.pdf", "Export as PDF"},
                                     {"export", "html", "Plan.html", "Export as HTML"},
                                     {"export-document", "docx", "Plan.docx", "Export as Word (.docx)"},
                                     {"export-document", "epub", "Plan.epub", "Export as ePub"}};
    for (const auto& c : cases) {
        choosers.asked.clear();
        frame.runExport(c.format);
        ASSERT_EQ(choosers.asked.size(), 1u) << c.format;
        EXPECT_EQ(choosers.asked[0].kind, ChooserRequest::Kind::saveFile);
        EXPECT_EQ(choosers.asked[0].proposedName, c.name);
        EXPECT_EQ(choosers.asked[0].title, c.title);
        EXPECT_EQ(choosers.asked[0].startFolder, std::optional<fs::path>(vault.path())) << c.format;
    }

    // A confirmed chooser exports to the chosen file.
    choosers.answer = home / "out.html";
    activate("export", g_variant_new_string("html"));
    EXPECT_TRUE(iterateUntil([&] { return model->status() == "Exported out.html"; })) << model->status();
    EXPECT_TRUE(fs::exists(home / "out.html"));

    // Each opening of the menu asks again.
    for (bool pandoc : {false, true, false}) {
        choosers.pandoc = pandoc;
        const int before = choosers.pandocAsked;
        gtk_menu_button_popup(GTK_MENU_BUTTON(frame.exportButton()));
        EXPECT_EQ(choosers.pandocAsked, before + 1);
        EXPECT_EQ(enabled("export-document"), pandoc);
        EXPECT_TRUE(enabled("export"));
        gtk_menu_button_popdown(GTK_MENU_BUTTON(frame.exportButton()));
    }
}

// The toolkit's export chooser starts in the vault's folder, not in the folder the program was
// started from, and proposes the note's name; cancelled, it writes nothing.
TEST_F(WindowFrameTest, TheExportChooserStartsInTheVaultsFolder) {
    vault.write("Notes/Plan.md", "# Plan\n");
    choosers.toolkitChooser = true;
    WindowFrame& frame = launch(vault / "Notes" / "Plan.md");
    ASSERT_TRUE(model->selectedNote());
    ASSERT_NE(fs::current_path(), model->vault()->root());
    frame.runExport("html");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(iterateUntil([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
        }
        g_list_free(windows);
        return dialog != nullptr;
    }));
    // The chooser names its folder once it has begun to read it.
    GFile* folder = nullptr;
    ASSERT_TRUE(iterateUntil([&] { return (folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) != nullptr; }, 10));
    char* path = g_file_get_path(folder);
    EXPECT_EQ(fs::path(path ? path : ""), model->vault()->root());
    g_free(path);
    g_object_unref(folder);
    char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
    EXPECT_STREQ(name, "Plan.html");
    g_free(name);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    drainEvents();
    EXPECT_FALSE(fs::exists(model->vault()->root() / "Plan.html"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "Plan.html"));
}

// A header bar menu's tooltip is off while its menu is open, so it never covers the menu.
TEST_F(WindowFrameTest, MenuButtonTooltipsStayOffTheirOpenMenus) {
    vault.write("Plan.md", "# Plan\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    ASSERT_TRUE(present(window));
    std::vector<GtkWidget*> menus = welmora::testing::widgetsBelow(frame.headerBar(), GTK_TYPE_MENU_BUTTON);
    ASSERT_EQ(menus.size(), 3u) << "Main Menu, Appearance, Export";
    for (GtkWidget* menu : menus) {
        const std::string tooltip = gtk_widget_get_tooltip_text(menu);
        EXPECT_TRUE(gtk_widget_get_has_tooltip(menu)) << tooltip;
        gtk_menu_button_popup(GTK_MENU_BUTTON(menu));
        GtkWidget* popover = GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(menu)));
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(popover); }, 10)) << tooltip;
        EXPECT_FALSE(gtk_widget_get_has_tooltip(menu)) << tooltip;
        gtk_menu_button_popdown(GTK_MENU_BUTTON(menu));
        ASSERT_TRUE(iterateUntil([&] { return !gtk_widget_get_mapped(popover); }, 10)) << tooltip;
        EXPECT_TRUE(gtk_widget_get_has_tooltip(menu)) << tooltip;
        EXPECT_EQ(gtk_widget_get_tooltip_text(menu), tooltip);
    }
}

// A link of the open note to a file the vault does not have says so in the status line.
TEST_F(WindowFrameTest, ALinkToAMissingFileSaysSoInTheStatus) {
    vault.write("Plan.md", "# Plan\n\nSee [the paper](docs/paper.pdf).\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    ASSERT_TRUE(present(window));
    activate("reading", g_variant_new_boolean(TRUE));
    WebKitWebView* reader = nullptr;
    ASSERT_TRUE(iterateUntil([&] {
        for (GtkWidget* w = frame.detail().readerWidget(); w; w = gtk_widget_get_first_child(w)) {
            if (WEBKIT_IS_WEB_VIEW(w)) reader = WEBKIT_WEB_VIEW(w);
        }
        return reader != nullptr;
    }));
    ASSERT_TRUE(evaluatesTo(reader, "!!document.querySelector('a[href=\"docs/paper.pdf\"]')", "true"));
    evaluate(reader, "document.querySelector('a[href=\"docs/paper.pdf\"]').click()");
    EXPECT_TRUE(iterateUntil([&] { return model->status() == "No file at docs/paper.pdf"; }, 10)) << model->status();
    EXPECT_EQ(subtitle(frame), vault.path().filename().string() + " · No file at docs/paper.pdf");
}

// Half a small screen holds the window: below kFoldBelowWidth the sidebar and the inspector open
// over the note (their toggles still work), the header bar's less used commands move into the
// main menu, and the window can be as narrow as 600 pixels. Wide again, the columns are back
// beside the note.
TEST_F(WindowFrameTest, ANarrowWindowFoldsItsColumnsAndMovesCommandsIntoTheMenu) {
    vault.write("Plan.md", "# Plan\n");
    vault.write("Other.md", "# Other\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    ASSERT_TRUE(present(window));
    // The window resized as a user or the window manager does: through the X server.
    const std::string xid = std::to_string(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))));
    auto resize = [&](int width, int height) {
        ASSERT_TRUE(welmora::testing::xdotool({"windowsize", xid, std::to_string(width), std::to_string(height)}));
    };
    // The window's own width leaves out what its frame draws around it.
    auto widthNear = [&](int width) {
        return iterateUntil([&] { return std::abs(gtk_widget_get_width(GTK_WIDGET(window)) - width) <= 20; }, 10);
    };
    resize(1280, 800);
    ASSERT_TRUE(widthNear(1280)) << gtk_widget_get_width(GTK_WIDGET(window));
    EXPECT_FALSE(frame.folded());
    auto menuLabels = [&] {
        std::vector<std::string> labels;
        GMenuModel* menu = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(frame.primaryMenuButton()));
        // The items, those of a section in its place.
        for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
            GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
            GMenuModel* items = section ? section : menu;
            for (int i = section ? 0 : s; i < (section ? g_menu_model_get_n_items(section) : s + 1); ++i) {
                char* label = nullptr;
                g_menu_model_get_item_attribute(items, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
                labels.push_back(label ? label : "");
                g_free(label);
            }
            if (section) g_object_unref(section);
        }
        return labels;
    };
    auto shownHeaderButtons = [&] {
        std::vector<std::string> names;
        for (GtkWidget* w : welmora::testing::allWidgetsBelow(frame.headerBar())) {
            if ((GTK_IS_BUTTON(w) && !GTK_IS_MENU_BUTTON(gtk_widget_get_parent(w))) || GTK_IS_MENU_BUTTON(w)) {
                // The window's own controls (close) are not commands.
                if (!gtk_widget_get_mapped(w) || welmora::testing::ancestor(w, GTK_TYPE_WINDOW_CONTROLS)) continue;
                const char* tooltip = gtk_widget_get_tooltip_text(w);
                const char* label = GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : nullptr;
                names.push_back(label ? label : tooltip ? tooltip : G_OBJECT_TYPE_NAME(w));
            }
        }
        return names;
    };
    EXPECT_EQ(menuLabels(), std::vector<std::string>{"Settings"});
    EXPECT_TRUE(GTK_IS_PANED(gtk_widget_get_parent(frame.sidebarColumn())));
    EXPECT_TRUE(GTK_IS_PANED(gtk_widget_get_parent(frame.inspectorColumn())));

    // Half of a 1366-pixel screen.
    resize(683, 700);
    ASSERT_TRUE(iterateUntil([&] { return frame.folded(); }, 10)) << gtk_widget_get_width(GTK_WIDGET(window));
    welmora::testing::drainEvents();
    EXPECT_EQ(adw_flap_get_flap(ADW_FLAP(frame.sidebarFlap())), frame.sidebarColumn());
    EXPECT_EQ(adw_flap_get_flap(ADW_FLAP(frame.inspectorFlap())), frame.inspectorColumn());
    EXPECT_TRUE(adw_flap_get_folded(ADW_FLAP(frame.sidebarFlap())));
    EXPECT_FALSE(adw_flap_get_reveal_flap(ADW_FLAP(frame.sidebarFlap()))) << "the note shows first";
    EXPECT_FALSE(adw_flap_get_reveal_flap(ADW_FLAP(frame.inspectorFlap())));
    EXPECT_EQ(menuLabels(), (std::vector<std::string>{"Open Vault…", "Quick Open…", "Compose", "Export", "Appearance", "Settings"}));
    EXPECT_EQ(shownHeaderButtons(), (std::vector<std::string>{"Show or hide the sidebar", "New note (Ctrl+N)", "Edit", "Read",
                                                              "Toggle the inspector", "Main menu"}));
    // The toggles and their shortcuts open the overlays; a click beside one closes it.
    changeState("toggle-sidebar", g_variant_new_boolean(true));
    EXPECT_TRUE(adw_flap_get_reveal_flap(ADW_FLAP(frame.sidebarFlap())));
    adw_flap_set_reveal_flap(ADW_FLAP(frame.sidebarFlap()), FALSE);
    EXPECT_FALSE(frame.sidebarShown()) << "the toggle follows the overlay";
    changeState("toggle-inspector", g_variant_new_boolean(true));
    EXPECT_TRUE(adw_flap_get_reveal_flap(ADW_FLAP(frame.inspectorFlap())));
    changeState("toggle-inspector", g_variant_new_boolean(false));
    // A note chosen in the sidebar lying over the note is shown: the overlay closes.
    changeState("toggle-sidebar", g_variant_new_boolean(true));
    ASSERT_TRUE(adw_flap_get_reveal_flap(ADW_FLAP(frame.sidebarFlap())));
    const auto other = model->vault()->note("Other.md");
    ASSERT_TRUE(other);
    model->editing().select(*other);
    ASSERT_TRUE(iterateUntil([&] { return model->selectedNote() && model->selectedNote()->relativePath == "Other.md"; }, 10));
    welmora::testing::drainEvents();
    EXPECT_FALSE(adw_flap_get_reveal_flap(ADW_FLAP(frame.sidebarFlap())));
    EXPECT_FALSE(frame.sidebarShown());
    activate("quick-open");
    EXPECT_TRUE(model->showQuickOpen()) << "the commands moved into the menu still work";
    model->setShowQuickOpen(false);

    // As narrow as 600 pixels: the window is laid out at that width, not at a larger minimum.
    resize(600, 700);
    ASSERT_TRUE(widthNear(600)) << gtk_widget_get_width(GTK_WIDGET(window));
    EXPECT_LE(gtk_widget_get_width(GTK_WIDGET(window)), 600);

    // Wide again: the columns beside the note, the commands in the header bar.
    resize(1280, 800);
    ASSERT_TRUE(iterateUntil([&] { return !frame.folded(); }, 10));
    welmora::testing::drainEvents();
    EXPECT_TRUE(GTK_IS_PANED(gtk_widget_get_parent(frame.sidebarColumn())));
    EXPECT_TRUE(GTK_IS_PANED(gtk_widget_get_parent(frame.inspectorColumn())));
    EXPECT_TRUE(gtk_widget_get_visible(frame.sidebarColumn()));
    EXPECT_TRUE(gtk_widget_get_visible(frame.inspectorColumn()));
    EXPECT_EQ(menuLabels(), std::vector<std::string>{"Settings"});
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_width(frame.inspectorColumn()) == 280; }, 10))
        << gtk_widget_get_width(frame.inspectorColumn());
}

// The inspector keeps its width whatever tab it shows: the graph's and publishing's tabs do not
// widen it, for their time or after.
TEST_F(WindowFrameTest, NoInspectorTabWidensTheInspector) {
    vault.write("Plan.md", "# Plan\n\n#work\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    ASSERT_TRUE(present(window));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_width(frame.inspectorColumn()) == 280; }, 10))
        << gtk_widget_get_width(frame.inspectorColumn());
    std::vector<GtkWidget*> tabs = welmora::testing::allWidgetsBelow(frame.inspectorColumn());
    std::erase_if(tabs, [](GtkWidget* w) { return !GTK_IS_TOGGLE_BUTTON(w) || !gtk_widget_get_tooltip_text(w); });
    ASSERT_EQ(tabs.size(), welmora::kInspectorTabs.size());
    for (GtkWidget* tab : tabs) {
        const std::string name = gtk_widget_get_tooltip_text(tab);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tab), TRUE);
        int frames = 0;
        const guint tick = gtk_widget_add_tick_callback(GTK_WIDGET(window), +[](GtkWidget*, GdkFrameClock*, gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            return G_SOURCE_CONTINUE;
        }, &frames, nullptr);
        iterateUntil([&] { return frames >= 3; }, 10);
        gtk_widget_remove_tick_callback(GTK_WIDGET(window), tick);
        EXPECT_EQ(gtk_widget_get_width(frame.inspectorColumn()), 280) << name;
    }
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tabs.front()), TRUE);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_width(frame.inspectorColumn()) == 280; }, 10))
        << "back on the first tab: " << gtk_widget_get_width(frame.inspectorColumn());
}

TEST_F(WindowFrameTest, TextSizeStaysWithinItsRangeAndTheThemeChangesAlone) {
    launch();
    struct Case {
        double size;
        bool larger;
        bool smaller;
        const char* press;
        double after;
    };
    const std::vector<Case> cases = {{24, false, true, "smaller-text", 23},
                                     {12, true, false, "larger-text", 13},
                                     {11, true, false, "larger-text", 12},
                                     {23.5, true, true, "larger-text", 24}};
    for (const auto& c : cases) {
        auto appearance = model->appearance().appearance();
        appearance.fontSize = c.size;
        model->appearance().setAppearance(appearance);
        EXPECT_EQ(enabled("larger-text"), c.larger) << c.size;
        EXPECT_EQ(enabled("smaller-text"), c.smaller) << c.size;
        activate(c.press);
        EXPECT_EQ(model->appearance().appearance().fontSize, c.after) << c.size;
    }

    welmora::Appearance styled = model->appearance().appearance();
    styled.font = welmora::Appearance::Font::mono;
    styled.fontSize = 20;
    styled.lineHeight = 1.5;
    styled.measure = 30;
    model->appearance().setAppearance(styled);
    changeState("theme", g_variant_new_string("dark"));
    welmora::Appearance expected = styled;
    expected.theme = welmora::Appearance::Theme::dark;
    EXPECT_EQ(model->appearance().appearance(), expected);
}

TEST_F(WindowFrameTest, ComposeAndTheToggleHideColumnsAndTheDividersKeepTheirLimits) {
    vault.write("Plan.md", "# Plan\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    changeState("toggle-inspector", g_variant_new_boolean(false));
    EXPECT_FALSE(gtk_widget_get_visible(frame.inspectorColumn()));
    activate("compose");
    EXPECT_TRUE(frame.compose());
    EXPECT_FALSE(gtk_widget_get_visible(frame.sidebarColumn()));
    EXPECT_FALSE(gtk_widget_get_visible(frame.inspectorColumn()));
    activate("compose");
    EXPECT_FALSE(frame.compose());
    EXPECT_TRUE(gtk_widget_get_visible(frame.sidebarColumn()));
    EXPECT_TRUE(gtk_widget_get_visible(frame.inspectorColumn())) << "the inspector hidden before compose shows again";

    // The sidebar's own toggle, in and out of compose mode alike.
    changeState("toggle-sidebar", g_variant_new_boolean(false));
    EXPECT_FALSE(gtk_widget_get_visible(frame.sidebarColumn()));
    EXPECT_TRUE(gtk_widget_get_visible(frame.inspectorColumn()));
    changeState("toggle-sidebar", g_variant_new_boolean(true));
    EXPECT_TRUE(gtk_widget_get_visible(frame.sidebarColumn()));

    // Dragging a divider keeps each side column within its limits: the sidebar starts at 260
    // and stays within 200 to 420, the inspector starts at 280 and stays within 220 to 420.
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_width(frame.inspectorColumn()) > 0; }));
    GtkPaned* outer = GTK_PANED(gtk_widget_get_parent(frame.sidebarColumn()));
    GtkPaned* inner = GTK_PANED(gtk_widget_get_parent(frame.inspectorColumn()));
    EXPECT_EQ(gtk_paned_get_position(outer), 260);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_width(frame.inspectorColumn()) == 280; }))
        << gtk_widget_get_width(frame.inspectorColumn());
    // The inner divider's position counts from the left; the inspector lies right of the divider.
    const int innerWidth = gtk_paned_get_position(inner) + 280;
    const struct {
        GtkPaned* paned;
        int drag;      // the position asked for
        int expected;  // the position kept
    } drags[] = {
        {outer, 100, 200}, {outer, 600, 420}, {outer, 333, 333},
        {inner, innerWidth - 100, innerWidth - 220}, {inner, innerWidth - 700, innerWidth - 420},
        {inner, innerWidth - 300, innerWidth - 300},
    };
    for (const auto& d : drags) {
        gtk_paned_set_position(d.paned, d.drag);
        EXPECT_EQ(gtk_paned_get_position(d.paned), d.expected) << "asked for " << d.drag;
    }
}

TEST_F(WindowFrameTest, ChoosingTheRootOrTheHomeFolderAsAVaultAsksFirst) {
    const fs::path homeFolder = g_get_home_dir();
    struct Case {
        fs::path folder;
        bool asks;
    };
    const std::vector<Case> cases = {{"/", true},
                                     {"/tmp/..", true},
                                     {homeFolder, true},
                                     {homeFolder / ".", true},
                                     {vault.path(), false},
                                     {homeFolder / "Notes", false}};
    for (const auto& c : cases) EXPECT_EQ(welmora::needsVaultConfirmation(c.folder, homeFolder), c.asks) << c.folder;

    WindowFrame& frame = launch();
    choosers.answer = fs::path("/");
    activate("open-vault");
    ASSERT_EQ(choosers.asked.size(), 1u);
    EXPECT_EQ(choosers.asked[0].kind, ChooserRequest::Kind::openFolder);
    EXPECT_EQ(choosers.asked[0].acceptLabel, "Open Vault");
    EXPECT_EQ(choosers.asked[0].title, "Choose a folder of Markdown notes");
    ASSERT_EQ(choosers.confirmations.size(), 1u);
    EXPECT_EQ(choosers.confirmations[0], "Open “/” as a vault? / Open") << "no third choice";
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->vault(), nullptr) << "declined: nothing opens";

    vault.write("Plan.md", "# Plan\n");
    choosers.answer = vault.path();
    frame.openVaultPanel();
    EXPECT_EQ(choosers.confirmations.size(), 1u) << "an ordinary folder opens without asking";
    EXPECT_TRUE(idle());
}

// The frame's own confirmation is a message dialog that belongs to the window and holds its
// input, so it can never sit behind it (with a window manager that does not stack transients, or
// none at all).
TEST_F(WindowFrameTest, TheConfirmationDialogIsModalToItsWindow) {
    choosers.toolkitConfirm = true;
    launch();
    choosers.answer = fs::path("/");
    activate("open-vault");
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(iterateUntil([&] {
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            if (ADW_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) dialog = GTK_WINDOW(l->data);
        }
        return dialog != nullptr;
    }));
    EXPECT_EQ(gtk_window_get_transient_for(dialog), window);
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(dialog)), "Open \u201c/\u201d as a vault?");
    // Closed, it answers cancel: nothing opens.
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
    welmora::testing::drainEvents();
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->vault(), nullptr);
}

// The frame and its note column are the window's views: they go with the window, and the
// model's later changes (the open note, its reading mode, the status, the vault) reach nothing
// of them.
TEST_F(WindowFrameTest, TheFrameGoesWithItsWindow) {
    vault.write("Notes/Plan.md", "# Plan\n");
    vault.write("Notes/Idea.md", "# Idea\n");
    launch(vault / "Notes" / "Plan.md");
    GtkWidget* detail = WindowFrame::of(window)->detail().widget();
    g_object_add_weak_pointer(G_OBJECT(detail), reinterpret_cast<gpointer*>(&detail));
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    gtk_window_destroy(window);
    ASSERT_TRUE(iterateUntil([&] { return !window && !detail; }));

    model->editing().selectByPath("Idea.md");  // the note's folder is the vault
    model->editing().setReadingPreview(true);
    model->reportMissingLink("Missing.md");
    model->reload();
    EXPECT_TRUE(idle());
    EXPECT_EQ(model->selectedNote()->relativePath, "Idea.md");
}

namespace {

// Every warning and critical the toolkit and GLib log while it lives, in any domain.
class ToolkitComplaints {
public:
    ToolkitComplaints() : previous_(g_log_set_default_handler(&ToolkitComplaints::heard, this)) {}
    ~ToolkitComplaints() { g_log_set_default_handler(previous_, nullptr); }
    ToolkitComplaints(const ToolkitComplaints&) = delete;
    ToolkitComplaints& operator=(const ToolkitComplaints&) = delete;

    const std::vector<std::string>& heard() const { return heard_; }

private:
    static void heard(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
        if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) return;
        static_cast<ToolkitComplaints*>(self)->heard_.push_back(std::string(domain ? domain : "") + ": " + message);
    }
    GLogFunc previous_;
    std::vector<std::string> heard_;
};

}  // namespace

// A termination request while the conflict banner asks: the unsaved text goes to a recovery file,
// whose message shows as a toast, and the window goes at once, as the application does on
// SIGTERM. Its widgets go first, the toast with them, whose dismissal changes the model's
// status: nothing of the frame follows the model once its window is on its way out, so no call
// reaches a widget already gone.
TEST_F(WindowFrameTest, AWindowDestroyedWhileTheBannerAndAToastShowTouchesNothingGone) {
    vault.write("Plan.md", "# Plan\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    ASSERT_TRUE(present(window));
    type("# Plan\nmine");
    vault.write("Plan.md", "# Plan\n\ntheirs\n");
    ASSERT_TRUE(iterateUntil([&] { return model->editing().fileChangedOnDisk() && frame.detail().bannerShown(); }));
    ASSERT_TRUE(model->keepUnsavedText(true));
    ASSERT_TRUE(frame.shownToast());
    EXPECT_TRUE(model->status().starts_with("Unsaved text of Plan.md kept in ")) << model->status();

    const ToolkitComplaints complaints;
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    gtk_window_destroy(window);
    ASSERT_TRUE(iterateUntil([&] { return !window; }));
    drainEvents();
    EXPECT_TRUE(complaints.heard().empty()) << ::testing::PrintToString(complaints.heard());
    EXPECT_EQ(vault.read("Plan.md"), "# Plan\n\ntheirs\n");
}

namespace {

// When each toast came on screen (its widget mapped in the overlay) and when it was dismissed, for
// as long as it lives. Holds a reference on each toast it saw, so that no address is reused.
class ToastTimes {
public:
    using Time = std::chrono::steady_clock::time_point;
    ToastTimes()
        : mapSignal_(signalOf("map", GTK_TYPE_WIDGET)),
          dismissedSignal_(signalOf("dismissed", ADW_TYPE_TOAST)),
          mapHook_(g_signal_add_emission_hook(mapSignal_, 0, &ToastTimes::mapped, this, nullptr)),
          dismissedHook_(g_signal_add_emission_hook(dismissedSignal_, 0, &ToastTimes::dismissed, this, nullptr)) {}
    ~ToastTimes() {
        g_signal_remove_emission_hook(mapSignal_, mapHook_);
        g_signal_remove_emission_hook(dismissedSignal_, dismissedHook_);
        for (auto& [toast, times] : times_) g_object_unref(toast);
    }
    ToastTimes(const ToastTimes&) = delete;
    ToastTimes& operator=(const ToastTimes&) = delete;

    // The toasts dismissed sooner than `least` after they came on screen, leaving out `except`.
    int dismissedSooner(std::chrono::milliseconds least, const std::set<AdwToast*>& except) const {
        int n = 0;
        for (const auto& [toast, times] : times_)
            n += times.shown && times.dismissed && !except.contains(toast) && *times.dismissed - *times.shown < least;
        return n;
    }
    std::size_t shown() const { return times_.size(); }

private:
    struct Times {
        std::optional<Time> shown;
        std::optional<Time> dismissed;
    };
    // A signal of a class that may not be made yet.
    static guint signalOf(const char* name, GType type) {
        gpointer made = g_type_class_ref(type);
        const guint id = g_signal_lookup(name, type);
        g_type_class_unref(made);
        return id;
    }
    Times& of(AdwToast* toast) {
        auto [at, added] = times_.try_emplace(toast);
        if (added) g_object_ref(toast);
        return at->second;
    }
    static gboolean mapped(GSignalInvocationHint*, guint, const GValue* values, gpointer self) {
        GtkWidget* widget = GTK_WIDGET(g_value_get_object(&values[0]));
        if (std::string(gtk_widget_get_css_name(widget)) != "toast" || !g_object_class_find_property(G_OBJECT_GET_CLASS(widget), "toast"))
            return TRUE;
        AdwToast* toast = nullptr;
        g_object_get(widget, "toast", &toast, nullptr);
        if (!toast) return TRUE;
        Times& times = static_cast<ToastTimes*>(self)->of(toast);
        if (!times.shown) times.shown = std::chrono::steady_clock::now();
        g_object_unref(toast);
        return TRUE;
    }
    static gboolean dismissed(GSignalInvocationHint*, guint, const GValue* values, gpointer self) {
        Times& times = static_cast<ToastTimes*>(self)->of(ADW_TOAST(g_value_get_object(&values[0])));
        if (!times.dismissed) times.dismissed = std::chrono::steady_clock::now();
        return TRUE;
    }

    guint mapSignal_;
    guint dismissedSignal_;
    gulong mapHook_;
    gulong dismissedHook_;
    std::map<AdwToast*, Times> times_;
};

}  // namespace

// A burst of messages, as agents' writes failing for want of descriptors bring: many in one turn
// of the main loop, then one at each frame of the window for a while, and one brought by the
// dismissal of the toast shown. No toast is taken away before libadwaita has brought it in (0.5 s
// at most): libadwaita 1.2 frees a toast whose hiding ends first, and its coming in then ends on
// freed memory, which crashed the window. Nothing complains, and once the burst is over the
// newest message shows, in the one toast left.
TEST_F(WindowFrameTest, ABurstOfMessagesEndsWithTheNewestInOneToast) {
    vault.write("Plan.md", "# Plan\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    ASSERT_TRUE(present(window));
    const ToolkitComplaints complaints;
    const ToastTimes times;
    const auto toasts = [&] {
        int n = 0;
        for (GtkWidget* w = gtk_widget_get_first_child(frame.toastOverlay()); w; w = gtk_widget_get_next_sibling(w))
            n += std::string(gtk_widget_get_css_name(w)) == "toast";
        return n;
    };

    for (int i = 0; i < 20; ++i) model->reportMissingLink("burst " + std::to_string(i) + ".md");
    struct Frames {
        AppModel* model;
        int left;
    } frames{model.get(), 40};
    gtk_widget_add_tick_callback(
        GTK_WIDGET(window),
        +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            auto* f = static_cast<Frames*>(data);
            f->model->reportMissingLink("frame " + std::to_string(f->left) + ".md");
            return --f->left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &frames, nullptr);
    ASSERT_TRUE(iterateUntil([&] { return frames.left == 0; }));
    // The user closes the toast shown (not a dismissal of the window's own), and its dismissal
    // brings another message at once.
    ASSERT_TRUE(iterateUntil([&] { return frame.shownToast() != nullptr; }));
    AdwToast* closed = frame.shownToast();
    g_signal_connect(closed, "dismissed", G_CALLBACK(+[](AdwToast*, gpointer m) {
                         static_cast<AppModel*>(m)->reportMissingLink("after the dismissal.md");
                     }),
                     model.get());
    adw_toast_dismiss(closed);

    const std::string newest = "No file at after the dismissal.md";
    ASSERT_TRUE(iterateUntil([&] {
        return frame.shownToast() && welmora::testing::labelText(adw_toast_get_custom_title(frame.shownToast())) == newest && toasts() == 1;
    })) << model->status() << ", " << toasts() << " toasts";
    EXPECT_EQ(model->status(), newest);
    EXPECT_GT(times.shown(), 1u);
    EXPECT_EQ(times.dismissedSooner(std::chrono::milliseconds(500), {closed}), 0);
    EXPECT_TRUE(complaints.heard().empty()) << ::testing::PrintToString(complaints.heard());
}

TEST_F(WindowFrameTest, TheDetailColumnShowsTheEmptyStateReaderEditorBannerAndCounts) {
    using welmora::StatusTexts;
    welmora::DocStats counted;
    counted.words = 1234;
    counted.characters = 7000;
    counted.readingMinutes = 7;
    EXPECT_EQ(welmora::statusTexts(counted), (StatusTexts{"1234 words", "7000 characters", "~7 min read"}));
    EXPECT_EQ(welmora::statusTexts(welmora::DocStats("one")), (StatusTexts{"1 words", "3 characters", "~1 min read"}));
    EXPECT_EQ(welmora::statusTexts(welmora::DocStats("")), (StatusTexts{"0 words", "0 characters", ""}));

    // While the first vault is read, its name and a spinner stand where the empty state would
    // stand, and the subtitle names it too; the empty state is for no vault at all.
    {
        WindowFrame& frame = launch();
        EXPECT_EQ(frame.detail().page(), "empty");
        vault.write("Big Vault/A.md", "# A\n");
        std::vector<std::string> seen;  // at each change of the vault being opened
        welmora::Subscription watch = model->session().observe([&](welmora::VaultSession::Change change) {
            if (change != welmora::VaultSession::Change::opening) return;
            seen.push_back(frame.detail().page() + " | " + subtitle(frame) + " | " +
                           (gtk_spinner_get_spinning(GTK_SPINNER(gtk_widget_get_first_child(frame.detail().openingState())))
                                ? "spinning"
                                : "still"));
        });
        model->open(vault / "Big Vault");
        EXPECT_EQ(frame.detail().openingTitle(), "Opening \u201CBig Vault\u201D\u2026");
        ASSERT_TRUE(idle());
        EXPECT_EQ(seen, (std::vector<std::string>{"opening | Big Vault \u00B7 Opening\u2026 | spinning",
                                                  "note | Big Vault \u00B7 1 notes | still"}));
        gtk_window_destroy(window);
    }

    // A vault without notes shows the empty state.
    fs::create_directories(vault / "Empty");
    WindowFrame& empty = launch(vault / "Empty");
    EXPECT_EQ(empty.detail().page(), "empty");
    gtk_window_destroy(window);

    vault.write("Notes/Plan.md", "# Plan\n\nsaved text\n");
    WindowFrame& frame = launch(vault / "Notes" / "Plan.md");
    welmora::DetailColumn& detail = frame.detail();
    EXPECT_EQ(detail.page(), "note");
    EXPECT_EQ(detail.noteArea(), "editor");
    // The heading's "#" is no word.
    EXPECT_EQ(detail.shownStatus(), (StatusTexts{"3 words", "19 characters", "~1 min read"}));

    auto* editor = WEBKIT_WEB_VIEW(detail.editorWidget());
    // The window opened on the editor: the reader's web view is made when the reader first shows.
    auto readerView = [&] {
        WebKitWebView* found = nullptr;
        for (GtkWidget* w = detail.readerWidget(); w && !found; w = gtk_widget_get_first_child(w)) {
            if (WEBKIT_IS_WEB_VIEW(w)) found = WEBKIT_WEB_VIEW(w);
        }
        return found;
    };
    EXPECT_EQ(readerView(), nullptr);
    const std::string editorText = "(document.querySelector('.cm-content') || {}).textContent || null";
    ASSERT_TRUE(evaluatesTo(editor, editorText, "\"# Plansaved text\""));
    // Real keys in the editor page: unsaved text.
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(detail.editorWidget()); }));
    welmora::testing::LoadCounter loads(detail.editorWidget());
    ASSERT_TRUE(iterateUntil([&] { return gtk_window_is_active(window); }));
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--sync", "600", "400", "click", "1"}));
    ASSERT_TRUE(iterateUntil([&] { return model->editing().lockedPath().has_value(); })) << "the editor page has the keyboard";
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+End", "type", "xyz"}));
    // Typed after the text's last line end: the text still ends with one.
    ASSERT_TRUE(iterateUntil([&] { return model->editing().liveContent() == "# Plan\n\nsaved text\nxyz\n"; })) << model->editing().liveContent();
    EXPECT_TRUE(model->editing().isDirty());
    // Editor, reader, editor: the reader shows the saved page, the editor still the edit.
    changeState("reading", g_variant_new_boolean(true));
    EXPECT_EQ(detail.noteArea(), "reader");
    WebKitWebView* reader = readerView();
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(evaluatesTo(reader, "document.body.textContent.includes('saved text')", "true"));
    changeState("reading", g_variant_new_boolean(false));
    EXPECT_EQ(detail.noteArea(), "editor");
    EXPECT_TRUE(evaluatesTo(editor, editorText, "\"# Plansaved textxyz\""));
    EXPECT_EQ(loads.started(), 0) << "the editor page was not replaced";
    EXPECT_TRUE(model->editing().isDirty());

    // A change on disk: the banner shows above the editor only, while the flag is set, and
    // pushes the editor's text down rather than covering its first lines.
    EXPECT_FALSE(detail.bannerShown());
    graphene_rect_t before;
    ASSERT_TRUE(gtk_widget_compute_bounds(detail.editorWidget(), detail.widget(), &before));
    vault.write("Notes/Plan.md", "# Plan\n\ntheirs\n");
    ASSERT_TRUE(iterateUntil([&] { return model->editing().fileChangedOnDisk(); }));
    EXPECT_TRUE(detail.bannerShown());
    graphene_rect_t banner;
    graphene_rect_t editorBelow;
    ASSERT_TRUE(iterateUntil([&] {
        return gtk_widget_compute_bounds(detail.bannerWidget(), detail.widget(), &banner) && banner.size.height > 0 &&
               gtk_widget_compute_bounds(detail.editorWidget(), detail.widget(), &editorBelow) &&
               editorBelow.origin.y > before.origin.y;
    })) << "the editor stayed under the banner";
    EXPECT_GE(editorBelow.origin.y, banner.origin.y + banner.size.height);
    changeState("reading", g_variant_new_boolean(true));
    EXPECT_FALSE(detail.bannerShown());
    changeState("reading", g_variant_new_boolean(false));
    EXPECT_TRUE(detail.bannerShown());
    // "Keep Mine": the banner goes, the edit stays.
    GtkWidget* keep = gtk_widget_get_last_child(detail.bannerWidget());
    ASSERT_STREQ(gtk_button_get_label(GTK_BUTTON(keep)), "Keep Mine");
    g_signal_emit_by_name(keep, "clicked");
    EXPECT_FALSE(model->editing().fileChangedOnDisk());
    EXPECT_FALSE(detail.bannerShown());
    EXPECT_TRUE(model->editing().isDirty());
    EXPECT_EQ(model->editing().liveContent(), "# Plan\n\nsaved text\nxyz\n");

    // The window's accelerators work while the editor page has the keyboard.
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--sync", "600", "400", "click", "1"}));
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+s"}));
    ASSERT_TRUE(iterateUntil([&] { return !model->editing().isDirty(); }));
    EXPECT_EQ(vault.read("Notes/Plan.md"), "# Plan\n\nsaved text\nxyz\n");
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+o"}));
    EXPECT_TRUE(iterateUntil([&] { return model->showQuickOpen(); }));
}

// A first reading of a large vault shows how many of its notes it has read, below the vault's
// name, and nothing of it once the vault is open.
TEST_F(WindowFrameTest, AVaultReadForTheFirstTimeShowsHowManyOfItsNotesAreRead) {
    constexpr int kNotes = 6000;
    const std::string words(400, 'w');
    for (int i = 0; i < kNotes; ++i)
        vault.write("Large/f" + std::to_string(i % 20) + "/N" + std::to_string(i) + ".md", "# N\n\n" + words + " [[N1]] #t\n");
    WindowFrame& frame = launch();
    ASSERT_TRUE(present(window));
    std::vector<std::string> seen;
    const auto start = std::chrono::steady_clock::now();
    model->open(vault / "Large");
    ASSERT_TRUE(iterateUntil([&] {
        const std::string text = frame.detail().openingProgressText();
        if (!text.empty() && (seen.empty() || seen.back() != text)) seen.push_back(text);
        return model->vault() && !model->isLoading();
    }));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(frame.detail().openingProgressText(), "");
    // The count is read five times a second: a reading shorter than that may show none.
    if (took < std::chrono::milliseconds(600)) GTEST_SKIP() << "the reading was too quick to show its progress";
    ASSERT_FALSE(seen.empty());
    for (const std::string& text : seen) {
        EXPECT_TRUE(text.starts_with("Read ") && text.ends_with(" of 6000 notes")) << text;
    }
}

// An operation's message shows as a toast and stays in the subtitle while the toast is up, even
// when its own write comes back as a reload; once the toast goes (its time, or closed), the
// subtitle counts the notes again. The last session's recovery notice stays until closed, and
// its button opens the recovered text.
TEST_F(WindowFrameTest, MessagesShowAsToastsThatOutlastTheReloadOfTheirOwnWrite) {
    welmora::RecoveredText::keep({home / "recovered"}, "Old Vault", "Lost.md", "typed before the crash\n",
                                 std::chrono::system_clock::now());
    vault.write("Plan.md", "# Plan\n");
    WindowFrame& frame = launch(vault.path());
    ASSERT_TRUE(present(window));
    const std::string name = vault.path().filename().string();
    // The recovery notice, with its button.
    ASSERT_TRUE(frame.shownToast());
    AdwToast* recovery = frame.shownToast();
    EXPECT_EQ(adw_toast_get_timeout(recovery), 0u) << "it stays until the user closes it";
    EXPECT_STREQ(adw_toast_get_button_label(recovery), "_Open");
    ASSERT_TRUE(model->recoveredTextFile());
    EXPECT_TRUE(model->status().starts_with("Unsaved text of the last session was kept in ")) << model->status();
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
        pause(800);  // the toast's animation
        welmora::testing::saveScreenshot(GTK_WIDGET(window), fs::path(keep) / "toast-recovery.png");
    }
    // Its Open shows the recovered text in a window of Welmora's own over the main window (not
    // in whatever program the desktop pairs with text files): read-only, all of it, and Escape
    // closes it.
    const fs::path recovered = *model->recoveredTextFile();
    activate(adw_toast_get_action_name(recovery) + std::string("win.").size());
    GtkWindow* shown = nullptr;
    ASSERT_TRUE(iterateUntil([&] {
        for (GList* w = gtk_window_list_toplevels(); w; w = g_list_delete_link(w, w)) {
            GtkWindow* candidate = GTK_WINDOW(w->data);
            if (candidate != window && gtk_widget_get_mapped(GTK_WIDGET(candidate)) &&
                g_strcmp0(gtk_window_get_title(candidate), "Recovered Text") == 0)
                shown = candidate;
        }
        return shown != nullptr;
    }));
    EXPECT_EQ(gtk_window_get_transient_for(shown), window);
    EXPECT_TRUE(gtk_window_get_modal(shown));
    GtkWidget* view = welmora::testing::widgetsBelow(GTK_WIDGET(shown), GTK_TYPE_TEXT_VIEW).at(0);
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(view)));
    {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        EXPECT_STREQ(text, "typed before the crash\n");
        g_free(text);
    }
    EXPECT_TRUE(welmora::testing::firstBelow(GTK_WIDGET(shown), [&](GtkWidget* w) {
        return ADW_IS_WINDOW_TITLE(w) && recovered.string() == adw_window_title_get_subtitle(ADW_WINDOW_TITLE(w));
    })) << "the file it is kept in shows under the title";
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
        pause(300);
        welmora::testing::saveScreenshot(GTK_WIDGET(shown), fs::path(keep) / "recovered-text.png");
    }
    ASSERT_TRUE(iterateUntil([&] { return gtk_window_is_active(shown); }));
    ASSERT_TRUE(welmora::testing::xdotool({"key", "Escape"}));
    ASSERT_TRUE(iterateUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(shown)); }));

    // A note made: its message takes the toast's place, and the reload of its own write keeps it.
    model->notes().newNote("Ideas", "");
    ASSERT_TRUE(iterateUntil([&] { return model->status() == "Created Ideas.md" && !model->isLoading(); }));
    // (A toast gives way once it has come in: kToastSettleTime.)
    ASSERT_TRUE(iterateUntil([&] {
        GtkWidget* title = frame.shownToast() ? adw_toast_get_custom_title(frame.shownToast()) : nullptr;
        return title && GTK_IS_LABEL(title) && welmora::testing::labelText(title) == "Created Ideas.md";
    }));
    EXPECT_NE(frame.shownToast(), recovery);
    EXPECT_NE(adw_toast_get_timeout(frame.shownToast()), 0u) << "it goes after a few seconds";
    model->reload();
    ASSERT_TRUE(idle());
    EXPECT_EQ(subtitle(frame), name + " \u00B7 Created Ideas.md");
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
        pause(800);
        welmora::testing::saveScreenshot(GTK_WIDGET(window), fs::path(keep) / "toast-created.png");
    }
    adw_toast_dismiss(frame.shownToast());
    welmora::testing::drainEvents();
    EXPECT_FALSE(frame.shownToast());
    EXPECT_EQ(subtitle(frame), name + " \u00B7 2 notes");

    // Names are shown as written, never read as markup.
    model->reportMissingLink("<b>bold</b> & co.md");
    ASSERT_TRUE(frame.shownToast());
    EXPECT_EQ(welmora::testing::labelText(adw_toast_get_custom_title(frame.shownToast())), "No file at <b>bold</b> & co.md");
}

// An outside change of a note without unsaved text shows in the editor's page at once, without a
// banner or a fresh page. Under unsaved text the banner asks, and it can always be answered: a
// note clicked while reading brings the editor back with it. Closing the window lets agents
// write the edited note again.
TEST_F(WindowFrameTest, OutsideChangesShowInTheEditorAndTheBannerCanAlwaysBeAnswered) {
    vault.write("Plan.md", "# Plan\n\nsaved text\n");
    vault.write("Other.md", "# Other\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    welmora::DetailColumn& detail = frame.detail();
    auto* editor = WEBKIT_WEB_VIEW(detail.editorWidget());
    const std::string editorText = "(document.querySelector('.cm-content') || {}).textContent || null";
    ASSERT_TRUE(evaluatesTo(editor, editorText, "\"# Plansaved text\""));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(detail.editorWidget()) && gtk_window_is_active(window); }));

    welmora::testing::LoadCounter loads(detail.editorWidget());
    vault.write("Plan.md", "# Plan\n\nsaved text\nan agent's line\n");
    ASSERT_TRUE(evaluatesTo(editor, editorText, "\"# Plansaved textan agent's line\""));
    EXPECT_FALSE(model->editing().fileChangedOnDisk());
    EXPECT_FALSE(detail.bannerShown());
    EXPECT_EQ(loads.started(), 0) << "the page took the text in place";

    // Unsaved text typed with real keys, then a change on disk: the banner.
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--sync", "600", "400", "click", "1"}));
    ASSERT_TRUE(iterateUntil([&] { return model->editing().lockedPath() == "Plan.md"; }));
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+End", "type", "mine"}));
    ASSERT_TRUE(iterateUntil([&] { return model->editing().liveContent() == "# Plan\n\nsaved text\nan agent's line\nmine\n"; }))
        << model->editing().liveContent();
    vault.write("Plan.md", "# Plan\n\ntheirs\n");
    ASSERT_TRUE(iterateUntil([&] { return model->editing().fileChangedOnDisk(); }));
    EXPECT_TRUE(detail.bannerShown());

    // While reading, a click on another note: the editor and its banner come back.
    changeState("reading", g_variant_new_boolean(true));
    EXPECT_FALSE(model->editing().lockedPath()) << "the hidden editor holds no lock";
    EXPECT_FALSE(detail.bannerShown());
    model->editing().selectByPath("Other.md");  // what the note's row does
    welmora::testing::drainEvents();
    EXPECT_EQ(model->selectedNote()->relativePath, "Plan.md");
    EXPECT_EQ(detail.noteArea(), "editor");
    EXPECT_TRUE(detail.bannerShown());
    GVariant* reading = g_action_get_state(g_action_map_lookup_action(G_ACTION_MAP(window), "reading"));
    EXPECT_FALSE(g_variant_get_boolean(reading)) << "the Edit/Read switch follows";
    g_variant_unref(reading);

    // "Keep Mine": the switch goes on with the user's text saved.
    GtkWidget* keep = gtk_widget_get_last_child(detail.bannerWidget());
    ASSERT_STREQ(gtk_button_get_label(GTK_BUTTON(keep)), "Keep Mine");
    g_signal_emit_by_name(keep, "clicked");
    EXPECT_EQ(model->selectedNote()->relativePath, "Other.md");
    EXPECT_EQ(vault.read("Plan.md"), "# Plan\n\nsaved text\nan agent's line\nmine\n");

    // The editor of Other.md has the keyboard; the window closes: the lock goes.
    ASSERT_TRUE(evaluatesTo(editor, editorText, "\"# Other\""));
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--sync", "600", "400", "click", "1"}));
    ASSERT_TRUE(iterateUntil([&] { return model->server().coordinator()->lockedSince("Other.md").has_value(); }));
    gtk_window_close(window);
    EXPECT_EQ(gtk_application_get_windows(GTK_APPLICATION(app)), nullptr);
    EXPECT_FALSE(model->server().coordinator()->lockedSince("Other.md"));
}

namespace {

// The web processes this process started: the pages'.
std::vector<int> webProcessesOfThisProcess() { return welmora::testing::webProcessesUnder(::getpid()); }

}  // namespace

// A key typed before the editor's page had the text an agent appended: the page's change is typed
// on the text the model has replaced since. Its web process is held while the key and the new
// text are sent to it, so it takes them in that order, as a busy page does. The change does not
// overwrite the agent's text: the banner asks, the file keeps the append, the editor shows the
// typed text, and a switch to another note waits for the answer.
TEST_F(WindowFrameTest, AKeyTypedBeforeThePageHadAnAgentsTextRaisesTheBanner) {
    vault.write("Plan.md", "# Plan\n\nsaved text\n");
    vault.write("Other.md", "# Other\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    welmora::DetailColumn& detail = frame.detail();
    auto* editor = WEBKIT_WEB_VIEW(detail.editorWidget());
    const std::string editorText = "(document.querySelector('.cm-content') || {}).textContent || null";
    ASSERT_TRUE(evaluatesTo(editor, editorText, "\"# Plansaved text\""));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(detail.editorWidget()) && gtk_window_is_active(window); }));
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--sync", "600", "400", "click", "1"}));
    ASSERT_TRUE(iterateUntil([&] { return model->editing().lockedPath() == "Plan.md"; }));
    // The web view hands the page one key event at a time and holds the next until the page
    // answered the last; a key still unanswered when the page is held would keep the typed key
    // back behind the agent's text. The page counts the Ctrl key's release, the last of the keys
    // below, and its answer comes after every earlier one.
    ASSERT_EQ(evaluate(editor, "window.addEventListener('keyup', e => { if (e.key === 'Control') window.ctrlReleased = true; }, true); true"),
              "true");
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+End"}));
    ASSERT_TRUE(evaluatesTo(editor, "window.ctrlReleased === true", "true"));
    drainEvents();

    const std::vector<int> pages = webProcessesOfThisProcess();
    ASSERT_FALSE(pages.empty());
    for (int page : pages) ::kill(page, SIGSTOP);
    // The key reaches this process before the agent's text is written: a watch ahead of the
    // editor sees it go by (the editor then hands it to its held page, ahead of the new text).
    int keysSeen = 0;
    GtkEventController* keyWatch = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keyWatch, GTK_PHASE_CAPTURE);
    g_signal_connect(keyWatch, "key-pressed",
                     G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer seen) -> gboolean {
                         if (keyval == GDK_KEY_k) ++*static_cast<int*>(seen);
                         return FALSE;
                     }),
                     &keysSeen);
    gtk_widget_add_controller(GTK_WIDGET(window), keyWatch);
    ASSERT_TRUE(welmora::testing::xdotool({"type", "k"}));
    ASSERT_TRUE(iterateUntil([&] { return keysSeen > 0; }));
    drainEvents();
    gtk_widget_remove_controller(GTK_WIDGET(window), keyWatch);
    const std::string appended = "# Plan\n\nsaved text\nan agent's line\n";
    vault.write("Plan.md", appended);
    const bool taken = iterateUntil([&] { return model->editing().editorContent() == appended; });
    for (int page : pages) ::kill(page, SIGCONT);
    ASSERT_TRUE(taken) << "the model took the agent's text while the page was held";

    ASSERT_TRUE(iterateUntil([&] { return model->editing().fileChangedOnDisk(); })) << model->editing().liveContent();
    EXPECT_TRUE(detail.bannerShown());
    EXPECT_EQ(model->editing().liveContent(), "# Plan\n\nsaved text\nk\n");
    EXPECT_TRUE(evaluatesTo(editor, editorText, "\"# Plansaved textk\"")) << "the page shows the typed text";
    EXPECT_EQ(vault.read("Plan.md"), appended);
    model->editing().selectByPath("Other.md");
    drainEvents();
    EXPECT_EQ(model->selectedNote()->relativePath, "Plan.md");
    EXPECT_EQ(vault.read("Plan.md"), appended) << "the switch saved nothing over the agent's line";

    // "Reload": the agent's text, and the switch goes on.
    GtkWidget* reload = gtk_widget_get_first_child(detail.bannerWidget());
    while (reload && !(GTK_IS_BUTTON(reload) && std::string(gtk_button_get_label(GTK_BUTTON(reload)) ?: "") == "Reload"))
        reload = gtk_widget_get_next_sibling(reload);
    ASSERT_TRUE(reload);
    g_signal_emit_by_name(reload, "clicked");
    EXPECT_EQ(model->selectedNote()->relativePath, "Other.md");
    EXPECT_EQ(vault.read("Plan.md"), appended);
}

// The issue's case: an agent appends to a note whose unsaved text the editor holds (the editor left,
// so the agent may write), over the window's own server, and the user presses Ctrl+S a moment
// later. The banner has just come, and nobody reads it that fast: the save writes nothing and the
// banner stays. Once it has shown for its reading time, Ctrl+S is the answer: the user's text is
// saved, and the agent's is kept in a recovery file that the message names, with its Open button.
// The model's clock is the test's, so that "a moment later" is not up to the machine's load.
TEST_F(WindowFrameTest, CtrlSRightAfterAnAgentsWriteKeepsTheAgentsText) {
    vault.write("Plan.md", "# Plan\n");
    auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
    AppModel::Services with = services();
    with.clock = [now] { return *now; };
    WindowFrame& frame = launch(vault / "Plan.md", std::move(with));
    ASSERT_TRUE(present(window));
    welmora::DetailColumn& detail = frame.detail();
    auto* editor = WEBKIT_WEB_VIEW(detail.editorWidget());
    ASSERT_TRUE(evaluatesTo(editor, "(document.querySelector('.cm-content') || {}).textContent || null", "\"# Plan\""));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(detail.editorWidget()) && gtk_window_is_active(window); }));
    ASSERT_TRUE(iterateUntil([&] { return model->server().serverURL().has_value(); }));
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--sync", "600", "400", "click", "1"}));
    ASSERT_TRUE(iterateUntil([&] { return model->editing().lockedPath() == "Plan.md"; }));
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+End", "type", "mine"}));
    ASSERT_TRUE(iterateUntil([&] { return model->editing().liveContent() == "# Plan\nmine\n"; })) << model->editing().liveContent();
    // The editor leaves: the keyboard goes to the header bar's Save.
    gtk_widget_grab_focus(frame.saveButton());
    ASSERT_TRUE(iterateUntil([&] { return !model->server().coordinator()->lockedSince("Plan.md"); }));

    const std::string& url = *model->server().serverURL();
    httplib::Client client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    welmora::testing::patient(client);
    const httplib::Headers bearer = {{"Authorization", "Bearer " + model->server().agentKey().token()}};
    auto res = client.Put("/api/v1/notes/Plan.md", bearer, R"({"content":"an agent's line\n","mode":"append"})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string theirs = "# Plan\nan agent's line\n";
    ASSERT_EQ(vault.read("Plan.md"), theirs);
    ASSERT_TRUE(iterateUntil([&] { return detail.bannerShown(); }));

    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+s"}));
    ASSERT_TRUE(iterateUntil([&] { return model->status() == "Not saved: Plan.md changed on disk"; })) << model->status();
    EXPECT_EQ(vault.read("Plan.md"), theirs);
    EXPECT_TRUE(detail.bannerShown());
    EXPECT_TRUE(model->editing().isDirty());
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
        pause(800);  // the toast's animation
        welmora::testing::saveScreenshot(GTK_WIDGET(window), fs::path(keep) / "banner-save-too-soon.png");
    }

    *now += welmora::kBannerReadingTime;
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+s"}));
    const std::string prefix = "Saved Plan.md; the text it replaced is kept in ";
    ASSERT_TRUE(iterateUntil([&] { return model->status().starts_with(prefix); })) << model->status();
    EXPECT_EQ(vault.read("Plan.md"), "# Plan\nmine\n");
    EXPECT_FALSE(detail.bannerShown());
    const fs::path kept = model->status().substr(prefix.size());
    EXPECT_EQ(kept.parent_path(), home / "recovered");
    EXPECT_EQ(welmora::files::readFile(kept), theirs);
    ASSERT_TRUE(iterateUntil([&] {
        return frame.shownToast() && welmora::testing::labelText(adw_toast_get_custom_title(frame.shownToast())) == model->status();
    }));
    EXPECT_STREQ(adw_toast_get_button_label(frame.shownToast()), "_Open");
    EXPECT_EQ(adw_toast_get_timeout(frame.shownToast()), 0u) << "it stays until the user closes it";
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
        pause(800);  // the toast's animation
        welmora::testing::saveScreenshot(GTK_WIDGET(window), fs::path(keep) / "toast-replaced-text.png");
    }
}

// Ctrl+S straight after typing saves the text as it stands when the key is pressed: the keys typed
// before it are in the save, though they are still on their way to the editor's page, which takes
// them one at a time. The page's process is held while they and Ctrl+S are pressed, as a busy page
// holds them: nothing is saved meanwhile, and once the page goes on, the note holds every key.
TEST_F(WindowFrameTest, CtrlSStraightAfterTypingSavesEveryKeyTypedBeforeIt) {
    vault.write("Plan.md", "# Plan\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    welmora::DetailColumn& detail = frame.detail();
    auto* editor = WEBKIT_WEB_VIEW(detail.editorWidget());
    ASSERT_TRUE(evaluatesTo(editor, "(document.querySelector('.cm-content') || {}).textContent || null", "\"# Plan\""));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(detail.editorWidget()) && gtk_window_is_active(window); }));
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--sync", "600", "400", "click", "1"}));
    ASSERT_TRUE(iterateUntil([&] { return model->editing().lockedPath() == "Plan.md"; }));
    // The page counts the Ctrl key's releases: once it has the last, it has answered every key.
    ASSERT_EQ(evaluate(editor, "window.addEventListener('keyup', e => { if (e.key === 'Control') "
                               "window.ctrlReleased = (window.ctrlReleased || 0) + 1; }, true); true"),
              "true");
    // Unsaved text first: Save is there.
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+End", "type", "x"}));
    ASSERT_TRUE(iterateUntil([&] { return model->editing().liveContent() == "# Plan\nx\n"; })) << model->editing().liveContent();
    ASSERT_TRUE(evaluatesTo(editor, "window.ctrlReleased", "1"));

    const std::vector<int> pages = webProcessesOfThisProcess();
    ASSERT_FALSE(pages.empty());
    for (int page : pages) ::kill(page, SIGSTOP);
    // Ctrl+S reaches this process after the keys typed before it: a watch ahead of the window's
    // widgets sees it go by.
    bool saveKeySeen = false;
    GtkEventController* keyWatch = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keyWatch, GTK_PHASE_CAPTURE);
    g_signal_connect(keyWatch, "key-pressed",
                     G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer seen) -> gboolean {
                         if (keyval == GDK_KEY_s && (state & GDK_CONTROL_MASK)) *static_cast<bool*>(seen) = true;
                         return FALSE;
                     }),
                     &saveKeySeen);
    gtk_widget_add_controller(GTK_WIDGET(window), keyWatch);
    ASSERT_TRUE(welmora::testing::xdotool({"type", "yz"}));
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+s"}));
    const bool seen = iterateUntil([&] { return saveKeySeen; });
    drainEvents();
    gtk_widget_remove_controller(GTK_WIDGET(window), keyWatch);
    const std::string whileHeld = vault.read("Plan.md");
    for (int page : pages) ::kill(page, SIGCONT);
    ASSERT_TRUE(seen);
    EXPECT_EQ(whileHeld, "# Plan\n") << "saved without the keys typed before Ctrl+S";

    ASSERT_TRUE(evaluatesTo(editor, "window.ctrlReleased", "2"));
    drainEvents();
    EXPECT_EQ(vault.read("Plan.md"), "# Plan\nxyz\n");
    EXPECT_FALSE(model->editing().isDirty());
    EXPECT_EQ(model->editing().liveContent(), "# Plan\nxyz\n");
}

// The conflict banner is GNOME's banner in both themes: a strip the note column's width at its
// top, tinted with the accent colour (blue over the light and over the dark background), not a
// floating dark panel.
TEST_F(WindowFrameTest, TheConflictBannerIsAnAccentStripInBothThemes) {
    vault.write("Plan.md", "# Plan\n\nsaved text\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    ASSERT_TRUE(present(window));
    welmora::DetailColumn& detail = frame.detail();
    type("# Plan\n\nmine\n");
    vault.write("Plan.md", "# Plan\n\ntheirs\n");
    ASSERT_TRUE(iterateUntil([&] { return model->editing().fileChangedOnDisk(); }));
    ASSERT_TRUE(detail.bannerShown());
    GtkWidget* banner = detail.bannerWidget();
    for (const auto scheme : {ADW_COLOR_SCHEME_FORCE_LIGHT, ADW_COLOR_SCHEME_FORCE_DARK}) {
        adw_style_manager_set_color_scheme(adw_style_manager_get_default(), scheme);
        pause(300);
        // As wide as the note column, at its top.
        GtkWidget* column = gtk_widget_get_parent(banner);
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(banner, column, &bounds));
        EXPECT_EQ(int(bounds.origin.x), 0);
        EXPECT_EQ(int(bounds.origin.y), 0);
        EXPECT_EQ(int(bounds.size.width), gtk_widget_get_width(column));
        // Its background, a pixel inside its padding: blue, the accent.
        const fs::path shot = home / "banner.png";
        ASSERT_TRUE(welmora::testing::saveScreenshot(banner, shot));
        if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
            fs::create_directories(keep);
            fs::copy_file(shot, fs::path(keep) / (std::string("banner-") + (scheme == ADW_COLOR_SCHEME_FORCE_DARK ? "dark" : "light") + ".png"),
                          fs::copy_options::overwrite_existing);
            welmora::testing::saveScreenshot(GTK_WIDGET(window),
                                             fs::path(keep) / (std::string("window-banner-") + (scheme == ADW_COLOR_SCHEME_FORCE_DARK ? "dark" : "light") + ".png"));
        }
        GdkPixbuf* pixels = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
        ASSERT_TRUE(pixels);
        const guchar* p = gdk_pixbuf_read_pixels(pixels) + 2 * gdk_pixbuf_get_rowstride(pixels) + 2 * gdk_pixbuf_get_n_channels(pixels);
        const int red = p[0], green = p[1], blue = p[2];
        g_object_unref(pixels);
        EXPECT_GT(blue, red + 20) << (scheme == ADW_COLOR_SCHEME_FORCE_DARK ? "dark: " : "light: ") << red << "," << green << "," << blue;
    }
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
}

TEST_F(WindowFrameTest, ClosingWithUnsavedTextSavesItFirstAndAFailedSaveKeepsTheWindow) {
    vault.write("Plan.md", "# Plan\n");
    launch(vault / "Plan.md");
    type("# Plan\n\nkept\n");
    gtk_window_close(window);
    EXPECT_EQ(vault.read("Plan.md"), "# Plan\n\nkept\n");
    EXPECT_EQ(gtk_application_get_windows(GTK_APPLICATION(app)), nullptr) << "saved: the window goes";

    // The file changed on disk as well: nothing is overwritten unless the user says so.
    launch(vault / "Plan.md");
    type("# Plan\n\nmine\n");
    vault.write("Plan.md", "# Plan\n\ntheirs\n");
    ASSERT_TRUE(iterateUntil([&] { return model->editing().fileChangedOnDisk(); }));
    using welmora::ConfirmAnswer;
    for (ConfirmAnswer answer : {ConfirmAnswer::cancel, ConfirmAnswer::accept}) {
        const bool accept = answer == ConfirmAnswer::accept;
        choosers.confirmAnswer = answer;
        gtk_window_close(window);
        EXPECT_EQ(vault.read("Plan.md"), accept ? "# Plan\n\nmine\n" : "# Plan\n\ntheirs\n") << accept;
        EXPECT_EQ(gtk_application_get_windows(GTK_APPLICATION(app)) == nullptr, accept) << accept;
    }
    // "Discard Mine": the window goes and the file keeps the text written on disk.
    launch(vault / "Plan.md");
    type("# Plan\n\nmine again\n");
    vault.write("Plan.md", "# Plan\n\ntheirs again\n");
    ASSERT_TRUE(iterateUntil([&] { return model->editing().fileChangedOnDisk(); }));
    choosers.confirmAnswer = ConfirmAnswer::alternative;
    gtk_window_close(window);
    welmora::testing::drainEvents();
    EXPECT_EQ(vault.read("Plan.md"), "# Plan\n\ntheirs again\n");
    EXPECT_EQ(gtk_application_get_windows(GTK_APPLICATION(app)), nullptr);
    // Discarded from the note, not lost: the text is in a recovery file; so is the other
    // program's text that "Save Mine" replaced.
    std::vector<std::string> recovered;
    for (const auto& entry : fs::directory_iterator(home / "recovered"))
        if (entry.path().filename().string().front() != '.') recovered.push_back(welmora::files::readFile(entry.path()));
    std::sort(recovered.begin(), recovered.end());
    EXPECT_EQ(recovered, (std::vector<std::string>{"# Plan\n\nmine again\n", "# Plan\n\ntheirs\n"}));
    const std::string asked = "This file changed on disk. / Save Mine / Discard Mine";
    EXPECT_EQ(choosers.confirmations, (std::vector<std::string>{asked, asked, asked}));

    vault.write("notes/Plan.md", "# Plan\n");
    WindowFrame& frame = launch(vault / "notes" / "Plan.md");
    type("# Plan\n\nlost?\n");
    // The note's folder can no longer be written into: a file stands in its place. The window
    // closes before the loop sees the change.
    fs::remove_all(vault / "notes");
    vault.write("notes", "not a folder");
    gtk_window_close(window);
    ASSERT_NE(gtk_application_get_windows(GTK_APPLICATION(app)), nullptr) << "the window stays";
    EXPECT_TRUE(model->editing().isDirty());
    EXPECT_EQ(subtitle(frame).rfind("notes · Save failed: ", 0), 0u) << subtitle(frame);
}

// Clicks into the editor page and waits until it has the keyboard (the model holds the note's
// editing lock then).
bool focusEditor(AppModel& model) {
    const std::string path = model.selectedNote()->relativePath;
    // A page still loading takes no click: it is clicked again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (welmora::testing::xdotool({"mousemove", "--sync", "600", "400", "click", "1"}) &&
            iterateUntil([&] { return model.editing().lockedPath() == path; }, 5))
            return true;
    }
    return false;
}

// Ctrl+W closes the window and Ctrl+Q quits, as in every GNOME application, from wherever the
// keyboard is (the editor's page too): each as the close button does, saving unsaved text first.
TEST_F(WindowFrameTest, CtrlWClosesTheWindowAndCtrlQQuitsSavingFirst) {
    vault.write("Plan.md", "# Plan\n");
    launch(vault / "Plan.md");
    welmora::addApplicationActions(GTK_APPLICATION(app), *model);
    ASSERT_TRUE(present(window));
    EXPECT_STREQ(welmora::acceleratorOf("win.close"), "<Control>w");
    EXPECT_STREQ(welmora::acceleratorOf("app.quit"), "<Control>q");
    ASSERT_TRUE(focusEditor(*model));
    type("# Plan\n\nclosed with the keys\n");
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+w"}));
    ASSERT_TRUE(iterateUntil([&] { return gtk_application_get_windows(GTK_APPLICATION(app)) == nullptr; }));
    EXPECT_EQ(vault.read("Plan.md"), "# Plan\n\nclosed with the keys\n");

    // Ctrl+Q with another window of the application open: every window goes.
    launch(vault / "Plan.md");
    welmora::addApplicationActions(GTK_APPLICATION(app), *model);
    GtkWidget* other = adw_application_window_new(GTK_APPLICATION(app));
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(present(window));
    ASSERT_EQ(g_list_length(gtk_application_get_windows(GTK_APPLICATION(app))), 2u);
    ASSERT_TRUE(iterateUntil([&] { return gtk_window_is_active(window); }));
    type("# Plan\n\nquit with the keys\n");
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+q"}));
    ASSERT_TRUE(iterateUntil([&] { return gtk_application_get_windows(GTK_APPLICATION(app)) == nullptr; }));
    EXPECT_EQ(vault.read("Plan.md"), "# Plan\n\nquit with the keys\n");
}


// A note that is not UTF-8 opens in a read-only editor with a notice: typed keys change nothing,
// Save says why it saves nothing, and the file keeps its bytes when the user moves on.
TEST_F(WindowFrameTest, ANoteThatIsNotUTF8OpensReadOnlyWithANotice) {
    const std::string latin1 = "Caf\xe9 ol\xe9\n";
    vault.write("bad.md", latin1);
    vault.write("good.md", "# Good\n");
    WindowFrame& frame = launch(vault / "bad.md");
    auto* editor = WEBKIT_WEB_VIEW(frame.detail().editorWidget());
    ASSERT_TRUE(evaluatesTo(editor, "(document.getElementById('read-only-notice') || {}).textContent || null",
                            "\"This note is not UTF-8 text. It is shown read-only, and Welmora does not change its file.\""));
    EXPECT_TRUE(evaluatesTo(editor, "document.querySelector('.cm-content').getAttribute('contenteditable')", "\"false\""));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(frame.detail().editorWidget()) && gtk_window_is_active(window); }));
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--sync", "600", "400", "click", "1"}));
    ASSERT_TRUE(welmora::testing::xdotool({"type", "hello"}));
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+s"}));
    welmora::testing::drainEvents();
    EXPECT_TRUE(evaluatesTo(editor, "document.querySelector('.cm-content').textContent", "\"\""));
    EXPECT_FALSE(model->editing().isDirty());
    EXPECT_FALSE(enabled("save")) << "nothing to save";
    // What would write the note says why it does not.
    model->publishing().togglePublished();
    EXPECT_EQ(model->status(), "Not saved: bad.md is shown read-only");
    model->editing().selectByPath("good.md");
    EXPECT_EQ(model->selectedNote()->relativePath, "good.md");
    EXPECT_EQ(vault.read("bad.md"), latin1);
}

// Save while an agent's append has not been reported yet: nothing is written over it, the banner
// asks, and "Keep Mine" then saves the user's text.
TEST_F(WindowFrameTest, SaveNeverGoesOverAnOutsideChangeNotYetReported) {
    vault.write("Plan.md", "# Plan\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(frame.detail().editorWidget()) && gtk_window_is_active(window); }));
    ASSERT_TRUE(focusEditor(*model));
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+End", "type", "mine"}));
    ASSERT_TRUE(iterateUntil([&] { return model->editing().liveContent() == "# Plan\nmine\n"; })) << model->editing().liveContent();
    // The agent's append lands, and Save comes before the loop can hear of it.
    vault.write("Plan.md", "# Plan\nan agent's line\n");
    activate("save");
    EXPECT_EQ(vault.read("Plan.md"), "# Plan\nan agent's line\n");
    EXPECT_TRUE(model->editing().fileChangedOnDisk());
    EXPECT_TRUE(frame.detail().bannerShown());
    EXPECT_TRUE(model->editing().isDirty());
    GtkWidget* keep = gtk_widget_get_last_child(frame.detail().bannerWidget());
    ASSERT_STREQ(gtk_button_get_label(GTK_BUTTON(keep)), "Keep Mine");
    g_signal_emit_by_name(keep, "clicked");
    activate("save");
    EXPECT_EQ(vault.read("Plan.md"), "# Plan\nmine\n");
}

// Text typed and saved with real keys, then Larger Text: the fresh page drawn for the new size
// shows the saved text, and what is typed and saved next goes after it in the file.
TEST_F(WindowFrameTest, ThePageDrawnForALargerTextShowsTheTextJustSaved) {
    vault.write("Plan.md", "# Plan\n\nsaved");
    WindowFrame& frame = launch(vault / "Plan.md");
    GtkWidget* editorWidget = frame.detail().editorWidget();
    auto* editor = WEBKIT_WEB_VIEW(editorWidget);
    const std::string editorText = "(document.querySelector('.cm-content') || {}).textContent || null";
    ASSERT_TRUE(evaluatesTo(editor, editorText, "\"# Plansaved\""));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(editorWidget) && gtk_window_is_active(window); }));
    ASSERT_TRUE(focusEditor(*model));
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+End", "type", " GAMMA"}));
    ASSERT_TRUE(iterateUntil([&] { return model->editing().liveContent() == "# Plan\n\nsaved GAMMA"; })) << model->editing().liveContent();
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+s"}));
    ASSERT_TRUE(iterateUntil([&] { return !model->editing().isDirty(); }));
    ASSERT_EQ(vault.read("Plan.md"), "# Plan\n\nsaved GAMMA");

    welmora::testing::LoadCounter loads(editorWidget);
    const double size = model->appearance().appearance().fontSize;
    activate("larger-text");
    ASSERT_EQ(model->appearance().appearance().fontSize, size + 1);
    ASSERT_TRUE(loads.waitFor(1)) << "a fresh page for the new size";
    EXPECT_EQ(evaluate(editor, editorText), "\"# Plansaved GAMMA\"") << "the page shows the text on disk";
    EXPECT_EQ(evaluate(editor, "getComputedStyle(document.querySelector('.cm-content')).fontSize"),
              "\"" + std::to_string(static_cast<int>(size + 1)) + "px\"");
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR"))
        welmora::testing::saveScreenshot(GTK_WIDGET(window), fs::path(keep) / "larger-text-after-save.png");

    ASSERT_TRUE(focusEditor(*model));
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+End", "type", " DELTA"}));
    ASSERT_TRUE(iterateUntil([&] { return model->editing().liveContent().ends_with(" DELTA"); })) << model->editing().liveContent();
    ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+s"}));
    ASSERT_TRUE(iterateUntil([&] { return !model->editing().isDirty(); }));
    EXPECT_EQ(vault.read("Plan.md"), "# Plan\n\nsaved GAMMA DELTA");
}

// A typed character keeps the file's own line ends on every line, and a byte-order mark at the
// start stays.
TEST_F(WindowFrameTest, TypingKeepsTheNotesLineEndsAndByteOrderMark) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // with "x", a new line and "y" typed at the end
    };
    // Each heading names its case, so the test can tell which note's page is on show.
    const Case cases[] = {
        {"CRLF", "# Apple\r\n\r\none\r\ntwo\r\n", "# Apple\r\n\r\none\r\ntwo\r\nx\r\ny\r\n"},
        {"CR", "# Banana\r\rone\rtwo\r", "# Banana\r\rone\rtwo\rx\ry\r"},
        {"LF", "# Cherry\n\none\n", "# Cherry\n\none\nx\ny\n"},
        {"BOM and CRLF", "\xEF\xBB\xBF# Damson\r\none\r\n", "\xEF\xBB\xBF# Damson\r\none\r\nx\r\ny\r\n"},
        {"BOM", "\xEF\xBB\xBF# Elder\n", "\xEF\xBB\xBF# Elder\nx\ny\n"},
        // A note that does not end with a line end gets none: not from the "x" typed at its end,
        // nor after the "y" typed on the new line (only a note given with one keeps one).
        {"no line end", "# Fig\none", "# Fig\nonex\ny"},
    };
    for (const Case& c : cases) vault.write(std::string(c.name) + ".md", c.before);
    WindowFrame& frame = launch(vault / "LF.md");
    auto* editor = WEBKIT_WEB_VIEW(frame.detail().editorWidget());
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(frame.detail().editorWidget()) && gtk_window_is_active(window); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(c.name) + ".md";
        model->editing().selectByPath(file);
        ASSERT_EQ(model->selectedNote()->relativePath, file);
        const std::string heading = c.before.substr(c.before.find("# ") + 2, c.before.find_first_of("\r\n") - c.before.find("# ") - 2);
        ASSERT_TRUE(evaluatesTo(editor, "((document.querySelector('.cm-content') || {}).textContent || '').includes('" + heading + "')", "true"));
        ASSERT_TRUE(focusEditor(*model));
        ASSERT_TRUE(welmora::testing::xdotool({"key", "ctrl+End", "type", "x"}));
        ASSERT_TRUE(welmora::testing::xdotool({"key", "Return", "type", "y"}));
        ASSERT_TRUE(iterateUntil([&] { return model->editing().liveContent() == c.after; })) << model->editing().liveContent();
        activate("save");
        EXPECT_EQ(vault.read(file), c.after);
    }
}

}  // namespace

namespace {

// Walked with the Tab key, every stop of the folder tree and of the inspector's lists reads a
// name of its own: the tree's expanders (which take the keyboard, not their rows) and each row
// of backlinks, notes related by tag, unlinked mentions and unresolved links. A row that is one
// button is one stop (not the row, nameless, then its button); the arrow keys move between
// such rows and Return opens the row's note.
TEST_F(WindowFrameTest, EveryKeyboardStopOfTheTreeAndTheInspectorHasAName) {
    vault.write("Notes/Plan.md", "# Plan\n\nThe Idea stands. See [[Missing]]. #work\n");
    vault.write("Notes/Idea.md", "# Idea\n\nSee [[Plan]]. #work\n");
    vault.write("Other.md", "# Other\n\nSee [[Plan]]. #work\n");
    WindowFrame& frame = launch(vault.path());
    model->editing().selectByPath("Notes/Plan.md");
    ASSERT_TRUE(iterateUntil([&] {
        return model->selectedNote() && model->selectedNote()->relativePath == "Notes/Plan.md" &&
               !model->navigation().findingMentions() && !model->navigation().unlinkedMentions().empty();
    }));
    ASSERT_TRUE(present());
    // Keys go to the window under the pointer: the virtual display runs no window manager.
    const unsigned long xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)));
    ASSERT_TRUE(welmora::testing::xdotool({"mousemove", "--window", std::to_string(xid), "20", "20"}));
    ASSERT_TRUE(iterateUntil([&] { return gtk_window_is_active(window); }));
    drainEvents();

    auto focus = [&] { return gtk_root_get_focus(GTK_ROOT(window)); };
    auto inside = [](GtkWidget* w, GType type) {
        for (GtkWidget* p = w; p; p = gtk_widget_get_parent(p))
            if (G_TYPE_CHECK_INSTANCE_TYPE(p, type)) return true;
        return false;
    };
    // What a stop is read by, told what it should be: its own name, or the text of a button
    // whose content is text; "<unnamed TYPE>" for neither.
    auto readAs = [](GtkWidget* w, const std::string& expected) -> std::string {
        if (gtk_test_accessible_has_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL)) return accessibleName(w, expected);
        const auto labels = welmora::testing::widgetsBelow(w, GTK_TYPE_LABEL);
        if (GTK_IS_BUTTON(w) && !labels.empty()) return welmora::testing::labelText(labels[0]);
        return "<unnamed " + std::string(G_OBJECT_TYPE_NAME(w)) + ">";
    };
    // Tabs from `start` while the keyboard stays below `column`, and answers how each stop in a
    // list (of type `list`) is read, against the names `expected` in order.
    auto walk = [&](GtkWidget* start, GtkWidget* column, GType list, const std::vector<std::string>& expected) {
        std::vector<std::string> stops;
        EXPECT_TRUE(gtk_widget_grab_focus(start));
        drainEvents();
        for (int i = 0; i < 40; ++i) {
            EXPECT_TRUE(welmora::testing::xdotool({"key", "Tab"}));
            drainEvents();
            GtkWidget* at = focus();
            if (!at || !gtk_widget_is_ancestor(at, column)) break;
            if (!inside(at, list)) continue;
            stops.push_back(readAs(at, stops.size() < expected.size() ? expected[stops.size()] : ""));
        }
        return stops;
    };

    auto* sidebar = welmora::SidebarView::of(gtk_widget_get_first_child(frame.sidebarColumn()));
    ASSERT_TRUE(sidebar);
    const std::vector<std::string> tree = {"Notes", "Idea", "Plan", "Other"};
    EXPECT_EQ(walk(sidebar->searchEntry(), frame.sidebarColumn(), GTK_TYPE_LIST_VIEW, tree), tree);

    std::vector<GtkWidget*> tabs = welmora::testing::allWidgetsBelow(frame.inspectorColumn());
    std::erase_if(tabs, [](GtkWidget* w) {
        const char* tooltip = gtk_widget_get_tooltip_text(w);
        return !GTK_IS_TOGGLE_BUTTON(w) || !tooltip || std::string(tooltip) != welmora::kInspectorTabs.front().name;
    });
    ASSERT_EQ(tabs.size(), 1u);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tabs.front()), TRUE);
    drainEvents();
    // Backlinks, related by tag, the mention then its Link button, the unresolved link then its
    // Create button.
    const std::vector<std::string> lists = {"Idea", "Other", "Idea, 1 shared tag", "Other, 1 shared tag",
                                            "Idea, 1 unlinked mention", "Link", "Missing", "Create"};
    EXPECT_EQ(walk(tabs.front(), frame.inspectorColumn(), GTK_TYPE_LIST_BOX, lists), lists);

    // The arrow keys move between the backlinks; Return opens the one the keyboard is on.
    ASSERT_TRUE(gtk_widget_grab_focus(tabs.front()));
    for (int i = 0; i < 10 && !inside(focus(), GTK_TYPE_LIST_BOX); ++i) ASSERT_TRUE(welmora::testing::xdotool({"key", "Tab"}));
    drainEvents();
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
        pause(300);
        welmora::testing::saveScreenshot(frame.inspectorColumn(), fs::path(keep) / "inspector-keyboard-first.png");
    }
    ASSERT_EQ(readAs(focus(), "Idea"), "Idea");
    ASSERT_TRUE(welmora::testing::xdotool({"key", "Down"}));
    drainEvents();
    EXPECT_EQ(readAs(focus(), "Other"), "Other");
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
        pause(300);
        welmora::testing::saveScreenshot(frame.inspectorColumn(), fs::path(keep) / "inspector-keyboard-second.png");
    }
    ASSERT_TRUE(welmora::testing::xdotool({"key", "Up", "Return"}));
    EXPECT_TRUE(iterateUntil([&] { return model->selectedNote() && model->selectedNote()->relativePath == "Notes/Idea.md"; }))
        << (model->selectedNote() ? model->selectedNote()->relativePath : "none");
}

}  // namespace
