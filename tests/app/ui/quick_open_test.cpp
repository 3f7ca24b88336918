// Quick open and the naming sheet: the fuzzy score and the result list as pure functions, then
// both sheets in the whole window over real vault folders, driven by real keys and clicks.
#include "app/model/app_model.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/detail_column.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/sidebar/sidebar_view.hpp"
#include "app/ui/sheets/note_name_sheet.hpp"
#include "app/ui/sheets/quick_open_results.hpp"
#include "app/ui/window_frame.hpp"
#include "app/ui/window_sheets.hpp"
#include "kit/support/files.hpp"
#include "kit/vault/vault.hpp"
#include "main_loop.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"
#include "widget_tree.hpp"
#include "window_fixture.hpp"
#include "window_test_services.hpp"
#include "test_application.hpp"

#include <adwaita.h>
#include <gdk/x11/gdkx.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using welmora::AppModel;
using welmora::Note;
using welmora::NoteNameRequest;
using welmora::testing::drainEvents;
using welmora::testing::iterateUntil;
using welmora::testing::TempDir;
using welmora::testing::buttonLabelled;
using welmora::testing::widgetsBelow;
using welmora::testing::xdotool;
namespace QuickOpen = welmora::QuickOpen;

Note note(const std::string& relativePath) { return Note{fs::path("/vault") / relativePath, relativePath}; }

std::vector<std::string> paths(const std::vector<Note>& notes) {
    std::vector<std::string> out;
    for (const Note& n : notes) out.push_back(n.relativePath);
    return out;
}

