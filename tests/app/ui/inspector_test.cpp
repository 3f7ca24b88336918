// The inspector in this process, over a model of real folders: the backlinks tab's sections,
// caps and actions, the AI mention filter against a language model on 127.0.0.1 that answers
// when the test lets it, the outline following unsaved text and jumping the reader, and the
// agents' edits made through the model's own REST and MCP endpoints, reviewed, reverted and
// opened from their rows.
#include "app/model/app_model.hpp"
#include "app/ui/detail_column.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/inspector/agent_edit_text.hpp"
#include "app/ui/inspector/inspector_view.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/window_frame.hpp"
#include "kit/ai/llm_config.hpp"
#include "main_loop.hpp"
#include "support/local_server.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"
#include "widget_tree.hpp"
#include "window_fixture.hpp"
#include "window_test_services.hpp"
#include "test_application.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using welmora::AgentEdit;
using welmora::AppModel;
using welmora::testing::evaluatesTo;
using welmora::testing::iterateUntil;
using welmora::testing::TempDir;

// ---- finding what the user sees ----

using welmora::testing::ancestor;
using welmora::testing::labelText;
using welmora::testing::shownWidgets;

// The texts of the shown labels below `root`, in order.
std::vector<std::string> texts(GtkWidget* root) {
    std::vector<std::string> out;
    for (GtkWidget* label : shownWidgets(root, [](GtkWidget* w) { return GTK_IS_LABEL(w); })) out.push_back(labelText(label));
    return out;
}

bool shows(GtkWidget* root, const std::string& text) {
    auto all = texts(root);
    return std::find(all.begin(), all.end(), text) != all.end();
}

std::size_t countShown(GtkWidget* root, const std::function<bool(const std::string&)>& match) {
    std::size_t n = 0;
    for (const std::string& t : texts(root)) n += match(t) ? 1 : 0;
    return n;
}

// The shown label reading `text`, or null.
GtkWidget* labelReading(GtkWidget* root, const std::string& text) {
    auto found = shownWidgets(root, [&](GtkWidget* w) { return GTK_IS_LABEL(w) && labelText(w) == text; });
    return found.empty() ? nullptr : found.front();
}

// The shown button whose label, or a label inside it, reads `text`.
GtkWidget* buttonReading(GtkWidget* root, const std::string& text) {
    GtkWidget* label = labelReading(root, text);
    return label ? ancestor(label, GTK_TYPE_BUTTON) : nullptr;
}

std::vector<GtkWidget*> withTooltip(GtkWidget* root, const std::string& tooltip) {
    return shownWidgets(root, [&](GtkWidget* w) {
        const char* t = gtk_widget_get_tooltip_text(w);
        return t && tooltip == t;
    });
}

// The rows of the list box `list`.
std::vector<GtkWidget*> rowsOf(GtkWidget* list) {
    std::vector<GtkWidget*> rows;
    for (GtkWidget* c = gtk_widget_get_first_child(list); c; c = gtk_widget_get_next_sibling(c)) {
        if (GTK_IS_LIST_BOX_ROW(c)) rows.push_back(c);
    }
    return rows;
}

// ---- a language model that answers only when told ----

class HeldModel {
public:
    HeldModel() {
        server_.server().Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            ++requests_;
            released_.wait(lock, [this] { return answer_.has_value(); });
            res.set_content(*answer_, "application/json");
        });
        server_.start();
    }
    ~HeldModel() { answer(R"({"content":[]})"); }
    HeldModel(const HeldModel&) = delete;
    HeldModel& operator=(const HeldModel&) = delete;

    // Lets every waiting and later request have `body`.
    void answer(const std::string& body) {
        {
            std::lock_guard lock(mutex_);
            if (!answer_) answer_ = body;
        }
        released_.notify_all();
    }
    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string url() const { return server_.url(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::optional<std::string> answer_;
    int requests_ = 0;
    welmora::testing::LocalServer server_;  // last: stops before the state its handler uses goes
};

// ---- the fixture ----

class InspectorTest : public welmora::testing::WindowTest {
protected:
    // A model whose secrets are the test's `secrets`.
    AppModel& makeModel() {
        auto with = services();
        with.secrets = secrets;
        return WindowTest::makeModel(std::move(with));
    }

    // The inspector alone in a window, over a model that opened `vault`.
    void start(const fs::path& vault) {
        makeModel();
        plainWindow(340, 1000);
        inspector = welmora::makeInspectorView(*model, window, {});
        adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), inspector);
        gtk_window_present(window);
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(inspector); }));
        model->open(vault);
        ASSERT_TRUE(settle());
    }

    // The main window over a model that opened `note`.
    void launch(const fs::path& note) {
        makeModel();
        window = welmora::launchMainWindow(app, *model, {note.string()}, [] {}, {});
        ASSERT_TRUE(settle());
        inspector = welmora::WindowFrame::of(window)->inspectorColumn();
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(inspector); }));
    }

    // Waits until no open, reload or service job of the model runs and the loop has settled.
    bool settle() {
        const bool done = iterateUntil([&] {
            return model->vault() && !model->isLoading() && !model->reloadPending() && !model->isServiceBusy();
        });
        welmora::testing::drainEvents();
        return done;
    }

    void chooseTab(const std::string& name) {
        auto toggles = withTooltip(inspector, name);
        ASSERT_EQ(toggles.size(), 1u) << name;
        click(toggles.front());
    }

    // The chosen tab's content.
    GtkWidget* tab() {
        auto stacks = shownWidgets(inspector, [](GtkWidget* w) { return GTK_IS_STACK(w); });
        return stacks.empty() ? nullptr : gtk_stack_get_visible_child(GTK_STACK(stacks.front()));
    }

    // A click as the button reports it (activating a button would press it for a while first).
    void click(GtkWidget* button) {
        ASSERT_NE(button, nullptr);
        g_signal_emit_by_name(button, "clicked");
        welmora::testing::drainEvents();
    }

    std::shared_ptr<welmora::SecretStore> secrets = std::make_shared<welmora::MemorySecretStore>();
    GtkWidget* inspector = nullptr;
};

