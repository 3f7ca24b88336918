#include "app/ui/settings/settings_pages.hpp"
#include "app/ui/settings/settings_rows.hpp"
#include "app/ui/view_binding.hpp"
#include "kit/ai/llm_config.hpp"
#include "kit/support/error.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

namespace {

using namespace settings_rows;

// An OpenAI-compatible server on this machine, as local model servers listen by default.
constexpr const char* kBaseURLPlaceholder = "http://localhost:11434/v1";

// Writes one AI setting; a preferences file that cannot be written leaves the setting as it was
// (the window shows no messages).
template <typename Write>
void store(Write write) {
    try {
        write();
    } catch (const Error& e) {
        g_warning("Could not store a setting: %s", e.what());
    }
}

std::string textOf(GtkWidget* editable) { return gtk_editable_get_text(GTK_EDITABLE(editable)); }

// Whether Save is offered for a typed key. Line breaks count as text here; only spaces and tabs
// are blank (what is stored is storableKey's, which drops line breaks too).
bool offersSave(std::string_view typed) { return typed.find_first_not_of(" \t") != std::string_view::npos; }

class AISettings final : public AISettingsGroup {
public:
    explicit AISettings(AppModel& model)
        : model_(model), config_(model.llmConfig()), provider_(config_.selectedProvider()) {
        build();
        subscription_ = model_.keyring().observe([this](const std::string&) {
            // The keyring answered: the saved mark shows what it holds (a typed key stays).
            keySaved_ = config_.hasStoredKey(provider_);
            refresh();
        });
        reload();
    }

    GtkWidget* root() const override { return root_; }

    // The model field takes the kind's model as resolved (kept as its preference unless it is
    // the environment's override). The base address is shown as resolved: the stored value or
    // the override, so nothing is written back. A half-typed key is dropped.
    void reload() override {
        syncing_ = true;
        std::string model = config_.model(provider_);
        store([&] { model = config_.settleModel(provider_); });
        setText(modelField_, model);
        setText(base_, config_.customBaseURL());
        keySaved_ = config_.hasStoredKey(provider_);
        // What the keyring holds is asked again; its answer comes back as a change of the model.
        model_.refreshLLMKey(provider_);
        setText(keyEntry_, "");
        syncing_ = false;
        refresh();
    }

private:
    void build() {
        root_ = group("AI enhancement");
        std::vector<std::string> kinds;
        for (auto kind : allLLMProviderKinds) kinds.emplace_back(displayName(kind));
        providerRow_ = comboRow("Provider", kinds);
        signals_.connect<&AISettings::providerChosen>(providerRow_, "notify::selected", this);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), providerRow_);