TEST(QuickOpenResults, ScoresAndRanksByNameAndPath) {
    // The score of one candidate.
    struct Score {
        const char* query;
        const char* candidate;
        std::optional<int> score;
    };
    const std::vector<Score> scores = {
        {"pl", "Plan", 10},                     // start 6, consecutive 4
        {"pl", "Goal plan", 9},                 // after a space 6 + 4, minus 9 / 8
        {"pl", "Apple", 0},                     // the first "p" is taken: "l" is not consecutive
        {"pl", "Apple.md", -1},
        {"pl", "journal/plans/Daily.md", 8},    // after "/" 6 + 4, minus 22 / 8
        {"jp", "journal/plans/Daily.md", 10},   // start 6, after "/" 6, minus 2
        {"jp", "Projects/Goal plan.md", 4},    // "j" inside a word, "p" after a space
        {"PLAN", "plan", 18},                   // letter case is ignored
        {"plan", "PLAN", 18},
        {"", "anything at all", 0},
        {"xyz", "Plan", std::nullopt},
        {"aa", "a", std::nullopt},
        {"ab", "ba", std::nullopt},             // order counts
        {"É", "é", 6},                          // root-locale lowercasing
        {"é", "cafe\u0301", 0},                 // an accent composed or not is one character
        {"\u0065\u0301", "é", 6},
        {"👍🏽", "👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽", 4},  // 16 characters: minus 2
        {"👍", "👍🏽", std::nullopt},            // a skin tone makes another character
        {"b", "a b", 6},
        {"b", "a/b", 6},
        {"b", "a-b", 0},
    };
    for (const auto& s : scores) {
        EXPECT_EQ(QuickOpen::fuzzyScore(s.query, s.candidate), s.score) << s.query << " in " << s.candidate;
    }

    // The result list: the name bonus, the better of name and path, ties in vault order, blank
    // queries.
    const std::vector<Note> vault = {note("Plan.md"), note("Projects/Goal plan.md"), note("Apple.md"),
                                     note("journal/plans/Daily.md")};
    struct Case {
        const char* query;
        std::vector<Note> notes;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // 30, 29, 20 and 8.
        {"pl", vault, {"Plan.md", "Projects/Goal plan.md", "Apple.md", "journal/plans/Daily.md"}},
        // Daily 10 (path only), Goal plan 4 (path only); the others do not match.
        {"jp", vault, {"journal/plans/Daily.md", "Projects/Goal plan.md"}},
        {"PLAN", vault, {"Plan.md", "Projects/Goal plan.md", "journal/plans/Daily.md"}},  // 38, 37, 16
        {"  pl\t", vault, {"Plan.md", "Projects/Goal plan.md", "Apple.md", "journal/plans/Daily.md"}},
        {"xyz", vault, {}},
        {"", vault, paths(vault)},
        {"   ", vault, paths(vault)},
        {"   ", {}, {}},
        {"plan", {note("b/Plan.md"), note("a/Plan.md"), note("Plan.md")}, {"b/Plan.md", "a/Plan.md", "Plan.md"}},
        // The name typed exactly comes first, though a longer name scores as well and comes
        // first in the vault; then the names (or paths) the query begins; then the rest.
        {"Note 4242", {note("Note 42420.md"), note("Note 4242.md")}, {"Note 4242.md", "Note 42420.md"}},
        {"note 4242", {note("Archive/Note 42421.md"), note("Note 42420.md"), note("Notes/Note 4242.md")},
         {"Notes/Note 4242.md", "Archive/Note 42421.md", "Note 42420.md"}},
        {"plan", {note("My plan.md"), note("Planning.md")}, {"Planning.md", "My plan.md"}},
        {"projects/pl", {note("Old/Projects/Plan.md"), note("Projects/Plan.md")}, {"Projects/Plan.md", "Old/Projects/Plan.md"}},
        {"projects/plan", {note("Projects/Planning.md"), note("Projects/Plan.md")}, {"Projects/Plan.md", "Projects/Planning.md"}},
        {"Note 4242", {note("Note 4242.markdown"), note("Note 42420.md")}, {"Note 4242.markdown", "Note 42420.md"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths(QuickOpen::results(c.notes, c.query)), c.expected) << "'" << c.query << "'";
    }

    // At most 50: the first 50 for a blank query, else the 50 best. Ten weaker matches come first
    // in vault order.
    std::vector<Note> many;
    std::vector<std::string> best;
    for (int i = 0; i < 10; ++i) many.push_back(note("x/a long padded name n" + std::to_string(i) + ".md"));
    for (int i = 0; i < 55; ++i) {
        many.push_back(note("n" + std::to_string(i) + ".md"));
        if (best.size() < 50) best.push_back(many.back().relativePath);
    }
    EXPECT_EQ(paths(QuickOpen::results(many, "n")), best);
    const std::vector<std::string> all = paths(many);
    EXPECT_EQ(paths(QuickOpen::results(many, "")), std::vector<std::string>(all.begin(), all.begin() + 50));

    // The second line of a row, and the naming sheet's folder.
    for (const auto& [path, shows] : std::vector<std::pair<std::string, bool>>{{"Plan.md", false},
                                                                                {"Plan.markdown", true},
                                                                                {"Plan.MD", true},
                                                                                {"Projects/Plan.md", true},
                                                                                {"Plan.md.md", false}}) {
        EXPECT_EQ(QuickOpen::showsPath(note(path)), shows) << path;
    }
    EXPECT_EQ(welmora::noteNameFolderLabel(NoteNameRequest::create("Projects/2024")), "Projects/2024");
    EXPECT_EQ(welmora::noteNameFolderLabel(NoteNameRequest::create("")), "vault root");
    EXPECT_EQ(welmora::noteNameFolderLabel(NoteNameRequest::rename(note("Projects/Plan.md"))), "Projects");
    EXPECT_EQ(welmora::noteNameFolderLabel(NoteNameRequest::rename(note("Plan.md"))), "vault root");
}

// The texts of the visible labels below `widget`.
std::vector<std::string> labelTexts(GtkWidget* widget) {
    std::vector<std::string> out;
    for (GtkWidget* label : widgetsBelow(widget, GTK_TYPE_LABEL)) {
        // A text field's placeholder is not text of the sheet.
        if (gtk_widget_is_visible(label) && !gtk_widget_get_ancestor(label, GTK_TYPE_ENTRY)) out.push_back(gtk_label_get_text(GTK_LABEL(label)));
    }
    return out;
}

class QuickOpenTest : public welmora::testing::WindowTest {
protected:
    void TearDown() override {
        // Sheets go first, through the model, so the window never outlives its own record of them.
        if (model) {
            model->server().setShowKeySheet(false);
            model->setShowQuickOpen(false);
            model->notes().setNoteNameRequest(std::nullopt);
            drainEvents();
        }
        WindowTest::TearDown();
    }

    // The whole window over a model that opened `folder`.
    void launch(const fs::path& folder) {
        makeModel();
        window = welmora::launchMainWindow(app, *model, {folder.string()}, [] {});
        ASSERT_TRUE(idle());
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
        // The new agent key's sheet of a first start is not what these tests look at.
        model->server().setShowKeySheet(false);
        ASSERT_TRUE(iterateUntil([&] { return !sheets().shown() && gtk_window_is_active(window); }));
    }

    welmora::WindowSheets& sheets() { return welmora::WindowFrame::of(window)->sheets(); }

    // Waits for the sheet of `kind` to be on screen with its field focused; answers its window.
    GtkWidget* waitForSheet(welmora::SheetKind kind) {
        const bool shown = iterateUntil([&] {
            GtkWindow* sheet = sheets().sheetWindow();
            return sheets().shown() == kind && sheet && gtk_widget_get_mapped(GTK_WIDGET(sheet)) &&
                   gtk_window_is_active(sheet);
        });
        EXPECT_TRUE(shown) << "shown " << (sheets().shown() ? int(*sheets().shown()) : -1) << " window "
                           << sheets().sheetWindow() << " active "
                           << (sheets().sheetWindow() ? gtk_window_is_active(sheets().sheetWindow()) : -1)
                           << " main active " << gtk_window_is_active(window) << " want " << model->showQuickOpen();
        drainEvents();
        return shown ? GTK_WIDGET(sheets().sheetWindow()) : nullptr;
    }

    bool sheetClosed() {
        return iterateUntil([&] { return !sheets().shown(); });
    }

    // Types into the focused widget and lets the sheet catch up.
    void type(const std::string& text) {
        ASSERT_TRUE(xdotool({"type", "--delay", "20", text}));
        drainEvents();
    }
    void key(const std::string& name) {
        ASSERT_TRUE(xdotool({"key", name}));
        drainEvents();
    }

    // A real click in the middle of `widget`, once the frame that lays it out has been drawn.
    void click(GtkWidget* widget) {
        for (int frame = 0; frame < 2; ++frame) {
            bool ticked = false;
            gtk_widget_add_tick_callback(widget, +[](GtkWidget*, GdkFrameClock*, gpointer done) -> gboolean {
                *static_cast<bool*>(done) = true;
                return G_SOURCE_REMOVE;
            }, &ticked, nullptr);
            ASSERT_TRUE(iterateUntil([&] { return ticked; }, 10));
        }
        GtkNative* native = gtk_widget_get_native(widget);
        graphene_point_t centre, inWindow;
        graphene_point_init(&centre, gtk_widget_get_width(widget) / 2.0F, gtk_widget_get_height(widget) / 2.0F);
        ASSERT_TRUE(gtk_widget_compute_point(widget, GTK_WIDGET(native), &centre, &inWindow));
        double dx = 0, dy = 0;
        gtk_native_get_surface_transform(native, &dx, &dy);
        const auto xid = gdk_x11_surface_get_xid(gtk_native_get_surface(native));
        ASSERT_TRUE(xdotool({"mousemove", "--sync", "--window", std::to_string(xid),
                             std::to_string(static_cast<int>(inWindow.x + dx)),
                             std::to_string(static_cast<int>(inWindow.y + dy)), "click", "1"}));
    }

};

// The quick-open sheet's parts as a user sees them.
struct QuickOpenSheet {
    explicit QuickOpenSheet(GtkWidget* sheet) : window(sheet) {
        entry = widgetsBelow(sheet, GTK_TYPE_ENTRY).at(0);
        list = GTK_LIST_BOX(widgetsBelow(sheet, GTK_TYPE_LIST_BOX).at(0));
        scroller = GTK_SCROLLED_WINDOW(widgetsBelow(sheet, GTK_TYPE_SCROLLED_WINDOW).at(0));
        stack = GTK_STACK(widgetsBelow(sheet, GTK_TYPE_STACK).at(0));
    }

    std::vector<GtkWidget*> rows() const { return widgetsBelow(GTK_WIDGET(list), GTK_TYPE_LIST_BOX_ROW); }
    int highlighted() const {
        GtkListBoxRow* row = gtk_list_box_get_selected_row(list);
        return row ? gtk_list_box_row_get_index(row) : -1;
    }
    // The placeholder's text while it stands for the list; "" while rows show.
    std::string placeholder() const {
        GtkWidget* shown = gtk_stack_get_visible_child(stack);
        return GTK_IS_LABEL(shown) ? gtk_label_get_text(GTK_LABEL(shown)) : "";
    }
    bool fieldHasKeyboard() const {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        return focus && (focus == entry || gtk_widget_is_ancestor(focus, entry));
    }
    // How far the highlighted row's middle is from the middle of the visible part of the list,
    // once the list has settled.
    double offCentre() const {
        drainEvents();
        GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(scroller);
        graphene_rect_t bounds;
        EXPECT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(gtk_list_box_get_selected_row(list)), GTK_WIDGET(list), &bounds));
        return bounds.origin.y + bounds.size.height / 2 -
               (gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment) / 2);
    }
    double scrolled() const {
        drainEvents();
        return gtk_adjustment_get_value(gtk_scrolled_window_get_vadjustment(scroller));
    }
    double scrollEnd() const {
        GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(scroller);
        return gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
    }

    GtkWidget* window;
    GtkWidget* entry;
    GtkListBox* list;
    GtkScrolledWindow* scroller;
    GtkStack* stack;
};