// The language model: Anthropic at a held fake, its key only from the secret store.
class InspectorAITest : public InspectorTest {
protected:
    HeldModel held;
    welmora::testing::ScopedEnvironment environment{{{"WELMORA_LLM_PROVIDER", std::nullopt},
                                                     {"ANTHROPIC_API_KEY", std::nullopt},
                                                     {"WELMORA_ANTHROPIC_BASE_URL", held.url()},
                                                     {"WELMORA_ENHANCE_MODEL", std::nullopt},
                                                     {"WELMORA_LLM_BASE_URL", std::nullopt}}};

    void storeKey() { ASSERT_TRUE(secrets->save("test-key", welmora::secretAccount(welmora::LLMProviderKind::anthropic))); }
};

// ---- texts ----

TEST(InspectorTexts, PreviewsLabelsVerbsAndTimes) {
    const std::string x119(119, 'x'), x120(120, 'x');
    struct PreviewCase {
        const char* what;
        std::string text;
        std::string preview;
    };
    std::string euros = "a";
    for (int i = 0; i < 1000; ++i) euros += "\u20AC";
    std::string euros120 = "a";
    for (int i = 0; i < 119; ++i) euros120 += "\u20AC";
    std::string longCluster = "a";
    for (int i = 0; i < 3000; ++i) longCluster += "\u0301";
    const PreviewCase previews[] = {
        {"short text whole", "abc", "abc"},
        {"120 characters kept", x120 + "yz", x120},
        {"an accent written as two code points stays whole", x119 + "e\u0301" + "tail", x119 + "e\u0301"},
        {"a flag (two code points) stays whole", x119 + "\U0001F1E9\U0001F1EA" + "tail", x119 + "\U0001F1E9\U0001F1EA"},
        {"a family emoji (five code points) stays whole", x119 + "\U0001F468\u200D\U0001F469\u200D\U0001F467" + "tail",
         x119 + "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"three-byte characters", euros, euros120},
        {"a character longer than the first look", longCluster + "bc" + x120, longCluster + "bc" + std::string(117, 'x')},
    };
    for (const auto& c : previews) {
        EXPECT_EQ(welmora::previewPrefix(c.text), c.preview) << c.what;
    }

    struct EditCase {
        std::optional<std::string> before, after;
        std::string verb;
        std::optional<std::string> preview;
    };
    const EditCase edits[] = {
        {std::nullopt, "new text", "Created", "new text"},
        {"old text", std::nullopt, "Deleted", "old text"},
        {"old text", "new text", "Edited", "new text"},
        {std::nullopt, std::nullopt, "Created", std::nullopt},
        // The body, not the frontmatter; line breaks and runs of spaces read as one space.
        {std::nullopt, "---\ntitle: Plan\ntags: [a]\n---\n# Plan\n\nFirst  line\nsecond\r\nthird\n", "Created",
         "# Plan First line second third"},
        {"---\ntitle: Gone\n---\nlast words\n", std::nullopt, "Deleted", "last words"},
        {"x", "---\ntitle: Only\n---\n", "Edited", std::nullopt},
        {std::nullopt, "\n\n  indented\n", "Created", "indented"},
        {std::nullopt, "---not frontmatter\nline", "Created", "---not frontmatter line"},
    };
    for (const auto& c : edits) {
        AgentEdit edit;
        edit.before = c.before;
        edit.after = c.after;
        edit.agentLabel = "agent";
        EXPECT_EQ(welmora::agentEditVerb(edit), c.verb);
        EXPECT_EQ(welmora::agentEditPreview(edit), c.preview) << c.verb;
        EXPECT_EQ(welmora::agentEditSummary(edit, "9:41"), c.verb + " by agent \u00B7 9:41");
    }

    std::vector<AgentEdit> listed(4);
    const char* labels[] = {"default", "agent", "default", "Zed"};
    for (std::size_t i = 0; i < listed.size(); ++i) listed[i].agentLabel = labels[i];
    EXPECT_EQ(welmora::agentLabels(listed), (std::vector<std::string>{"Zed", "agent", "default"}));
    EXPECT_EQ(welmora::agentEditsFor(listed, "default").size(), 2u);
    EXPECT_EQ(welmora::agentEditsFor(listed, std::nullopt).size(), 4u);
    EXPECT_TRUE(welmora::agentEditsFor(listed, "Default").empty()) << "labels match exactly";

    // 2023-11-14 22:13:20 UTC, in the short time style of each locale and zone.
    const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    struct TimeCase {
        const char* locale;
        const char* zone;
        const char* shown;
    };
    const TimeCase times[] = {
        {"en_US.UTF-8", "America/New_York", "5:13\u202FPM"},
        {"de_DE.UTF-8", "Europe/Berlin", "23:13"},
        {"en_GB", "Europe/London", "22:13"},
        {"ja_JP.UTF-8", "Asia/Tokyo", "7:13"},
        {"C.UTF-8", "UTC", "10:13\u202FPM"},
    };
    for (const auto& c : times) {
        EXPECT_EQ(welmora::shortTimeOfDay(instant, c.locale, c.zone), c.shown) << c.locale;
    }
}

// ---- backlinks ----

TEST_F(InspectorAITest, BacklinksTabShowsItsSectionsCapsAndActions) {
    std::string hub = "# Hub\n\nZebra crossing. #alpha #beta\n\n";
    for (int i = 1; i <= 10; ++i) hub += "[[Missing " + std::to_string(i) + "]]\n";
    vault.write("Hub.md", hub);
    for (int i = 1; i <= 9; ++i) vault.write("A" + std::to_string(i) + ".md", "Links to [[Hub]].\n");
    vault.write("Eight.md", "# Eight\n");
    for (int i = 1; i <= 8; ++i) vault.write("B" + std::to_string(i) + ".md", "Links to [[Eight]].\n");
    vault.write("Zebra.md", "# Zebra\n");
    vault.write("One.md", "#alpha\n");
    vault.write("Two.md", "#alpha #beta\n");
    start(vault.path());
    GtkWidget* backlinks = tab();
    ASSERT_NE(backlinks, nullptr);
    auto isA = [](const std::string& t) { return t.size() == 2 && t[0] == 'A'; };
    auto isB = [](const std::string& t) { return t.size() == 2 && t[0] == 'B'; };

    // No note: the header counts 0, and no other section shows.
    model->editing().select(std::nullopt);
    welmora::testing::drainEvents();
    EXPECT_EQ(texts(backlinks), (std::vector<std::string>{"Backlinks (0)", "No note selected"}));

    // Eight backlinks: all of them, no "Show all".
    model->editing().selectByPath("Eight.md");
    welmora::testing::drainEvents();
    EXPECT_TRUE(shows(backlinks, "Backlinks (8)"));
    EXPECT_EQ(countShown(backlinks, isB), 8u);
    EXPECT_EQ(countShown(backlinks, [](const std::string& t) { return t.starts_with("Show all"); }), 0u);

    // Nine: eight rows and "Show all (9)", while the header counts all nine.
    model->editing().selectByPath("Hub.md");
    welmora::testing::drainEvents();
    EXPECT_TRUE(shows(backlinks, "Backlinks (9)"));
    EXPECT_EQ(countShown(backlinks, isA), 8u);
    click(buttonReading(backlinks, "Show all (9)"));
    EXPECT_EQ(countShown(backlinks, isA), 9u);
    EXPECT_FALSE(buttonReading(backlinks, "Show all (9)"));
    EXPECT_TRUE(shows(backlinks, "A9.md")) << "a row shows the source's path below its name";

    // Related by tag (worked out in the background): most shared first, the count's tooltip in
    // words.
    ASSERT_TRUE(iterateUntil([&] { return !model->navigation().findingRelated(); }));
    welmora::testing::drainEvents();
    std::vector<std::string> all = texts(backlinks);
    auto at = [&](const std::string& t) { return std::find(all.begin(), all.end(), t) - all.begin(); };
    ASSERT_TRUE(shows(backlinks, "Related by tag"));
    EXPECT_LT(at("Related by tag"), at("Two"));
    EXPECT_LT(at("Two"), at("One"));
    EXPECT_EQ(withTooltip(backlinks, "2 shared tags").size(), 1u);
    EXPECT_EQ(withTooltip(backlinks, "1 shared tag").size(), 1u);

    // Unlinked mentions (found in the background), without a provider no filter button.
    ASSERT_TRUE(iterateUntil([&] { return !model->navigation().findingMentions(); }));
    welmora::testing::drainEvents();
    EXPECT_TRUE(shows(backlinks, "Unlinked mentions"));
    EXPECT_TRUE(shows(backlinks, "Zebra"));
    EXPECT_TRUE(shows(backlinks, "1 unlinked mention"));
    EXPECT_EQ(withTooltip(backlinks, "Wrap occurrences of \u201CZebra\u201D in [[ ]]").size(), 1u);
    EXPECT_FALSE(shows(backlinks, "Filter with AI"));

    // The unresolved links: the first eight and "Show all (10)", then every one, each with its
    // "Create" menu.
    ASSERT_TRUE(shows(backlinks, "Unresolved links"));
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(shows(backlinks, "Missing " + std::to_string(i)), i <= 8) << i;
    click(buttonReading(backlinks, "Show all (10)"));
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(shows(backlinks, "Missing " + std::to_string(i))) << i;
    EXPECT_FALSE(buttonReading(backlinks, "Show all (10)"));
    auto creates = withTooltip(backlinks, "Create a note \u201CMissing 1\u201D so this link resolves");
    ASSERT_EQ(creates.size(), 1u);
    GtkWidget* create = creates.front();
    ASSERT_TRUE(GTK_IS_MENU_BUTTON(create));

    // "Draft with AI…" asks for a provider each time the menu opens.
    auto menuItem = [&](const std::string& text) {
        GtkWidget* popover = GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(create)));
        return popover ? labelReading(popover, text) : nullptr;
    };
    gtk_menu_button_popup(GTK_MENU_BUTTON(create));
    ASSERT_TRUE(iterateUntil([&] { return menuItem("Draft with AI\u2026") != nullptr; }));
    EXPECT_FALSE(gtk_widget_is_sensitive(menuItem("Draft with AI\u2026")));
    EXPECT_TRUE(gtk_widget_is_sensitive(menuItem("Empty note")));
    gtk_menu_button_popdown(GTK_MENU_BUTTON(create));
    welmora::testing::drainEvents();
    // Saved as the settings window saves it: through the model, once the keyring took it.
    bool stored = false;
    model->storeLLMKey(welmora::LLMProviderKind::anthropic, "test-key", [&](bool ok, const std::string&) { stored = ok; });
    ASSERT_TRUE(iterateUntil([&] { return stored; }));
    welmora::testing::drainEvents();
    // The tab shows what a configured provider offers: its rows are made anew.
    creates = withTooltip(backlinks, "Create a note \u201CMissing 1\u201D so this link resolves");
    ASSERT_EQ(creates.size(), 1u);
    create = creates.front();
    gtk_menu_button_popup(GTK_MENU_BUTTON(create));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_is_sensitive(menuItem("Draft with AI\u2026")); }));

    // "Empty note" makes the note the link asks for.
    click(ancestor(menuItem("Empty note"), g_type_from_name("GtkModelButton")));
    ASSERT_TRUE(iterateUntil([&] { return fs::exists(vault / "Missing 1.md"); }));
    ASSERT_TRUE(settle());

    // The expanded section stays expanded for the next note while the tab is shown.
    model->editing().selectByPath("Hub.md");
    welmora::testing::drainEvents();
    EXPECT_EQ(countShown(backlinks, isA), 9u);
    EXPECT_FALSE(shows(backlinks, "Missing 1")) << "the link resolves now";
    EXPECT_TRUE(shows(backlinks, "Filter with AI")) << "a provider is configured now";

    // Another tab and back: the backlinks tab starts over, capped again.
    chooseTab("Outline");
    EXPECT_NE(tab(), backlinks);
    chooseTab("Backlinks");
    backlinks = tab();
    EXPECT_EQ(countShown(backlinks, isA), 8u);
    EXPECT_TRUE(buttonReading(backlinks, "Show all (9)"));

    // A row's click opens its note.
    click(buttonReading(backlinks, "A3"));
    ASSERT_TRUE(model->selectedNote());
    EXPECT_EQ(model->selectedNote()->relativePath, "A3.md");
}

