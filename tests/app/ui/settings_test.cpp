// The settings window and the agent key sheet over a model of real folders: the appearance rows
// and their bounds, the server rows, the masked key and its copy, rotation from the window, the
// AI provider section against the environment and a real keyring, and the About page.
#include "app/model/app_model.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/settings/app_info.hpp"
#include "app/ui/settings/settings_window.hpp"
#include "app/ui/application_actions.hpp"
#include "kit/ai/llm_config.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "main_loop.hpp"
#include "screenshot.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"
#include "widget_tree.hpp"
#include "window_fixture.hpp"
#include "window_test_services.hpp"
#include "test_application.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using welmora::AppModel;
using welmora::LLMProviderKind;
using welmora::testing::iterateUntil;
using welmora::testing::ScopedEnvironment;
using welmora::testing::TempDir;
using Variables = ScopedEnvironment::Variables;

// The AI variables a developer's shell may hold, all unset.
Variables cleanAIEnvironment(const Variables& changes = {}) {
    std::map<std::string, std::optional<std::string>> variables;
    for (const char* name : {"WELMORA_LLM_PROVIDER", "WELMORA_ENHANCE_MODEL", "WELMORA_LLM_BASE_URL", "ANTHROPIC_API_KEY",
                             "OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY", "WELMORA_API_KEY"})
        variables[name] = std::nullopt;
    for (const auto& [name, value] : changes) variables[name] = value;
    return Variables(variables.begin(), variables.end());
}

// ---- finding what the user sees ----

std::vector<GtkWidget*> descendants(GtkWidget* root) { return welmora::testing::allWidgetsBelow(root); }

// The preferences row whose title starts with `title`.
GtkWidget* row(GtkWidget* root, const std::string& title) {
    for (GtkWidget* w : descendants(root)) {
        if (ADW_IS_PREFERENCES_ROW(w) &&
            std::string(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w))).rfind(title, 0) == 0)
            return w;
    }
    ADD_FAILURE() << "no row " << title;
    return nullptr;
}

// The preferences group titled `title`.
GtkWidget* group(GtkWidget* root, const std::string& title) {
    for (GtkWidget* w : descendants(root)) {
        if (ADW_IS_PREFERENCES_GROUP(w) && adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(w)) &&
            adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(w)) == title)
            return w;
    }
    ADD_FAILURE() << "no group " << title;
    return nullptr;
}

std::string rowTitle(GtkWidget* root, const std::string& prefix) {
    GtkWidget* r = row(root, prefix);
    return r ? adw_preferences_row_get_title(ADW_PREFERENCES_ROW(r)) : "";
}

// The first widget of `type` below `root`.
GtkWidget* below(GtkWidget* root, GType type) {
    if (!root) return nullptr;
    for (GtkWidget* w : descendants(root)) {
        if (w != root && G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return w;
    }
    ADD_FAILURE() << "nothing of type " << g_type_name(type);
    return nullptr;
}

GtkWidget* button(GtkWidget* root, const std::string& label) {
    for (GtkWidget* w : descendants(root)) {
        if (GTK_IS_BUTTON(w) && !GTK_IS_MENU_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
            gtk_button_get_label(GTK_BUTTON(w)) == label)
            return w;
    }
    ADD_FAILURE() << "no button " << label;
    return nullptr;
}

// The labels below `root` that are shown (they and every ancestor visible).
std::vector<std::string> shownLabels(GtkWidget* root) {
    std::vector<std::string> out;
    for (GtkWidget* w : descendants(root)) {
        if (GTK_IS_LABEL(w) && gtk_widget_is_visible(w)) out.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    }
    return out;
}

bool showsLabel(GtkWidget* root, const std::string& text) {
    for (const auto& label : shownLabels(root)) {
        if (label == text) return true;
    }
    return false;
}

bool shown(GtkWidget* w) { return w && gtk_widget_is_visible(w); }

std::string text(GtkWidget* editable) { return gtk_editable_get_text(GTK_EDITABLE(editable)); }

std::string selectedItem(GtkWidget* comboRow) {
    GObject* item = G_OBJECT(adw_combo_row_get_selected_item(ADW_COMBO_ROW(comboRow)));
    return item ? gtk_string_object_get_string(GTK_STRING_OBJECT(item)) : "";
}

// What the clipboard of `widget`'s display holds, read back through the toolkit.
std::optional<std::string> clipboardText(GtkWidget* widget) {
    struct Read {
        bool done = false;
        std::optional<std::string> text;
    } read;
    gdk_clipboard_read_text_async(
        gtk_widget_get_clipboard(widget), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Read*>(data);
            if (char* t = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr)) {
                r->text = t;
                g_free(t);
            }
            r->done = true;
        },
        &read);
    EXPECT_TRUE(iterateUntil([&] { return read.done; }));
    return read.text;
}