TEST_F(QuickOpenTest, RealKeysMoveTheHighlightAndOpenTheChosenNote) {
    for (int i = 1; i <= 24; ++i) vault.write("Note " + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".md", "# N\n");
    vault.write("Plan.md", "# Plan\n");
    vault.write("Projects/Plan.md", "# Plan\n");
    vault.write("Archive/Plan.markdown", "# Plan\n");
    launch(vault.path());
    const int count = 27;

    // Ctrl+O in the window asks for the sheet.
    key("ctrl+o");
    GtkWidget* shown = waitForSheet(welmora::SheetKind::quickOpen);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(model->showQuickOpen());
    QuickOpenSheet sheet(shown);
    {
        // The field is read by what it is for, not as a bare text field.
        GtkWidget* field = widgetsBelow(shown, GTK_TYPE_ENTRY).at(0);
        char* wrong = gtk_test_accessible_check_property(GTK_ACCESSIBLE(field), GTK_ACCESSIBLE_PROPERTY_LABEL, "Jump to note");
        EXPECT_EQ(wrong, nullptr) << wrong;
        g_free(wrong);
    }
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(shown), &width, &height);
    EXPECT_EQ(width, 540);
    EXPECT_EQ(height, 380);
    EXPECT_TRUE(sheet.fieldHasKeyboard());

    // An empty query lists the notes in vault order with the first highlighted.
    EXPECT_EQ(sheet.placeholder(), "");
    ASSERT_EQ(static_cast<int>(sheet.rows().size()), count);
    EXPECT_EQ(labelTexts(sheet.rows()[0]), (std::vector<std::string>{"Plan", "Archive/Plan.markdown"}));
    EXPECT_EQ(labelTexts(sheet.rows()[1]), (std::vector<std::string>{"Note 01"})) << "no path line for name + .md";
    EXPECT_EQ(sheet.highlighted(), 0);

    // Up at the start stays there; Down moves and keeps the row centred; Down at the end stays.
    key("Up");
    EXPECT_EQ(sheet.highlighted(), 0);
    EXPECT_EQ(sheet.scrolled(), 0.0);
    for (int i = 0; i < 12; ++i) key("Down");
    EXPECT_EQ(sheet.highlighted(), 12);
    ASSERT_TRUE(iterateUntil([&] { return std::abs(sheet.offCentre()) < 1; })) << sheet.offCentre();
    for (int i = 0; i < 16; ++i) key("Down");
    EXPECT_EQ(sheet.highlighted(), count - 1);
    ASSERT_TRUE(iterateUntil([&] { return sheet.scrolled() == sheet.scrollEnd() && sheet.scrollEnd() > 0; }))
        << "the last row cannot be centred: the list ends there";
    key("Up");
    EXPECT_EQ(sheet.highlighted(), count - 2);
    EXPECT_TRUE(sheet.fieldHasKeyboard());
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(sheet.entry)), "");

    // Typing resets the highlight to the first row; a blank query lists every note.
    type("   ");
    EXPECT_EQ(sheet.highlighted(), 0);
    EXPECT_EQ(static_cast<int>(sheet.rows().size()), count);
    ASSERT_TRUE(iterateUntil([&] { return sheet.scrolled() == 0; }));
    key("ctrl+a");
    type("plan");
    ASSERT_EQ(sheet.rows().size(), 3u);
    EXPECT_EQ(labelTexts(sheet.rows()[0]), (std::vector<std::string>{"Plan", "Archive/Plan.markdown"}));
    EXPECT_EQ(labelTexts(sheet.rows()[1]), (std::vector<std::string>{"Plan"}));
    EXPECT_EQ(labelTexts(sheet.rows()[2]), (std::vector<std::string>{"Plan", "Projects/Plan.md"}));
    key("Down");
    key("Down");
    EXPECT_EQ(sheet.highlighted(), 2);
    type("z");  // "planz" matches nothing
    EXPECT_EQ(sheet.placeholder(), "No matching notes");
    key("BackSpace");
    EXPECT_EQ(sheet.highlighted(), 0) << "deleting a character is a change of the query too";

    // Return opens the highlighted note and closes the sheet.
    key("Down");
    key("Return");
    ASSERT_TRUE(sheetClosed());
    EXPECT_FALSE(model->showQuickOpen());
    ASSERT_TRUE(model->selectedNote());
    EXPECT_EQ(model->selectedNote()->relativePath, "Plan.md");

    // Each presentation starts fresh. Nothing matching: the arrows are still the sheet's, Return
    // does nothing, Escape closes without opening anything.
    model->setShowQuickOpen(true);
    shown = waitForSheet(welmora::SheetKind::quickOpen);
    ASSERT_TRUE(shown);
    QuickOpenSheet second(shown);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(second.entry)), "");
    EXPECT_EQ(second.highlighted(), 0);
    type("xyz");
    EXPECT_EQ(second.placeholder(), "No matching notes");
    key("Down");
    key("Up");
    key("Return");
    EXPECT_TRUE(second.fieldHasKeyboard());
    EXPECT_EQ(sheets().sheetWindow(), GTK_WINDOW(shown)) << "Return with no results keeps the sheet";
    key("Escape");
    ASSERT_TRUE(sheetClosed());
    EXPECT_FALSE(model->showQuickOpen());
    EXPECT_EQ(model->selectedNote()->relativePath, "Plan.md");

    // A click on a row opens its note.
    model->setShowQuickOpen(true);
    shown = waitForSheet(welmora::SheetKind::quickOpen);
    ASSERT_TRUE(shown);
    QuickOpenSheet third(shown);
    type("plan");
    ASSERT_EQ(third.rows().size(), 3u);
    click(third.rows()[2]);
    ASSERT_TRUE(sheetClosed());
    EXPECT_FALSE(model->showQuickOpen());
    EXPECT_EQ(model->selectedNote()->relativePath, "Projects/Plan.md");

    // A note written while the sheet is open is found once the vault has reloaded. The model
    // clearing its request closes the sheet.
    model->setShowQuickOpen(true);
    shown = waitForSheet(welmora::SheetKind::quickOpen);
    ASSERT_TRUE(shown);
    QuickOpenSheet fifth(shown);
    type("zeta");
    EXPECT_EQ(fifth.placeholder(), "No matching notes");
    vault.write("Zeta.md", "# Zeta\n");
    ASSERT_TRUE(iterateUntil([&] { return fifth.rows().size() == 1; }));
    EXPECT_EQ(labelTexts(fifth.rows()[0]), (std::vector<std::string>{"Zeta"}));
    EXPECT_EQ(fifth.highlighted(), 0);
    model->setShowQuickOpen(false);
    ASSERT_TRUE(sheetClosed());

    // A vault without notes: the empty query invites typing; a blank one finds nothing.
    TempDir empty;
    model->openVault(empty.path());
    ASSERT_TRUE(iterateUntil([&] { return !model->isLoading() && model->vault() && model->vault()->notes().empty(); }));
    model->setShowQuickOpen(true);
    shown = waitForSheet(welmora::SheetKind::quickOpen);
    ASSERT_TRUE(shown);
    QuickOpenSheet fourth(shown);
    EXPECT_EQ(fourth.placeholder(), "Type to search notes");
    type("   ");
    EXPECT_EQ(fourth.placeholder(), "No matching notes");
    key("Escape");
    ASSERT_TRUE(sheetClosed());
}