// A note chosen from another's "Related by tag" is never drawn listed in its own: the first frame
// after the choice shows the new note's lists, also while the main loop has work waiting just
// below the window's drawing (as a large vault's window has), which keeps idle callbacks back.
TEST_F(InspectorTest, ANoteChosenFromRelatedByTagIsNeverDrawnInItsOwn) {
    vault.write("A.md", "# A\n\n#x #y\n");
    vault.write("B.md", "# B\n\n#x\n");
    vault.write("C.md", "# C\n\n#y\n");
    start(vault.path());
    GtkWidget* backlinks = tab();
    model->editing().selectByPath("A.md");
    ASSERT_TRUE(iterateUntil([&] { return !model->navigation().findingRelated(); }));
    welmora::testing::drainEvents();
    ASSERT_TRUE(shows(backlinks, "B.md") && shows(backlinks, "C.md")) << ::testing::PrintToString(texts(backlinks));

    // What the first frame after the choice draws (read as it begins), and work that waits until
    // then, between the drawing's priority and the idle callbacks'.
    struct Frame {
        GtkWidget* tab;
        std::optional<std::vector<std::string>> shown;
        guint tick = 0;
        ~Frame() {
            gtk_widget_remove_tick_callback(tab, tick);
            while (g_source_remove_by_user_data(this)) {
            }
        }
    } frame{backlinks, std::nullopt};
    frame.tick = gtk_widget_add_tick_callback(
        backlinks,
        +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            auto* f = static_cast<Frame*>(data);
            if (!f->shown) f->shown = texts(f->tab);
            return G_SOURCE_CONTINUE;
        },
        &frame, nullptr);
    g_idle_add_full(
        GDK_PRIORITY_REDRAW + 30,
        +[](gpointer data) -> gboolean { return static_cast<Frame*>(data)->shown ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE; },
        &frame, nullptr);
    g_signal_emit_by_name(buttonReading(backlinks, "B"), "clicked");
    ASSERT_EQ(model->selectedNote()->relativePath, "B.md");
    ASSERT_TRUE(iterateUntil([&] { return frame.shown.has_value(); }));
    const auto drawn = *frame.shown;
    EXPECT_EQ(std::find(drawn.begin(), drawn.end(), "B.md"), drawn.end()) << "B listed in its own: " << ::testing::PrintToString(drawn);
    EXPECT_EQ(std::find(drawn.begin(), drawn.end(), "C.md"), drawn.end()) << "A's list drawn under B: " << ::testing::PrintToString(drawn);

    // Then its own: A, and never itself.
    ASSERT_TRUE(iterateUntil([&] { return !model->navigation().findingRelated(); }));
    welmora::testing::drainEvents();
    EXPECT_TRUE(shows(backlinks, "A.md"));
    EXPECT_FALSE(shows(backlinks, "B.md"));
    EXPECT_FALSE(shows(backlinks, "C.md"));
}