// Presses a button as a click does: only while it can be pressed.
bool press(GtkWidget* button) {
    if (!button || !gtk_widget_is_sensitive(button)) return false;
    g_signal_emit_by_name(button, "clicked");
    return true;
}

std::string bullets(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\u2022";
    return out;
}

// A secret store that refuses everything, as a session without a keyring does.
class NoKeyring final : public welmora::SecretStore {
public:
    std::optional<std::string> load(std::string_view) const override { return std::nullopt; }
    bool save(std::string_view, std::string_view) override { return false; }
    bool remove(std::string_view) override { return false; }
};

// A keyring that holds the agents' key but will not give it: it stays locked, its unlock refused.
// What would be stored over it is recorded.
class WithheldKeyring final : public welmora::SecretStore {
public:
    std::optional<std::string> load(std::string_view) const override { return std::nullopt; }
    welmora::SecretLookup lookUp(std::string_view account) const override {
        if (account == "api-key") return welmora::SecretLookup::unreadable("the keyring is locked");
        return welmora::SecretLookup::absent();
    }
    bool save(std::string_view, std::string_view account) override {
        std::lock_guard lock(mutex_);
        saved_.emplace_back(account);
        return true;
    }
    bool remove(std::string_view) override { return false; }
    std::vector<std::string> saved() const {
        std::lock_guard lock(mutex_);
        return saved_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> saved_;  // saved on the keyring's thread
};

class SettingsTest : public welmora::testing::WindowTest {
protected:
    void TearDown() override {
        closeWindows();
        WindowTest::TearDown();
    }

    void closeWindows() {
        welmora::testing::destroyWindows(app);
        settings = nullptr;
        parent = nullptr;
        welmora::testing::drainEvents();
    }

    // A model (with `secrets` in place of the test services' memory store, and `environment` in
    // place of the process environment, when given) and a plain window of the application for
    // the settings window to belong to.
    void start(std::shared_ptr<welmora::SecretStore> secrets = nullptr, welmora::Environment environment = nullptr) {
        closeWindows();
        model.reset();
        auto with = services();
        if (secrets) with.secrets = std::move(secrets);
        if (environment) with.environment = std::move(environment);
        makeModel(std::move(with));
        parent = plainWindow(900, 700);
        ASSERT_TRUE(present(parent));
    }

    // Opens (or brings forward) the settings window and waits for it to show.
    void openSettings(welmora::SettingsServices services = {}) {
        settings = GTK_WIDGET(welmora::presentSettingsWindow(parent, *model, services));
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(settings); }));
    }

    void closeSettings() {
        gtk_window_destroy(GTK_WINDOW(settings));
        settings = nullptr;
        welmora::testing::drainEvents();
    }

    void showPage(const char* title) {
        for (GtkWidget* w : descendants(settings)) {
            if (ADW_IS_PREFERENCES_PAGE(w) && std::string(adw_preferences_page_get_title(ADW_PREFERENCES_PAGE(w))) == title) {
                adw_preferences_window_set_visible_page(ADW_PREFERENCES_WINDOW(settings), ADW_PREFERENCES_PAGE(w));
                welmora::testing::drainEvents();
                return;
            }
        }
        ADD_FAILURE() << "no page " << title;
    }

    GtkWindow* parent = nullptr;
    GtkWidget* settings = nullptr;
};