TEST_F(QuickOpenTest, TheNoteNamedAsTypedOpensOnReturn) {
    // Notes whose names begin alike, in folders that put the longer names first in the vault
    // (as a large vault spreads its notes over folders): typing a whole name and Return opens
    // that note, not the first of those that begin so.
    for (const char* path : {"a/Note 42420", "b/Note 42421", "c/Note 4242", "d/Note 424"}) vault.write(std::string(path) + ".md", "# N\n");
    launch(vault.path());
    key("ctrl+o");
    GtkWidget* shown = waitForSheet(welmora::SheetKind::quickOpen);
    ASSERT_TRUE(shown);
    QuickOpenSheet sheet(shown);
    type("Note 4242");
    ASSERT_EQ(sheet.rows().size(), 3u);
    EXPECT_EQ(labelTexts(sheet.rows()[0]), (std::vector<std::string>{"Note 4242", "c/Note 4242.md"}));
    EXPECT_EQ(sheet.highlighted(), 0);
    key("Return");
    ASSERT_TRUE(sheetClosed());
    ASSERT_TRUE(model->selectedNote());
    EXPECT_EQ(model->selectedNote()->relativePath, "c/Note 4242.md");
}

TEST_F(QuickOpenTest, TheNamingSheetCreatesAndRenamesRealFiles) {
    vault.write("Projects/Plan.md", "# Plan\n");
    vault.write("Projects/2024/Review.md", "# Review\n");
    launch(vault.path());

    // A new note in a folder: a blank name is refused, a name is passed trimmed.
    model->notes().setNoteNameRequest(NoteNameRequest::create("Projects/2024"));
    GtkWidget* shown = waitForSheet(welmora::SheetKind::noteName);
    ASSERT_TRUE(shown);
    GtkWidget* create = buttonLabelled(shown, "Create");
    ASSERT_TRUE(create);
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(shown)), create);
    EXPECT_EQ(labelTexts(shown), (std::vector<std::string>{"New Note", "In Projects/2024", "Cancel", "Create"}));
    GtkWidget* entry = widgetsBelow(shown, GTK_TYPE_ENTRY).at(0);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "");
    EXPECT_FALSE(gtk_widget_get_sensitive(create));
    type("   ");
    EXPECT_FALSE(gtk_widget_get_sensitive(create));
    gtk_editable_set_text(GTK_EDITABLE(entry), " \t ");
    EXPECT_FALSE(gtk_widget_get_sensitive(create)) << "spaces and tabs are blank";
    key("Return");
    EXPECT_EQ(sheets().sheetWindow(), GTK_WINDOW(shown)) << "Return with a blank name keeps the sheet";
    key("End");
    type("Idea  ");
    EXPECT_TRUE(gtk_widget_get_sensitive(create));
    key("Return");
    ASSERT_TRUE(sheetClosed());
    EXPECT_FALSE(model->notes().noteNameRequest());
    ASSERT_TRUE(iterateUntil([&] { return fs::exists(vault / "Projects/2024/Idea.md"); }));
    ASSERT_TRUE(idle());

    // At the root; Escape cancels and writes nothing.
    const auto before = std::distance(fs::recursive_directory_iterator(vault.path()), fs::recursive_directory_iterator());
    model->notes().setNoteNameRequest(NoteNameRequest::create(""));
    shown = waitForSheet(welmora::SheetKind::noteName);
    ASSERT_TRUE(shown);
    EXPECT_EQ(labelTexts(shown), (std::vector<std::string>{"New Note", "In vault root", "Cancel", "Create"}));
    {
        // The field is read by what it is for, not as a bare text field.
        GtkWidget* field = widgetsBelow(shown, GTK_TYPE_ENTRY).at(0);
        char* wrong = gtk_test_accessible_check_property(GTK_ACCESSIBLE(field), GTK_ACCESSIBLE_PROPERTY_LABEL, "Note name");
        EXPECT_EQ(wrong, nullptr) << wrong;
        g_free(wrong);
    }
    type("Stray");
    key("Escape");
    ASSERT_TRUE(sheetClosed());
    EXPECT_FALSE(model->notes().noteNameRequest());

    // Cancel closes as well.
    model->notes().setNoteNameRequest(NoteNameRequest::create(""));
    shown = waitForSheet(welmora::SheetKind::noteName);
    ASSERT_TRUE(shown);
    type("Stray");
    click(buttonLabelled(shown, "Cancel"));
    ASSERT_TRUE(sheetClosed());
    EXPECT_FALSE(model->notes().noteNameRequest());
    ASSERT_TRUE(idle());
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(vault.path()), fs::recursive_directory_iterator()), before);

    // Renaming: the current name filled in, the note's folder shown; the button renames the file.
    model->notes().setNoteNameRequest(NoteNameRequest::rename(*model->vault()->note("Projects/Plan.md")));
    shown = waitForSheet(welmora::SheetKind::noteName);
    ASSERT_TRUE(shown);
    EXPECT_EQ(labelTexts(shown), (std::vector<std::string>{"Rename Note", "In Projects", "Cancel", "Rename"}));
    entry = widgetsBelow(shown, GTK_TYPE_ENTRY).at(0);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "Plan");
    GtkWidget* rename = buttonLabelled(shown, "Rename");
    EXPECT_TRUE(gtk_widget_get_sensitive(rename));
    key("ctrl+a");
    type(" Goals");
    click(rename);
    ASSERT_TRUE(sheetClosed());
    ASSERT_TRUE(iterateUntil([&] { return fs::exists(vault / "Projects/Goals.md"); }));
    EXPECT_FALSE(fs::exists(vault / "Projects/Plan.md"));
}