// A hub note of a large vault: a tag it shares with thousands of notes and hundreds of links that
// lead nowhere. Each section makes the rows it shows, the first eight and "Show all"; shown all,
// a long section makes only the rows scrolled into view, and its rows still open their notes.
TEST_F(InspectorTest, LongSectionsMakeOnlyTheRowsTheyShow) {
    constexpr int kTagged = 3000;
    constexpr int kUnresolved = 242;
    std::string hub = "# Hub\n\n#common\n\n";
    for (int i = 0; i < kUnresolved; ++i) hub += "[[Nowhere " + std::to_string(i) + "]]\n";
    vault.write("Hub.md", hub);
    for (int i = 0; i < kTagged; ++i) vault.write("t" + std::to_string(i % 30) + "/Tagged " + std::to_string(i) + ".md", "#common\n");
    start(vault.path());
    model->editing().selectByPath("Hub.md");
    ASSERT_TRUE(iterateUntil([&] { return !model->navigation().findingRelated() && model->navigation().relatedByTagCount() > 0; }));
    welmora::testing::drainEvents();
    GtkWidget* backlinks = tab();
    ASSERT_NE(backlinks, nullptr);
    auto tagged = [](const std::string& t) { return t.starts_with("Tagged "); };
    auto nowhere = [](const std::string& t) { return t.starts_with("Nowhere "); };
    auto rows = [&] { return welmora::testing::widgetsBelow(backlinks, GTK_TYPE_BUTTON).size(); };

    EXPECT_EQ(countShown(backlinks, tagged), 8u);
    EXPECT_EQ(countShown(backlinks, nowhere), 8u);
    EXPECT_TRUE(buttonReading(backlinks, "Show all (" + std::to_string(kTagged) + ")"));
    EXPECT_TRUE(buttonReading(backlinks, "Show all (" + std::to_string(kUnresolved) + ")"));
    EXPECT_LT(rows(), 60u) << "rows made for notes not shown";

    // Shown all: the whole list is worked out and comes, its rows made as they scroll into view.
    click(buttonReading(backlinks, "Show all (" + std::to_string(kTagged) + ")"));
    ASSERT_TRUE(iterateUntil([&] { return model->navigation().relatedByTag().size() == static_cast<std::size_t>(kTagged); }));
    welmora::testing::drainEvents();
    click(buttonReading(backlinks, "Show all (" + std::to_string(kUnresolved) + ")"));
    const std::size_t made = rows();
    EXPECT_GT(countShown(backlinks, tagged), 8u);
    // The toolkit keeps a couple of hundred rows of a list made at most, whatever its length.
    EXPECT_LT(made, static_cast<std::size_t>(kTagged) / 4) << "rows made for notes scrolled out of view";
    EXPECT_GT(countShown(backlinks, nowhere), 8u);

    // A row of the long list opens its note.
    const std::string firstName = model->navigation().relatedByTag().front().note.name();
    click(buttonReading(backlinks, firstName));
    ASSERT_TRUE(model->selectedNote());
    EXPECT_EQ(model->selectedNote()->name(), firstName);
}