TEST_F(SettingsTest, AppearanceRowsShowTheModelsValuesAndKeepWithinTheirRanges) {
    start();
    openSettings();
    GtkWidget* font = row(settings, "Font");
    GtkWidget* theme = row(settings, "Theme");
    GtkWidget* spin = below(row(settings, "Font size: "), GTK_TYPE_SPIN_BUTTON);
    GtkWidget* lineHeight = row(settings, "Line height");
    GtkWidget* lineWidth = row(settings, "Line width");
    GtkWidget* lineScale = below(lineHeight, GTK_TYPE_SCALE);
    GtkWidget* widthScale = below(lineWidth, GTK_TYPE_SCALE);

    // The defaults.
    EXPECT_EQ(rowTitle(settings, "Font size: "), "Font size: 17 px");
    EXPECT_TRUE(showsLabel(lineHeight, "1.7"));
    EXPECT_TRUE(showsLabel(lineWidth, "38 rem"));
    EXPECT_EQ(selectedItem(font), "Sans");
    EXPECT_EQ(selectedItem(theme), "System");

    // Values set elsewhere (the menu, stored data) show at once; whole numbers are cut, the line
    // height is rounded to one decimal.
    struct Shown {
        double fontSize, lineHeight, measure;
        const char* sizeTitle;
        const char* lineText;
        const char* widthText;
    };
    for (const Shown& c : {Shown{16.9, 1.66, 38.7, "Font size: 16 px", "1.7", "38 rem"},
                           Shown{24, 2.2, 56, "Font size: 24 px", "2.2", "56 rem"},
                           Shown{12.2, 1.2, 28, "Font size: 12 px", "1.2", "28 rem"}}) {
        welmora::Appearance a = model->appearance().appearance();
        a.fontSize = c.fontSize;
        a.lineHeight = c.lineHeight;
        a.measure = c.measure;
        model->appearance().setAppearance(a);
        EXPECT_EQ(rowTitle(settings, "Font size: "), c.sizeTitle);
        EXPECT_TRUE(showsLabel(lineHeight, c.lineText)) << c.lineText;
        EXPECT_TRUE(showsLabel(lineWidth, c.widthText)) << c.widthText;
        // Showing a value writes nothing back.
        EXPECT_EQ(model->appearance().appearance(), a);
    }

    // The stepper and the sliders keep within their ranges, and every value they reach is the
    // model's at once.
    struct Bound {
        const char* what;
        GtkWidget* control;
        bool up;
        double expected;
        double welmora::Appearance::*field;
    };
    for (const Bound& b : {Bound{"size up", spin, true, 24, &welmora::Appearance::fontSize},
                           Bound{"size down", spin, false, 12, &welmora::Appearance::fontSize},
                           Bound{"line height up", lineScale, true, 2.2, &welmora::Appearance::lineHeight},
                           Bound{"line height down", lineScale, false, 1.2, &welmora::Appearance::lineHeight},
                           Bound{"line width up", widthScale, true, 56, &welmora::Appearance::measure},
                           Bound{"line width down", widthScale, false, 28, &welmora::Appearance::measure}}) {
        for (int i = 0; i < 40; ++i) {
            if (GTK_IS_SPIN_BUTTON(b.control)) {
                gtk_spin_button_spin(GTK_SPIN_BUTTON(b.control), b.up ? GTK_SPIN_STEP_FORWARD : GTK_SPIN_STEP_BACKWARD, 1);
            } else {
                g_signal_emit_by_name(b.control, "move-slider", b.up ? GTK_SCROLL_STEP_RIGHT : GTK_SCROLL_STEP_LEFT);
            }
        }
        EXPECT_NEAR(model->appearance().appearance().*b.field, b.expected, 1e-9) << b.what;
    }
    EXPECT_EQ(rowTitle(settings, "Font size: "), "Font size: 12 px");
    EXPECT_TRUE(showsLabel(lineHeight, "1.2"));
    EXPECT_TRUE(showsLabel(lineWidth, "28 rem"));

    // The pickers write their field.
    adw_combo_row_set_selected(ADW_COMBO_ROW(font), 1);
    adw_combo_row_set_selected(ADW_COMBO_ROW(theme), 3);
    EXPECT_EQ(model->appearance().appearance().font, welmora::Appearance::Font::serif);
    EXPECT_EQ(model->appearance().appearance().theme, welmora::Appearance::Theme::sepia);
    EXPECT_EQ(selectedItem(font), "Serif");
}

TEST_F(SettingsTest, ServerRowsAndTheMaskedKeyThatCopiesWhole) {
    // Keys of other lengths than the generated one still show as 24 bullets.
    for (const std::string key : {"k", "a-rather-long-agent-key-of-more-than-forty-characters-0123456789"}) {
        ScopedEnvironment environment(cleanAIEnvironment({{"WELMORA_API_KEY", key}}));
        start();
        ASSERT_EQ(model->server().agentKey().token(), key);
        openSettings();
        GtkWidget* keyRow = row(settings, "Key");
        EXPECT_TRUE(showsLabel(keyRow, bullets(24))) << key;
        EXPECT_FALSE(showsLabel(keyRow, key));

        // Copy puts the real key on the clipboard while the mask shows, replacing what was there.
        gdk_clipboard_set_text(gtk_widget_get_clipboard(settings), "something else");
        ASSERT_TRUE(press(button(keyRow, "Copy")));
        EXPECT_EQ(clipboardText(settings), key);
        EXPECT_TRUE(showsLabel(keyRow, bullets(24)));

        // Reveal shows it; a new window is masked again.
        ASSERT_TRUE(press(button(keyRow, "Reveal")));
        EXPECT_TRUE(showsLabel(keyRow, key));
        EXPECT_TRUE(button(keyRow, "Hide"));
        closeSettings();
        openSettings();
        keyRow = row(settings, "Key");
        EXPECT_TRUE(showsLabel(keyRow, bullets(24)));
        EXPECT_TRUE(button(keyRow, "Reveal"));
    }

    // The server: stopped with no address before a vault is open, then running at its address.
    GtkWidget* server = group(settings, "Agent API server");
    EXPECT_TRUE(showsLabel(row(server, "Status"), "Stopped"));
    EXPECT_TRUE(showsLabel(row(settings, "REST"), "\u2014"));
    TempDir vault;
    vault.write("a.md", "# A\n");
    model->open(vault.path());
    ASSERT_TRUE(iterateUntil([&] { return model->server().serverURL().has_value(); }));
    EXPECT_TRUE(showsLabel(row(server, "Status"), "Running"));
    EXPECT_TRUE(showsLabel(row(settings, "REST"), *model->server().serverURL() + "/api/v1"));
    GtkWidget* rest = below(row(settings, "REST"), GTK_TYPE_LABEL);
    for (GtkWidget* w : descendants(row(settings, "REST"))) {
        if (GTK_IS_LABEL(w) && gtk_label_get_text(GTK_LABEL(w)) == *model->server().serverURL() + "/api/v1") rest = w;
    }
    EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(rest)));
}