// Text typed with real keys and not saved, then the open note renamed through the naming sheet:
// the rename saves the text first, the editor's fresh page for the new name shows it, and what is
// typed and saved next goes after it in the renamed file.
TEST_F(QuickOpenTest, ARenameAfterTypingKeepsTheTypedTextInThePageAndTheFile) {
    vault.write("Plan.md", "# Plan\n\nsaved");
    vault.write("Other.md", "# Other\n");
    launch(vault / "Plan.md");
    welmora::WindowFrame& frame = *welmora::WindowFrame::of(window);
    GtkWidget* editorWidget = frame.detail().editorWidget();
    auto* editor = WEBKIT_WEB_VIEW(editorWidget);
    const std::string editorText = "(document.querySelector('.cm-content') || {}).textContent || null";
    ASSERT_TRUE(welmora::testing::evaluatesTo(editor, editorText, "\"# Plansaved\""));
    // A click into the page gives it the keyboard (a page still loading takes no click: it is
    // clicked again), then the keys go at the end of the note.
    auto typeInEditor = [&](const std::string& keys) {
        const std::string path = model->selectedNote()->relativePath;
        // Without a window manager nothing gives the window the keyboard back when a sheet closes.
        if (!gtk_window_is_active(window)) {
            gtk_window_present(window);
            ASSERT_TRUE(iterateUntil([&] { return gtk_window_is_active(window); }));
        }
        bool focused = false;
        for (int attempt = 0; attempt < 5 && !focused; ++attempt) {
            click(editorWidget);
            focused = iterateUntil([&] { return model->editing().lockedPath() == path; }, 5);
        }
        ASSERT_TRUE(focused) << "the editor has the keyboard";
        key("ctrl+End");
        type(keys);
        ASSERT_TRUE(iterateUntil([&] { return model->editing().liveContent().ends_with(keys); })) << model->editing().liveContent();
    };
    typeInEditor(" GAMMA");
    EXPECT_TRUE(model->editing().isDirty());

    // The watcher's report of the rename would come after the rename's own steps when the rename
    // takes a few milliseconds; a slow machine could let it come first. It is stopped, so that the
    // editor follows the rename as it does then.
    model->session().stopWatching();
    welmora::testing::LoadCounter loads(editorWidget);
    model->notes().setNoteNameRequest(NoteNameRequest::rename(*model->vault()->note("Plan.md")));
    ASSERT_TRUE(waitForSheet(welmora::SheetKind::noteName));
    key("ctrl+a");
    type("Goals");
    key("Return");
    ASSERT_TRUE(sheetClosed());
    ASSERT_TRUE(iterateUntil([&] { return model->selectedNote()->relativePath == "Goals.md"; }));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(fs::exists(vault / "Plan.md"));
    EXPECT_EQ(vault.read("Goals.md"), "# Plan\n\nsaved GAMMA") << "the rename saved the typed text first";
    // The page for the new name: loaded, and none loading after it.
    ASSERT_TRUE(iterateUntil([&] { return loads.finished() >= 1 && loads.started() == loads.finished(); }));
    EXPECT_EQ(welmora::testing::evaluate(editor, editorText), "\"# Plansaved GAMMA\"") << "the page shows the text on disk";

    typeInEditor(" DELTA");
    key("ctrl+s");
    ASSERT_TRUE(iterateUntil([&] { return !model->editing().isDirty(); }));
    EXPECT_EQ(vault.read("Goals.md"), "# Plan\n\nsaved GAMMA DELTA");
}