TEST_F(InspectorAITest, TheMentionHeaderSpinsWhileFilteringAndAnEmptyResultRemovesTheSection) {
    vault.write("Main.md", "An apple and a banana.\n");
    vault.write("Apple.md", "# Apple\n");
    vault.write("Banana.md", "# Banana\n");
    storeKey();
    start(vault / "Main.md");
    model->editing().selectByPath("Main.md");
    welmora::testing::drainEvents();
    GtkWidget* backlinks = tab();
    // The mentions are found in the background, after the note shows.
    ASSERT_TRUE(iterateUntil([&] { return !model->navigation().findingMentions() && shows(backlinks, "Unlinked mentions"); }));
    auto spinners = [&] { return shownWidgets(backlinks, [](GtkWidget* w) { return GTK_IS_SPINNER(w); }); };
    EXPECT_TRUE(spinners().empty());
    GtkWidget* filter = buttonReading(backlinks, "Filter with AI");
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(filter), "Keep only genuine references (drop incidental word matches)");

    click(filter);
    ASSERT_TRUE(model->navigation().filteringMentions());
    ASSERT_EQ(spinners().size(), 1u) << "the spinner stands in for the button";
    EXPECT_TRUE(gtk_spinner_get_spinning(GTK_SPINNER(spinners().front())));
    EXPECT_FALSE(shows(backlinks, "Filter with AI"));
    ASSERT_TRUE(iterateUntil([&] { return held.requests() == 1; }));
    EXPECT_TRUE(model->navigation().filteringMentions()) << "the model has not answered yet";

    held.answer(R"({"content":[{"type":"tool_use","name":"t","input":{"links":[]}}]})");
    ASSERT_TRUE(iterateUntil([&] { return !model->navigation().filteringMentions(); }));
    welmora::testing::drainEvents();
    ASSERT_TRUE(model->navigation().filteredMentions());
    EXPECT_TRUE(model->navigation().filteredMentions()->empty());
    EXPECT_FALSE(shows(backlinks, "Unlinked mentions")) << "no genuine mention: no section";
    EXPECT_TRUE(spinners().empty());
}