TEST_F(SettingsTest, TheMenuAndCtrlCommaOpenItAndRotatingWithoutAVaultShowsTheKeySheet) {
    ScopedEnvironment environment(cleanAIEnvironment());
    model = std::make_unique<AppModel>(executor, welmora::testing::windowTestServices(home.path()));
    ASSERT_FALSE(model->vault());
    welmora::addApplicationActions(GTK_APPLICATION(app), *model);
    GtkWindow* window = welmora::launchMainWindow(app, *model, {}, [] {});
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));

    // The header bar's primary menu holds Settings, which is app.preferences, on Ctrl+comma.
    bool menuHasSettings = false;
    for (GtkWidget* w : descendants(GTK_WIDGET(window))) {
        if (!GTK_IS_MENU_BUTTON(w) || !gtk_menu_button_get_primary(GTK_MENU_BUTTON(w))) continue;
        GMenuModel* menu = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(w));
        for (int i = 0; menu && i < g_menu_model_get_n_items(menu); ++i) {
            char* label = nullptr;
            char* action = nullptr;
            g_menu_model_get_item_attribute(menu, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
            g_menu_model_get_item_attribute(menu, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
            menuHasSettings |= label && action && std::string(label) == "Settings" && std::string(action) == "app.preferences";
            g_free(label);
            g_free(action);
        }
    }
    EXPECT_TRUE(menuHasSettings);
    char** accels = gtk_application_get_accels_for_action(GTK_APPLICATION(app), "app.preferences");
    ASSERT_TRUE(accels && accels[0]);
    EXPECT_STREQ(accels[0], "<Control>comma");
    g_strfreev(accels);

    // The action opens one settings window over the main window; asking again brings it forward.
    g_action_group_activate_action(G_ACTION_GROUP(app), "preferences", nullptr);
    auto settingsWindows = [&] {
        std::vector<GtkWidget*> found;
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            if (ADW_IS_PREFERENCES_WINDOW(l->data)) found.push_back(GTK_WIDGET(l->data));
        }
        return found;
    };
    ASSERT_TRUE(iterateUntil([&] { return settingsWindows().size() == 1 && gtk_widget_get_mapped(settingsWindows()[0]); }));
    settings = settingsWindows()[0];
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(settings)), window);
    g_action_group_activate_action(G_ACTION_GROUP(app), "preferences", nullptr);
    welmora::testing::drainEvents();
    EXPECT_EQ(settingsWindows().size(), 1u);

    // Rotating with no vault open makes a new key and the main window shows it in its sheet.
    GtkWidget* keyRow = row(settings, "Key");
    ASSERT_TRUE(press(button(keyRow, "Reveal")));
    const std::string before = model->server().agentKey().token();
    GtkWidget* rotate = button(settings, "Rotate key\u2026");
    EXPECT_TRUE(gtk_widget_has_css_class(rotate, "destructive-action"));
    ASSERT_TRUE(press(rotate));
    const std::string after = model->server().agentKey().token();
    EXPECT_NE(after, before);
    EXPECT_TRUE(showsLabel(keyRow, after));
    GtkWindow* sheet = nullptr;
    ASSERT_TRUE(iterateUntil([&] {
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            auto* w = GTK_WINDOW(l->data);
            if (gtk_window_get_transient_for(w) == window && gtk_widget_get_mapped(GTK_WIDGET(w)) &&
                std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "") == "API Key")
                sheet = w;
        }
        return sheet != nullptr;
    }));
    EXPECT_TRUE(gtk_window_get_modal(sheet));
    int width = 0, height = 0;
    gtk_window_get_default_size(sheet, &width, &height);
    EXPECT_EQ(width, 480);
    EXPECT_TRUE(showsLabel(GTK_WIDGET(sheet), "Your agent API key"));
    EXPECT_TRUE(showsLabel(GTK_WIDGET(sheet), after));
    ASSERT_TRUE(press(button(GTK_WIDGET(sheet), "Copy")));
    EXPECT_EQ(clipboardText(GTK_WIDGET(sheet)), after);

    // "Done" takes Return and closes the sheet.
    EXPECT_EQ(gtk_window_get_default_widget(sheet), button(GTK_WIDGET(sheet), "Done"));
    gtk_window_present(sheet);
    ASSERT_TRUE(iterateUntil([&] { return gtk_window_is_active(sheet); }));
    ASSERT_TRUE(welmora::testing::xdotool({"key", "Return"}));
    EXPECT_TRUE(iterateUntil([&] { return !model->server().showKeySheet(); }));
}