// What is typed right after a note is made (in Edit or Read mode: a new note opens in the editor)
// goes into that note's text after its last character; what is typed right after a note is opened
// from the keyboard goes in at its top (it was not open before), and after Edit is chosen where
// the caret stood; never into the field that had the keyboard.
TEST_F(QuickOpenTest, TheEditorTakesTheCaretWhenANoteIsMadeOrOpenedFromTheKeyboard) {
    vault.write("Plan.md", "# Plan\n\nFirst line.");
    vault.write("Ideas.md", "# Ideas\n");
    launch(vault.path());
    welmora::WindowFrame& frame = *welmora::WindowFrame::of(window);
    auto* editor = WEBKIT_WEB_VIEW(frame.detail().editorWidget());
    GtkWidget* search = welmora::SidebarView::of(gtk_widget_get_first_child(frame.sidebarColumn()))->searchEntry();
    // The editor's page holds the window's keyboard and its text holds the page's.
    auto editorHasKeyboard = [&] {
        return gtk_window_get_focus(window) == GTK_WIDGET(editor) &&
               welmora::testing::evaluate(editor, "!!document.activeElement && document.activeElement.classList.contains('cm-content')") == "true";
    };
    auto typedInto = [&](const char* path, const std::string& keys, const std::string& text) {
        ASSERT_TRUE(iterateUntil([&] { return model->selectedNote() && model->selectedNote()->relativePath == path; })) << path;
        ASSERT_TRUE(iterateUntil(editorHasKeyboard, 20)) << path;
        type(keys);
        EXPECT_TRUE(iterateUntil([&] { return model->editing().liveContent() == text; }, 10))
            << path << ": " << model->editing().liveContent();
    };

    // Ctrl+N, a name and Return.
    gtk_widget_grab_focus(search);
    key("ctrl+n");
    ASSERT_TRUE(waitForSheet(welmora::SheetKind::noteName));
    type("Fresh");
    key("Return");
    ASSERT_TRUE(sheetClosed());
    // Its text ends with a line end, as a text file does, and so does what is typed after it.
    typedInto("Fresh.md", "hello", "# Fresh\n\nhello\n");
    key("ctrl+s");
    ASSERT_TRUE(iterateUntil([&] { return !model->editing().isDirty(); }));
    EXPECT_EQ(welmora::files::readFile(vault / "Fresh.md"), "# Fresh\n\nhello\n");

    // Quick open, a name and Return: a note not shown before opens at its top.
    gtk_widget_grab_focus(search);
    key("ctrl+o");
    ASSERT_TRUE(waitForSheet(welmora::SheetKind::quickOpen));
    type("plan");
    key("Return");
    ASSERT_TRUE(sheetClosed());
    typedInto("Plan.md", "!", "!# Plan\n\nFirst line.");

    // Edit chosen after reading: the caret stays where it was.
    g_action_group_activate_action(G_ACTION_GROUP(window), "reading", g_variant_new_boolean(TRUE));
    ASSERT_TRUE(iterateUntil([&] { return frame.detail().noteArea() == "reader"; }));
    gtk_widget_grab_focus(search);
    g_action_group_activate_action(G_ACTION_GROUP(window), "reading", g_variant_new_boolean(FALSE));
    typedInto("Plan.md", "?", "!?# Plan\n\nFirst line.");

    // Ctrl+N while reading: the new note opens in the editor, the keyboard in its text.
    g_action_group_activate_action(G_ACTION_GROUP(window), "reading", g_variant_new_boolean(TRUE));
    ASSERT_TRUE(iterateUntil([&] { return frame.detail().noteArea() == "reader"; }));
    gtk_widget_grab_focus(frame.exportButton());
    key("ctrl+n");
    ASSERT_TRUE(waitForSheet(welmora::SheetKind::noteName));
    type("Read later");
    key("Return");
    ASSERT_TRUE(sheetClosed());
    typedInto("Read later.md", " now", "# Read later\n\n now\n");
    EXPECT_FALSE(model->editing().isReadingPreview());
    EXPECT_EQ(frame.detail().noteArea(), "editor");

    // A search result opened with Return.
    gtk_widget_grab_focus(search);
    type("ideas");
    ASSERT_TRUE(iterateUntil([&] { return model->navigation().searchResults().size() == 1; }));
    GtkWidget* hit = welmora::testing::firstBelow(welmora::SidebarView::of(gtk_widget_get_first_child(frame.sidebarColumn()))->shownPage(),
                                                  [](GtkWidget* w) { return GTK_IS_BUTTON(w) && gtk_widget_get_mapped(w); });
    ASSERT_TRUE(hit);
    ASSERT_TRUE(gtk_widget_grab_focus(hit));
    key("Return");
    typedInto("Ideas.md", "x", "x# Ideas\n");
}