// ---- outline ----

TEST_F(InspectorTest, TheOutlineFollowsUnsavedTextAndItsClickScrollsTheReader) {
    std::string filler;
    for (int i = 0; i < 120; ++i) filler += "Paragraph " + std::to_string(i) + " of filler text.\n\n";
    const std::string deep = "### One\n\nfirst\n\n### Two\n\n" + filler;
    const std::string typed = deep + "## Fresh\n\n" + filler;
    vault.write("Deep.md", deep);
    vault.write("Mixed.md", "# Top\n\n## Middle\n\n### Low\n");
    launch(vault / "Deep.md");
    chooseTab("Outline");
    GtkWidget* outline = tab();

    // Indent by level, secondary colour below level 2, medium weight at level 1.
    struct Row {
        const char* title;
        int indent;
        bool secondary, medium;
    };
    auto check = [&](const std::vector<Row>& rows) {
        std::vector<std::string> titles;
        for (const Row& r : rows) titles.push_back(r.title);
        EXPECT_EQ(texts(outline), titles);
        for (const Row& r : rows) {
            GtkWidget* label = labelReading(outline, r.title);
            ASSERT_NE(label, nullptr) << r.title;
            EXPECT_EQ(gtk_widget_get_margin_start(label), r.indent) << r.title;
            EXPECT_EQ(gtk_widget_has_css_class(label, "dim-label"), r.secondary) << r.title;
            EXPECT_EQ(gtk_widget_has_css_class(label, "welmora-medium"), r.medium) << r.title;
            EXPECT_EQ(gtk_widget_has_css_class(label, "welmora-callout"), !r.medium) << r.title;
        }
    };
    check({{"One", 24, true, false}, {"Two", 24, true, false}});
    model->editing().selectByPath("Mixed.md");
    welmora::testing::drainEvents();
    check({{"Top", 0, false, true}, {"Middle", 12, false, false}, {"Low", 24, true, false}});
    model->editing().select(std::nullopt);
    welmora::testing::drainEvents();
    EXPECT_EQ(texts(outline), (std::vector<std::string>{"No note selected"}));
    vault.write("Empty.md", "no headings here\n");
    model->reload();
    ASSERT_TRUE(settle());
    model->editing().selectByPath("Empty.md");
    welmora::testing::drainEvents();
    EXPECT_EQ(texts(outline), (std::vector<std::string>{"No headings"}));

    // A heading typed but not saved shows at once; its click saves and scrolls the reader there.
    model->editing().selectByPath("Deep.md");
    ASSERT_TRUE(settle());
    model->editing().onEditorChange(*model->selectedNote(), typed);
    welmora::testing::drainEvents();
    ASSERT_TRUE(model->editing().isDirty());
    EXPECT_EQ(texts(outline), (std::vector<std::string>{"One", "Two", "Fresh"}));
    EXPECT_EQ(vault.read("Deep.md"), deep);
    click(buttonReading(outline, "Fresh"));
    EXPECT_EQ(vault.read("Deep.md"), typed);
    EXPECT_FALSE(model->editing().isDirty());
    EXPECT_TRUE(model->editing().isReadingPreview());
    WebKitWebView* reader = nullptr;
    for (GtkWidget* w = welmora::WindowFrame::of(window)->detail().readerWidget(); w && !reader; w = gtk_widget_get_first_child(w)) {
        if (WEBKIT_IS_WEB_VIEW(w)) reader = WEBKIT_WEB_VIEW(w);
    }
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(evaluatesTo(reader,
                            "(() => { const h = document.getElementById('fresh');"
                            " return !!h && window.scrollY > 200 && Math.abs(h.getBoundingClientRect().top) < 60; })()",
                            "true"));
}