        GtkWidget* modelRow = actionRow("Model");
        modelField_ = gtk_entry_new();
        gtk_widget_set_valign(modelField_, GTK_ALIGN_CENTER);
        gtk_editable_set_width_chars(GTK_EDITABLE(modelField_), 22);
        signals_.connect(modelField_, "changed", [this] {
            if (!syncing_) store([&] { config_.setModel(textOf(modelField_), provider_); });
        });
        adw_action_row_add_suffix(ADW_ACTION_ROW(modelRow), modelField_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), modelRow);

        baseRow_ = actionRow("Base URL");
        base_ = gtk_entry_new();
        gtk_widget_set_valign(base_, GTK_ALIGN_CENTER);
        gtk_editable_set_width_chars(GTK_EDITABLE(base_), 22);
        gtk_entry_set_placeholder_text(GTK_ENTRY(base_), kBaseURLPlaceholder);
        signals_.connect(base_, "changed", [this] {
            if (!syncing_) store([&] { config_.setCustomBaseURL(textOf(base_)); });
        });
        adw_action_row_add_suffix(ADW_ACTION_ROW(baseRow_), base_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), baseRow_);

        // An environment variable supplies the key: say which, and nothing else.
        envRow_ = actionRow("Status");
        GtkWidget* envIcon = nullptr;
        GtkWidget* envBox = iconLabel("emblem-ok-symbolic", &envIcon, &envLabel_);
        gtk_widget_add_css_class(envBox, "success");
        adw_action_row_add_suffix(ADW_ACTION_ROW(envRow_), envBox);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), envRow_);

        keyRow_ = actionRow("API key");
        keyEntry_ = gtk_password_entry_new();
        gtk_widget_set_valign(keyEntry_, GTK_ALIGN_CENTER);
        gtk_editable_set_width_chars(GTK_EDITABLE(keyEntry_), 18);
        signals_.connect(keyEntry_, "changed", [this] { refresh(); });
        save_ = gtk_button_new_with_label("Save");
        gtk_widget_set_valign(save_, GTK_ALIGN_CENTER);
        signals_.connect(save_, "clicked", [this] { saveKey(); });
        adw_action_row_add_suffix(ADW_ACTION_ROW(keyRow_), keyEntry_);
        adw_action_row_add_suffix(ADW_ACTION_ROW(keyRow_), save_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), keyRow_);

        savedRow_ = actionRow("");
        GtkWidget* savedIcon = nullptr;
        GtkWidget* savedLabel = nullptr;
        GtkWidget* saved = iconLabel("emblem-ok-symbolic", &savedIcon, &savedLabel);
        gtk_label_set_text(GTK_LABEL(savedLabel), "Saved in keyring");
        gtk_widget_add_css_class(saved, "success");
        gtk_widget_add_css_class(saved, "caption");
        adw_action_row_add_prefix(ADW_ACTION_ROW(savedRow_), saved);
        GtkWidget* clear = gtk_button_new_with_label("Clear");
        gtk_widget_add_css_class(clear, "destructive-action");
        gtk_widget_set_valign(clear, GTK_ALIGN_CENTER);
        signals_.connect(clear, "clicked", [this] { clearKey(); });
        adw_action_row_add_suffix(ADW_ACTION_ROW(savedRow_), clear);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), savedRow_);

        envCaption_ = caption("An environment variable is set and takes precedence over a saved key.");
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), envCaption_);
        footer_ = caption("");
        gtk_label_set_markup(GTK_LABEL(footer_),
                             "Used for notes with <tt>enhance: ai</tt>, the “Filter mentions with AI” and “Draft with "
                             "AI” actions, and <tt>welmora lint --suggest</tt>. Stored in your keyring; never "
                             "committed.");
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), footer_);
    }

    void providerChosen(GObject* row, GParamSpec*) {
        const guint index = adw_combo_row_get_selected(ADW_COMBO_ROW(row));
        if (refreshing_ || index >= allLLMProviderKinds.size()) return;
        const LLMProviderKind kind = allLLMProviderKinds[index];
        store([&] { config_.setSelectedProvider(kind); });
        provider_ = kind;
        reload();
    }

    // Stores the typed key without surrounding blanks, in the background (the keyring may ask
    // its user first). Only a key the keyring took empties the field and shows the saved mark;
    // when the keyring refuses it, a toast says so and the typed key stays where it is.
    void saveKey() {
        const std::string typed = textOf(keyEntry_);
        const std::string key = storableKey(typed);
        if (key.empty() || keyringBusy_) return;
        keyringBusy_ = true;
        refresh();
        const LLMProviderKind kind = provider_;
        model_.storeLLMKey(kind, key, [this, alive = std::weak_ptr<int>(alive_), kind, typed](bool stored, const std::string& why) {
            if (!alive.lock()) return;
            keyringBusy_ = false;
            if (!stored) {
                // A toast's title is markup: the keyring's words are escaped.
                gchar* reason = g_markup_escape_text(why.c_str(), -1);
                toast(why.empty() ? std::string("The keyring did not save the key.")
                                  : std::string("The keyring did not save the key: ") + reason);
                g_free(reason);
            } else if (kind == provider_ && typed == textOf(keyEntry_)) {
                setText(keyEntry_, "");
            }
            keySaved_ = config_.hasStoredKey(provider_);
            refresh();
        });
    }

    // Removes the shown kind's key from the keyring, in the background; a removal the keyring
    // refuses leaves the saved mark and says so.
    void clearKey() {
        if (keyringBusy_) return;
        keyringBusy_ = true;
        refresh();
        model_.clearLLMKey(provider_, [this, alive = std::weak_ptr<int>(alive_)](bool) {
            if (!alive.lock()) return;
            keyringBusy_ = false;
            keySaved_ = config_.hasStoredKey(provider_);
            if (keySaved_) toast("The keyring did not remove the key.");
            refresh();
        });
    }

    // A toast on the settings window that stays until dismissed: a refusal must not pass unseen.
    void toast(const std::string& text) {
        GtkRoot* window = gtk_widget_get_root(root_);
        if (!window || !ADW_IS_PREFERENCES_WINDOW(window)) return;
        AdwToast* toast = adw_toast_new(text.c_str());
        adw_toast_set_timeout(toast, 0);
        adw_preferences_window_add_toast(ADW_PREFERENCES_WINDOW(window), toast);
    }

    void refresh() {
        refreshing_ = true;
        adw_combo_row_set_selected(ADW_COMBO_ROW(providerRow_), indexOf(allLLMProviderKinds, provider_));
        refreshing_ = false;
        gtk_entry_set_placeholder_text(GTK_ENTRY(modelField_), std::string(defaultModel(provider_)).c_str());
        gtk_widget_set_visible(baseRow_, usesCustomBaseURL(provider_));
        const bool fromEnvironment = config_.environmentKeySet(provider_);
        gtk_label_set_text(GTK_LABEL(envLabel_), ("Using " + std::string(primaryEnvVar(provider_))).c_str());
        gtk_widget_set_visible(envRow_, fromEnvironment);
        gtk_widget_set_visible(envCaption_, fromEnvironment);
        gtk_widget_set_visible(keyRow_, !fromEnvironment);
        gtk_widget_set_visible(savedRow_, !fromEnvironment && keySaved_);
        gtk_widget_set_visible(footer_, !fromEnvironment);
        g_object_set(keyEntry_, "placeholder-text", needsKey(provider_) ? "API key" : "(optional for local servers)",
                     nullptr);
        // While the keyring works on a Save or a Clear, neither is offered again.
        gtk_widget_set_sensitive(save_, !keyringBusy_ && offersSave(textOf(keyEntry_)));
        gtk_widget_set_sensitive(savedRow_, !keyringBusy_);
    }

    AppModel& model_;
    LLMConfig config_;
    LLMProviderKind provider_;
    ViewSignals signals_;
    Subscription subscription_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // answers of the keyring come back only while it is
    bool refreshing_ = false;   // the provider row is being set from the state: its change is not the user's
    bool syncing_ = false;      // the fields are being set by reload()
    bool keyringBusy_ = false;  // a Save or Clear waits for the keyring
    bool keySaved_ = false;

    GtkWidget* root_ = nullptr;
    GtkWidget* providerRow_ = nullptr;
    GtkWidget* modelField_ = nullptr;
    GtkWidget* baseRow_ = nullptr;
    GtkWidget* base_ = nullptr;
    GtkWidget* envRow_ = nullptr;
    GtkWidget* envLabel_ = nullptr;
    GtkWidget* envCaption_ = nullptr;
    GtkWidget* keyRow_ = nullptr;
    GtkWidget* keyEntry_ = nullptr;
    GtkWidget* save_ = nullptr;
    GtkWidget* savedRow_ = nullptr;
    GtkWidget* footer_ = nullptr;
};

}  // namespace

AISettingsGroup& AISettingsGroup::build(AppModel& model) { return *attachView(std::make_unique<AISettings>(model)); }

}  // namespace welmora