// Records, in every page the editor loads, each position its text is scrolled to (the scroll
// events of CodeMirror's scroller, from the page's start).
constexpr const char* kScrollRecorder =
    "window.welmoraTestScrolls = [];"
    "document.addEventListener('scroll', function (e) {"
    "  if (e.target && e.target.classList && e.target.classList.contains('cm-scroller'))"
    "    window.welmoraTestScrolls.push(e.target.scrollTop);"
    "}, true);";

// A note chosen from quick open, a search result or the sidebar opens at its top the first time,
// and where its caret and view were when it was last shown in this session after that, the
// keyboard in its text: its page is never drawn anywhere else first (as it was at the end of the
// text, when choosing from the keyboard moved the caret there once the page had loaded).
TEST_F(QuickOpenTest, AChosenNoteOpensAtItsTopOrWhereItsCaretWas) {
    std::string longText = "# Long\n";
    for (int i = 1; i <= 300; ++i) longText += "\nLine " + std::to_string(i) + " of the long note.\n";
    vault.write("Long.md", longText);
    vault.write("Other.md", "# Other\n");
    launch(vault / "Other.md");
    welmora::WindowFrame& frame = *welmora::WindowFrame::of(window);
    auto* editor = WEBKIT_WEB_VIEW(frame.detail().editorWidget());
    WebKitUserScript* recorder = webkit_user_script_new(kScrollRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(editor), recorder);
    webkit_user_script_unref(recorder);
    welmora::SidebarView& sidebar = *welmora::SidebarView::of(gtk_widget_get_first_child(frame.sidebarColumn()));
    GtkWidget* search = sidebar.searchEntry();
    auto editorHasKeyboard = [&] {
        return gtk_window_get_focus(window) == GTK_WIDGET(editor) &&
               welmora::testing::evaluate(editor, "!!document.activeElement && document.activeElement.classList.contains('cm-content')") == "true";
    };
    auto number = [&](const std::string& script) { return std::stod(welmora::testing::evaluate(editor, script)); };
    const std::string scrolled = "document.querySelector('.cm-scroller').scrollTop";
    // The positions the page of `path`, chosen now, was scrolled to, once it has the keyboard.
    auto opened = [&](const char* path, bool keyboard = true) {
        EXPECT_TRUE(iterateUntil([&] { return model->selectedNote() && model->selectedNote()->relativePath == path; })) << path;
        if (keyboard) {
            EXPECT_TRUE(iterateUntil(editorHasKeyboard, 20)) << path;
        }
        return welmora::testing::evaluate(editor, "JSON.stringify(window.welmoraTestScrolls)");
    };
    auto quickOpen = [&](const std::string& query) {
        gtk_widget_grab_focus(search);
        key("ctrl+o");
        ASSERT_TRUE(waitForSheet(welmora::SheetKind::quickOpen));
        type(query);
        key("Return");
        ASSERT_TRUE(sheetClosed());
    };
    auto typed = [&](const std::string& keys, const std::string& text) {
        type(keys);
        EXPECT_TRUE(iterateUntil([&] { return model->editing().liveContent() == text; })) << model->editing().liveContent();
    };

    // The first time: at the top, never scrolled.
    quickOpen("long");
    EXPECT_EQ(opened("Long.md"), "\"[]\"") << "the page stayed at the top of the text";
    EXPECT_EQ(number(scrolled), 0);
    std::string text = "A" + longText;
    typed("A", text);

    // The caret moved to the 60th line of prose, far down, and a letter typed there.
    key("ctrl+Home");
    ASSERT_TRUE(xdotool({"key", "--delay", "5", "--repeat", "120", "Down"}));
    // Each key goes through the web process in turn: on a busy machine the last is taken seconds
    // after xdotool sent it. The letter is typed once the caret has arrived.
    const auto line60 = static_cast<std::int64_t>(text.find("\nLine 60 ") + 1);
    ASSERT_TRUE(iterateUntil([&] {
        const auto place = frame.detail().editor().placeOf("Long.md");
        return place && place->head == line60;
    })) << "the caret went down to the 60th line of prose";
    text.replace(static_cast<std::size_t>(line60), 0, "Z");
    typed("Z", text);
    const auto caret = static_cast<std::int64_t>(text.find("ZLine 60 ") + 1);
    ASSERT_TRUE(iterateUntil([&] {
        const auto place = frame.detail().editor().placeOf("Long.md");
        return place && place->head == caret && place->top > 0;
    })) << "the page told the caret's place";
    const double there = number(scrolled);
    ASSERT_GT(there, 500) << "the caret's line is far down the text";
    // Scrolled to where it was, and nowhere else first.
    auto cameBack = [&](const std::string& scrolls) {
        const nlohmann::json positions = nlohmann::json::parse(nlohmann::json::parse(scrolls).get<std::string>());
        EXPECT_FALSE(positions.empty()) << scrolls;
        for (const auto& position : positions) EXPECT_NEAR(position.get<double>(), there, 2) << scrolls;
        EXPECT_NEAR(number(scrolled), there, 2);
    };

    // Another note, then this one again from quick open: where it was, the caret too.
    quickOpen("other");
    opened("Other.md");
    quickOpen("long");
    cameBack(opened("Long.md"));
    text.replace(static_cast<std::size_t>(caret), 0, "Y");
    typed("Y", text);

    // From a search result, with Return.
    model->editing().select(*model->vault()->note("Other.md"));
    opened("Other.md", false);
    gtk_widget_grab_focus(search);
    type("long");
    ASSERT_TRUE(iterateUntil([&] { return model->navigation().searchResults().size() == 1; }));
    GtkWidget* hit = welmora::testing::firstBelow(sidebar.shownPage(),
                                                  [](GtkWidget* w) { return GTK_IS_BUTTON(w) && gtk_widget_get_mapped(w); });
    ASSERT_TRUE(hit);
    ASSERT_TRUE(gtk_widget_grab_focus(hit));
    key("Return");
    cameBack(opened("Long.md"));
    text.replace(static_cast<std::size_t>(caret) + 1, 0, "W");
    typed("W", text);

    // Chosen as the sidebar chooses it, then Edit chosen: the same.
    model->editing().select(*model->vault()->note("Other.md"));
    opened("Other.md", false);
    model->editing().select(*model->vault()->note("Long.md"));
    g_action_group_activate_action(G_ACTION_GROUP(window), "focus-editor", nullptr);
    cameBack(opened("Long.md"));
    text.replace(static_cast<std::size_t>(caret) + 2, 0, "V");
    typed("V", text);
}