// ---- agent edits ----

TEST_F(InspectorTest, AgentEditsFromRESTAndMCPAreListedReviewedRevertedAndOpened) {
    vault.write("Plan.md", "# Plan\n");
    vault.write("Old.md", "# Old\nold text <b>\n");
    start(vault.path());
    const std::string url = model->server().serverURL().value_or("");
    httplib::Client client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    welmora::testing::patient(client);
    const httplib::Headers bearer = {{"Authorization", "Bearer " + model->server().agentKey().token()}};
    auto rest = [&](const std::string& method, const std::string& target, const nlohmann::json& body) {
        auto res = method == "PUT" ? client.Put(target, bearer, body.dump(), "application/json") : client.Delete(target, bearer);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
    };
    int rpc = 0;
    auto mcpWrite = [&](const std::string& path, const std::string& content, const std::string& mode) {
        nlohmann::json call = {{"jsonrpc", "2.0"},
                               {"id", ++rpc},
                               {"method", "tools/call"},
                               {"params", {{"name", "write_note"}, {"arguments", {{"path", path}, {"content", content}, {"mode", mode}}}}}};
        auto res = client.Post("/mcp", bearer, call.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_FALSE(nlohmann::json::parse(res->body).at("result").at("isError").get<bool>()) << res->body;
    };
    const std::string markup = "<span size='xx-large'>Hi</span> & *bold* _x_\n";
    const std::string x119(119, 'x');
    const std::string oddPath = "Tom_&_<b>Jerry.md";
    rest("PUT", "/api/v1/notes/New.md", {{"content", markup}, {"mode", "create"}});
    rest("DELETE", "/api/v1/notes/Old.md?confirm=true", nullptr);
    mcpWrite("Plan.md", x119 + "e\u0301" + "more text after the cut", "overwrite");
    mcpWrite(oddPath, "# Tom\n", "create");
    ASSERT_TRUE(iterateUntil([&] { return model->server().agentEdits().size() == 4; }));
    // The window hears of the agents' writes at once, and once more when its watcher reports
    // their files: a note written after them is seen once the watcher has reported them too.
    vault.write("Written after.md", "# After\n");
    ASSERT_TRUE(iterateUntil([&] { return model->vault()->note("Written after.md") != nullptr; }));
    ASSERT_TRUE(settle());
    auto editOf = [&](const std::string& path) {
        for (const AgentEdit& e : model->server().agentEdits()) {
            if (e.path == path) return e;
        }
        ADD_FAILURE() << path;
        return AgentEdit{};
    };

    // Switching tabs fetches nothing; showing the column again fetches the list anew.
    model->server().coordinator()->markReviewed(editOf("Plan.md").id);
    chooseTab("Agent edits");
    EXPECT_FALSE(model->isServiceBusy());
    EXPECT_FALSE(editOf("Plan.md").reviewed);
    gtk_widget_set_visible(inspector, FALSE);
    gtk_widget_set_visible(inspector, TRUE);
    ASSERT_TRUE(iterateUntil([&] { return editOf("Plan.md").reviewed; }));
    ASSERT_TRUE(settle());

    GtkWidget* edits = tab();
    auto dropDowns = shownWidgets(edits, [](GtkWidget* w) { return GTK_IS_DROP_DOWN(w); });
    ASSERT_EQ(dropDowns.size(), 1u) << "two agents: the picker shows";
    GtkDropDown* picker = GTK_DROP_DOWN(dropDowns.front());
    GListModel* choices = gtk_drop_down_get_model(picker);
    std::vector<std::string> offered;
    for (guint i = 0; i < g_list_model_get_n_items(choices); ++i) {
        offered.push_back(gtk_string_list_get_string(GTK_STRING_LIST(choices), i));
    }
    EXPECT_EQ(offered, (std::vector<std::string>{"All agents", "agent", "default"}));
    EXPECT_TRUE(shows(edits, "Agent"));

    // Each row: the path, the summary, the preview (line breaks as spaces), as plain text; newest
    // first.
    GtkWidget* list = shownWidgets(edits, [](GtkWidget* w) { return GTK_IS_LIST_BOX(w); }).at(0);
    auto rowTexts = [&] {
        std::vector<std::vector<std::string>> out;
        for (GtkWidget* row : rowsOf(list)) out.push_back(texts(row));
        return out;
    };
    auto summary = [&](const std::string& verb, const std::string& path) {
        const AgentEdit e = editOf(path);
        return verb + " by " + e.agentLabel + " \u00B7 " + welmora::shortTimeOfDay(e.timestamp);
    };
    const std::vector<std::vector<std::string>> expected = {
        {oddPath, summary("Created", oddPath), "# Tom", "Revert", "Reviewed", "Open"},
        {"Plan.md", summary("Edited", "Plan.md"), x119 + "e\u0301", "Revert", "Reviewed", "Open"},
        {"Old.md", summary("Deleted", "Old.md"), "# Old old text <b>", "Revert", "Reviewed", "Open"},
        {"New.md", summary("Created", "New.md"), markup.substr(0, markup.size() - 1), "Revert", "Reviewed", "Open"},
    };
    EXPECT_EQ(rowTexts(), expected);
    for (GtkWidget* label : shownWidgets(list, [](GtkWidget* w) { return GTK_IS_LABEL(w); })) {
        EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label))) << labelText(label);
        EXPECT_FALSE(gtk_label_get_use_underline(GTK_LABEL(label))) << labelText(label);
    }

    // The picker narrows the list to one agent, and back.
    gtk_drop_down_set_selected(picker, 1);
    welmora::testing::drainEvents();
    ASSERT_EQ(rowsOf(list).size(), 2u);
    EXPECT_EQ(texts(rowsOf(list)[0]).at(0), oddPath);
    EXPECT_EQ(texts(rowsOf(list)[1]).at(0), "Plan.md");
    gtk_drop_down_set_selected(picker, 0);
    welmora::testing::drainEvents();
    ASSERT_EQ(rowsOf(list).size(), 4u);

    // Reviewed: the button goes insensitive and the check mark shows; Revert stays.
    auto rowFor = [&](const std::string& path) -> GtkWidget* {
        for (GtkWidget* row : rowsOf(list)) {
            if (texts(row).at(0) == path) return row;
        }
        return nullptr;
    };
    auto checks = [&](GtkWidget* row) {
        return shownWidgets(row, [](GtkWidget* w) { return GTK_IS_IMAGE(w); }).size();
    };
    EXPECT_EQ(checks(rowFor("New.md")), 0u);
    EXPECT_FALSE(gtk_widget_get_sensitive(buttonReading(rowFor("Plan.md"), "Reviewed"))) << "reviewed before";
    EXPECT_EQ(checks(rowFor("Plan.md")), 1u);
    click(buttonReading(rowFor("New.md"), "Reviewed"));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(editOf("New.md").reviewed);
    EXPECT_FALSE(gtk_widget_get_sensitive(buttonReading(rowFor("New.md"), "Reviewed")));
    EXPECT_TRUE(gtk_widget_get_sensitive(buttonReading(rowFor("New.md"), "Revert")));
    EXPECT_EQ(checks(rowFor("New.md")), 1u);
    EXPECT_TRUE(fs::exists(vault / "New.md")) << "reviewing changes no file";

    // Open: a deleted note's entry does nothing, a present note is selected.
    model->editing().selectByPath("New.md");
    ASSERT_TRUE(settle());
    click(buttonReading(rowFor("Old.md"), "Open"));
    EXPECT_EQ(model->selectedNote()->relativePath, "New.md");
    click(buttonReading(rowFor("Plan.md"), "Open"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(model->selectedNote()->relativePath, "Plan.md");

    // Revert brings the deleted note back.
    click(buttonReading(rowFor("Old.md"), "Revert"));
    ASSERT_TRUE(iterateUntil([&] { return fs::exists(vault / "Old.md"); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(vault.read("Old.md"), "# Old\nold text <b>\n");
    EXPECT_TRUE(editOf("Old.md").reviewed);
}

}  // namespace