// The keyring would not give the agents' key (locked, its unlock refused): the window runs on a
// key of its own until it quits, and says so in the status, on the key's sheet and in the
// settings' key section; nothing is stored over the key the keyring holds.
TEST_F(SettingsTest, AKeyTheKeyringWillNotGiveSaysSoOnItsSheetAndInTheSettings) {
    ScopedEnvironment environment(cleanAIEnvironment());
    auto keyring = std::make_shared<WithheldKeyring>();
    auto with = services();
    with.secrets = keyring;
    makeModel(std::move(with));
    vault.write("Plan.md", "# Plan\n");
    GtkWindow* window = welmora::launchMainWindow(app, *model, {vault.path().string()}, [] {});
    GtkWindow* sheet = nullptr;
    ASSERT_TRUE(iterateUntil([&] {
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            auto* w = GTK_WINDOW(l->data);
            if (gtk_window_get_transient_for(w) == window && gtk_widget_get_mapped(GTK_WIDGET(w)) &&
                std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "") == "API Key")
                sheet = w;
        }
        return sheet != nullptr;
    }));
    const welmora::AgentKey& key = model->server().agentKey();
    EXPECT_TRUE(key.storedKeyUnreadable());
    EXPECT_TRUE(showsLabel(GTK_WIDGET(sheet), key.token()));
    EXPECT_TRUE(showsLabel(GTK_WIDGET(sheet),
                           "Agents authenticate with this key as a bearer token. The keyring did not give Welmora the key your "
                           "agents were set up with (the keyring is locked), so this key works only until Welmora quits, and "
                           "the key saved in your keyring is left as it is. Unlock the keyring and restart Welmora to use the "
                           "saved key again, or copy this one for your agents now."));
    EXPECT_EQ(model->status(), "Agents' key not read from the keyring (the keyring is locked): a key that lasts until "
                               "Welmora quits is in use, and the saved one is left as it is");
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
        iterateUntil([&] { return gtk_widget_get_width(GTK_WIDGET(sheet)) > 0 && gtk_widget_get_width(GTK_WIDGET(window)) > 0; });
        welmora::testing::drainEvents();
        welmora::testing::saveScreenshot(GTK_WIDGET(sheet), std::filesystem::path(keep) / "key-sheet-unread.png");
        welmora::testing::saveScreenshot(GTK_WIDGET(window), std::filesystem::path(keep) / "key-unread-window.png");
    }

    parent = window;
    openSettings();
    GtkWidget* keyGroup = group(settings, "API key");
    const std::string lasting = "This key lasts until Welmora quits: the keyring did not give the saved key, which is left as it is.";
    EXPECT_TRUE(showsLabel(keyGroup, lasting));
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
        iterateUntil([&] { return gtk_widget_get_width(settings) > 0; });
        welmora::testing::drainEvents();
        welmora::testing::saveScreenshot(settings, std::filesystem::path(keep) / "key-unread-settings.png");
    }
    EXPECT_TRUE(keyring->saved().empty()) << ::testing::PrintToString(keyring->saved());

    // A rotation is the user's: it stores its key, and the row no longer speaks of the old one.
    ASSERT_TRUE(press(button(settings, "Rotate key\u2026")));
    ASSERT_TRUE(iterateUntil([&] { return !keyring->saved().empty() && !model->isKeyringBusy(); }));
    EXPECT_FALSE(model->server().agentKey().isEphemeral());
    EXPECT_FALSE(showsLabel(keyGroup, lasting));
}