// The editor's page is made without the vault's note names (a large vault's would slow every
// opening): at the first "[[" it asks for them, and the completion offers them.
TEST_F(QuickOpenTest, TheEditorAsksForTheNoteNamesAtTheFirstLink) {
    vault.write("Plan.md", "# Plan\n");
    vault.write("Zebra crossing.md", "# Zebra\n");
    vault.write("Zebra stripes.md", "# Stripes\n");
    launch(vault / "Plan.md");
    welmora::WindowFrame& frame = *welmora::WindowFrame::of(window);
    auto* editor = WEBKIT_WEB_VIEW(frame.detail().editorWidget());
    ASSERT_TRUE(welmora::testing::evaluatesTo(editor, "!!document.querySelector('.cm-content')", "true"));
    EXPECT_EQ(welmora::testing::evaluate(editor, "document.documentElement.outerHTML.includes('Zebra crossing')"), "false")
        << "the page holds no note name";
    g_action_group_activate_action(G_ACTION_GROUP(window), "focus-editor", nullptr);
    ASSERT_TRUE(iterateUntil([&] { return model->editing().lockedPath() == "Plan.md"; }));
    key("ctrl+End");
    type("See [[Zebra s");
    const std::string offered =
        "Array.from(document.querySelectorAll('.cm-tooltip-autocomplete li')).map(function (li) { return li.textContent; })[0] || ''";
    ASSERT_TRUE(welmora::testing::evaluatesTo(editor, offered, "\"Zebra stripes\""))
        << welmora::testing::evaluate(editor, "document.querySelector('.cm-content').textContent") << " "
        << welmora::testing::evaluate(editor, offered);
    key("Return");
    EXPECT_TRUE(iterateUntil([&] { return model->editing().liveContent() == "# Plan\nSee [[Zebra stripes]]\n"; }, 10))
        << model->editing().liveContent();
}

}  // namespace