TEST_F(SettingsTest, TheAISectionFollowsTheProviderAndTheEnvironment) {
    GtkWidget* providerRow = nullptr;
    GtkWidget* modelField = nullptr;
    GtkWidget* keyField = nullptr;
    GtkWidget* save = nullptr;
    auto open = [&] {
        start();
        openSettings();
        providerRow = row(settings, "Provider");
        modelField = below(row(settings, "Model"), GTK_TYPE_ENTRY);
        keyField = below(row(settings, "API key"), GTK_TYPE_PASSWORD_ENTRY);
        save = button(row(settings, "API key"), "Save");
    };
    auto choose = [&](LLMProviderKind kind) {
        adw_combo_row_set_selected(ADW_COMBO_ROW(providerRow), static_cast<guint>(kind));
    };
    auto placeholder = [](GtkWidget* entry) {
        char* value = nullptr;
        g_object_get(entry, "placeholder-text", &value, nullptr);
        std::string out = value ? value : "";
        g_free(value);
        return out;
    };

    {
        // First use: Anthropic, its default model shown and stored, an empty key field.
        ScopedEnvironment environment(cleanAIEnvironment());
        open();
        EXPECT_EQ(selectedItem(providerRow), "Anthropic (Claude)");
        EXPECT_EQ(text(modelField), "claude-sonnet-4-6");
        EXPECT_EQ(preferences().string("welmora.llm.model.anthropic"), "claude-sonnet-4-6");
        EXPECT_FALSE(shown(row(settings, "Base URL")));
        EXPECT_EQ(text(keyField), "");
        EXPECT_EQ(placeholder(keyField), "API key");
        EXPECT_FALSE(gtk_widget_get_sensitive(save));
        EXPECT_FALSE(showsLabel(settings, "Saved in keyring"));
        bool footer = false;
        for (const auto& label : shownLabels(settings)) footer |= label.find("Stored in your keyring; never committed.") != std::string::npos;
        EXPECT_TRUE(footer);
        EXPECT_FALSE(preferences().contains("welmora.llm.provider"));

        // Blank keys: spaces keep Save disabled; line breaks enable it, but store nothing.
        struct Blank {
            const char* typed;
            bool enabled;
        };
        for (const Blank& b : {Blank{"   ", false}, Blank{" \t ", false}, Blank{"\n\n", true}}) {
            gtk_editable_set_text(GTK_EDITABLE(keyField), b.typed);
            EXPECT_EQ(gtk_widget_get_sensitive(save), b.enabled) << b.typed;
            if (b.enabled) press(save);
            EXPECT_EQ(text(keyField), b.typed);
            EXPECT_FALSE(model->llmConfig().hasStoredKey(LLMProviderKind::anthropic));
        }

        // A half-typed key goes when the user leaves General and comes back.
        gtk_editable_set_text(GTK_EDITABLE(keyField), "sk-half");
        showPage("About");
        showPage("General");
        EXPECT_EQ(text(keyField), "");

        // Clearing the model field stores the empty text; the default is back at the next look.
        gtk_editable_set_text(GTK_EDITABLE(modelField), "");
        EXPECT_EQ(preferences().string("welmora.llm.model.anthropic"), "");
        showPage("About");
        showPage("General");
        EXPECT_EQ(text(modelField), "claude-sonnet-4-6");
        EXPECT_EQ(preferences().string("welmora.llm.model.anthropic"), "claude-sonnet-4-6");

        // OpenAI-compatible: the Base URL row, the optional-key placeholder, the stored choice;
        // a half-typed key goes with the provider change. Typed addresses are stored.
        gtk_editable_set_text(GTK_EDITABLE(keyField), "sk-half");
        choose(LLMProviderKind::openAICompatible);
        EXPECT_EQ(preferences().string("welmora.llm.provider"), "openAICompatible");
        EXPECT_TRUE(shown(row(settings, "Base URL")));
        EXPECT_EQ(placeholder(keyField), "(optional for local servers)");
        EXPECT_EQ(text(keyField), "");
        GtkWidget* base = below(row(settings, "Base URL"), GTK_TYPE_ENTRY);
        gtk_editable_set_text(GTK_EDITABLE(base), "http://127.0.0.1:8080/v1");
        EXPECT_EQ(preferences().string("welmora.llm.customBaseURL"), "http://127.0.0.1:8080/v1");
        // A new window starts on the stored provider.
        closeSettings();
        openSettings();
        EXPECT_EQ(selectedItem(row(settings, "Provider")), "OpenAI-compatible (custom)");
    }

    // An environment key: the Status row names the kind's first variable, and no key row shows.
    struct EnvironmentKey {
        const char* variable;
        LLMProviderKind kind;
        const char* status;
    };
    for (const EnvironmentKey& c : {EnvironmentKey{"OPENAI_API_KEY", LLMProviderKind::openAICompatible, "Using OPENAI_API_KEY"},
                                    EnvironmentKey{"OPENAI_API_KEY", LLMProviderKind::openai, "Using OPENAI_API_KEY"},
                                    EnvironmentKey{"GOOGLE_API_KEY", LLMProviderKind::gemini, "Using GEMINI_API_KEY"}}) {
        ScopedEnvironment environment(cleanAIEnvironment({{c.variable, "env-secret"}}));
        open();
        choose(c.kind);
        EXPECT_TRUE(showsLabel(row(group(settings, "AI enhancement"), "Status"), c.status)) << c.variable;
        EXPECT_TRUE(shown(row(group(settings, "AI enhancement"), "Status")));
        EXPECT_TRUE(showsLabel(settings, "An environment variable is set and takes precedence over a saved key."));
        EXPECT_FALSE(shown(row(settings, "API key")));
        EXPECT_FALSE(showsLabel(settings, "env-secret"));
        choose(LLMProviderKind::anthropic);
        EXPECT_FALSE(shown(row(group(settings, "AI enhancement"), "Status")));
        EXPECT_TRUE(shown(row(settings, "API key")));
        EXPECT_FALSE(showsLabel(settings, "An environment variable is set and takes precedence over a saved key."));
    }

    {
        // Overrides from the environment show, but never become settings; a typed model still does.
        preferences().remove("welmora.llm.model.openAICompatible");
        preferences().remove("welmora.llm.customBaseURL");
        preferences().remove("welmora.llm.model.gemini");
        ScopedEnvironment environment(cleanAIEnvironment({{"WELMORA_ENHANCE_MODEL", "env-model"},
                                                          {"WELMORA_LLM_BASE_URL", "http://127.0.0.1:9999/v1"},
                                                          {"WELMORA_LLM_PROVIDER", "openAICompatible"}}));
        open();
        EXPECT_EQ(selectedItem(providerRow), "OpenAI-compatible (custom)");
        EXPECT_EQ(text(modelField), "env-model");
        EXPECT_EQ(text(below(row(settings, "Base URL"), GTK_TYPE_ENTRY)), "http://127.0.0.1:9999/v1");
        choose(LLMProviderKind::gemini);
        EXPECT_EQ(text(modelField), "env-model");
        showPage("About");
        showPage("General");
        for (const char* kind : {"openAICompatible", "gemini"}) {
            EXPECT_FALSE(preferences().contains(std::string("welmora.llm.model.") + kind)) << kind;
        }
        EXPECT_FALSE(preferences().contains("welmora.llm.customBaseURL"));
        gtk_editable_set_text(GTK_EDITABLE(modelField), "typed-model");
        EXPECT_EQ(preferences().string("welmora.llm.model.gemini"), "typed-model");
        showPage("About");
        showPage("General");
        EXPECT_EQ(text(modelField), "env-model");
    }
}

// The AI section reads the model's environment: what the process environment holds is not
// looked at, and an override of the model's is shown but never stored.
TEST_F(SettingsTest, TheAISectionReadsTheModelsEnvironmentAndNotTheProcesss) {
    ScopedEnvironment process(cleanAIEnvironment({{"WELMORA_ENHANCE_MODEL", "process-model"},
                                                  {"WELMORA_LLM_PROVIDER", "openai"},
                                                  {"ANTHROPIC_API_KEY", "process-key"},
                                                  {"GEMINI_API_KEY", "process-key"}}));
    struct Case {
        const char* name;
        std::map<std::string, std::string, std::less<>> environment;  // the model's
        const char* provider;
        const char* model;
        std::optional<std::string> kept;  // the provider's model preference afterwards
        bool keyFromEnvironment;
    };
    const Case cases[] = {
        {"nothing in the model's environment", {}, "Anthropic (Claude)", "claude-sonnet-4-6", "claude-sonnet-4-6", false},
        {"the model's override and key",
         {{"WELMORA_ENHANCE_MODEL", "injected-model"}, {"WELMORA_LLM_PROVIDER", "gemini"}, {"GEMINI_API_KEY", "g"}},
         "Google Gemini", "injected-model", std::nullopt, true},
        {"an empty override is none", {{"WELMORA_ENHANCE_MODEL", ""}, {"WELMORA_LLM_PROVIDER", "gemini"}},
         "Google Gemini", "gemini-2.0-flash", "gemini-2.0-flash", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* kind : {"anthropic", "gemini"}) preferences().remove(std::string("welmora.llm.model.") + kind);
        start(nullptr, welmora::fixedEnvironment(c.environment));
        openSettings();
        GtkWidget* ai = group(settings, "AI enhancement");
        EXPECT_EQ(selectedItem(row(ai, "Provider")), c.provider);
        EXPECT_EQ(text(below(row(ai, "Model"), GTK_TYPE_ENTRY)), c.model);
        const std::string kind = c.provider == std::string("Google Gemini") ? "gemini" : "anthropic";
        EXPECT_EQ(preferences().string("welmora.llm.model." + kind), c.kept);
        EXPECT_EQ(shown(row(ai, "Status")), c.keyFromEnvironment);
        EXPECT_EQ(shown(row(ai, "API key")), !c.keyFromEnvironment);
        // Coming back to General settles the same way.
        showPage("About");
        showPage("General");
        EXPECT_EQ(text(below(row(ai, "Model"), GTK_TYPE_ENTRY)), c.model);
        EXPECT_EQ(preferences().string("welmora.llm.model." + kind), c.kept);
    }
}

// A keyring daemon of this test's own on the session bus, with its keyrings in a temporary home,
// unlocked; stopped when the object goes.
class PrivateKeyring {
public:
    PrivateKeyring() {
        const fs::path root = home_.path();
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_TRUE(bus) << "no session bus";
        std::vector<std::string> env = {"HOME=" + root.string(), "XDG_DATA_HOME=" + (root / "data").string(),
                                        "XDG_CONFIG_HOME=" + (root / "config").string(),
                                        "XDG_RUNTIME_DIR=" + (root / "run").string(), "PATH=/usr/bin:/bin",
                                        std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus ? bus : "")};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
        GError* error = nullptr;
        gint input = -1;
        const bool started = g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), envp.data(),
                                                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                                  G_SPAWN_STDOUT_TO_DEV_NULL),
                                                      nullptr, nullptr, &pid_, &input, nullptr, nullptr, &error);
        EXPECT_TRUE(started) << (error ? error->message : "");
        if (!started) return;
        EXPECT_EQ(::write(input, "pw", 2), 2);
        ::close(input);
        // Ready once it owns the Secret Service name.
        bool appeared = false;
        const guint watch = g_bus_watch_name(
            G_BUS_TYPE_SESSION, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; },
            nullptr, &appeared, nullptr);
        EXPECT_TRUE(iterateUntil([&] { return appeared; })) << "the keyring daemon did not start";
        g_bus_unwatch_name(watch);
    }
    ~PrivateKeyring() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            g_spawn_close_pid(pid_);
        }
    }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

private:
    TempDir home_;
    GPid pid_ = 0;
};

TEST_F(SettingsTest, AKeyIsMarkedSavedOnlyWhenTheKeyringTookIt) {
    ScopedEnvironment environment(cleanAIEnvironment());
    PrivateKeyring keyring;
    auto keyringStore = std::make_shared<welmora::SecretServiceStore>();

    // The real keyring: the key is stored trimmed, the field empties and the saved mark shows
    // once the keyring took it (in the background); a new window sees the stored key; Clear
    // removes the item and the mark.
    start(keyringStore);
    openSettings();
    GtkWidget* keyField = below(row(settings, "API key"), GTK_TYPE_PASSWORD_ENTRY);
    gtk_editable_set_text(GTK_EDITABLE(keyField), "  sk-ant-trimmed \t");
    ASSERT_TRUE(press(button(row(settings, "API key"), "Save")));
    ASSERT_TRUE(iterateUntil([&] { return showsLabel(settings, "Saved in keyring") && text(keyField).empty(); }));
    EXPECT_EQ(keyringStore->load("anthropic-api-key"), "sk-ant-trimmed");
    closeSettings();
    openSettings();
    EXPECT_TRUE(showsLabel(settings, "Saved in keyring"));
    ASSERT_TRUE(press(button(settings, "Clear")));
    ASSERT_TRUE(iterateUntil([&] { return !showsLabel(settings, "Saved in keyring"); }));
    EXPECT_FALSE(keyringStore->load("anthropic-api-key").has_value());

    // No keyring: the store fails, so the typed key stays in the field, nothing claims it was
    // saved, and the window says that it is not.
    start(std::make_shared<NoKeyring>());
    openSettings();
    keyField = below(row(settings, "API key"), GTK_TYPE_PASSWORD_ENTRY);
    gtk_editable_set_text(GTK_EDITABLE(keyField), "sk-ant-unsaved");
    ASSERT_TRUE(press(button(row(settings, "API key"), "Save")));
    EXPECT_TRUE(iterateUntil([&] { return showsLabel(settings, "The keyring did not save the key."); }));
    EXPECT_EQ(text(keyField), "sk-ant-unsaved");
    EXPECT_FALSE(showsLabel(settings, "Saved in keyring"));
    EXPECT_TRUE(gtk_widget_is_sensitive(button(row(settings, "API key"), "Save"))) << "Save can be tried again";
}

TEST_F(SettingsTest, AboutNamesTheVersionAndOffersSupportOnlyWhenAnAddressIsConfigured) {
    // This build configures no support address, and none is made up.
    EXPECT_EQ(welmora::AppInfo::supportAddress(), "");
    EXPECT_EQ(welmora::AppInfo::appName(), "Welmora");
    EXPECT_NE(welmora::AppInfo::version(), "\u2014");
    struct Mail {
        const char* address;
        std::optional<std::string> uri;
    };
    for (const Mail& m : {Mail{"", std::nullopt}, Mail{"not an address", std::nullopt},
                          Mail{"help@welmora.test", "mailto:help@welmora.test?subject=Welmora%20" +
                                                        welmora::AppInfo::version() + "%20%E2%80%94%20Support"}}) {
        EXPECT_EQ(welmora::AppInfo::supportMailURI(m.address), m.uri) << m.address;
    }

    start();
    std::vector<std::string> opened;
    struct Case {
        std::string address;
        bool supportShown;
    };
    for (const Case& c : {Case{welmora::AppInfo::supportAddress(), false}, Case{"help@welmora.test", true}}) {
        openSettings({c.address, [&](const std::string& uri) { opened.push_back(uri); }});
        showPage("About");
        ASSERT_TRUE(iterateUntil([&] { return showsLabel(settings, "Welmora"); }));
        EXPECT_TRUE(showsLabel(settings, "Version " + welmora::AppInfo::version()));
        EXPECT_TRUE(showsLabel(settings, "A native Markdown vault reader & publisher."));
        EXPECT_EQ(showsLabel(settings, "Support:"), c.supportShown) << c.address;
        if (c.supportShown) {
            ASSERT_TRUE(press(button(settings, c.address)));
            EXPECT_EQ(opened, std::vector<std::string>{*welmora::AppInfo::supportMailURI(c.address)});
        }
        closeSettings();
    }
}

}  // namespace
