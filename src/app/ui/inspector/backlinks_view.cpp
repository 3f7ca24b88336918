#include "app/ui/inspector/backlinks_view.hpp"

#include "app/ui/inspector/inspector_widgets.hpp"
#include "app/ui/view_binding.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace welmora {

std::string showAllLabel(std::size_t total) { return "Show all (" + std::to_string(total) + ")"; }

std::string sharedTagsText(std::size_t shared) {
    return std::to_string(shared) + " shared tag" + (shared == 1 ? "" : "s");
}

std::string unlinkedMentionsText(std::size_t count) {
    return std::to_string(count) + " unlinked mention" + (count == 1 ? "" : "s");
}

namespace {

using namespace inspector;

// A section's rows: those it shows (all of them once expanded), and how many it has in all.
template <typename Row>
struct Rows {
    std::shared_ptr<const std::vector<Row>> shown = std::make_shared<const std::vector<Row>>();
    std::size_t total = 0;
    friend bool operator==(const Rows& a, const Rows& b) { return a.total == b.total && *a.shown == *b.shown; }
};

// What the tab shows; it is rebuilt only when this changes. Each list holds the rows it shows,
// never more: a note of many backlinks, related notes or unresolved links costs the rows shown.
struct Shown {
    bool hasNote = false;
    Rows<Backlink> backlinks;
    Rows<NavigationStore::RelatedNote> related;
    Rows<Mention> mentions;  // the filtered list once there is one
    bool filtering = false;
    bool canFilter = false;  // a provider is configured and the list is not filtered yet
    Rows<std::string> unresolved;
    bool draftable = false;  // a provider is configured
    friend bool operator==(const Shown&, const Shown&) = default;
};

// Beyond this many rows, an expanded section makes only the rows scrolled into view.
constexpr std::size_t kRowsMadeAtOnce = 64;
// How high such a section is: about fifteen rows.
constexpr int kLongSectionHeight = 480;

// A note's name over its vault-relative path.
GtkWidget* nameOverPath(const Note& note) {
    GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_hexpand(stack, TRUE);
    gtk_box_append(GTK_BOX(stack), plainLabel(note.name(), {kMedium}));
    gtk_box_append(GTK_BOX(stack), plainLabel(note.relativePath, {kCaption, kSecondary}));
    return stack;
}

class BacklinksView {
public:
    BacklinksView(AppModel& model, std::size_t cap) : model_(model), lists_(model.navigation()), cap_(cap) {
        root_ = gtk_scrolled_window_new();
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(root_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_widget_set_vexpand(root_, TRUE);
        gtk_widget_add_css_class(root_, "welmora-backlinks");
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_margin_bottom(box_, 8);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(root_), box_);

        actions_ = g_simple_action_group_new();
        addCreateAction("create-empty");
        addCreateAction("create-draft");
        gtk_widget_insert_action_group(root_, "backlinks", G_ACTION_GROUP(actions_));

        installStyle(root_);
        // The provider's configuration is not observed: it is asked again when the tab shows.
        signals_.connect(root_, "map", [this] { refresh(); });
        // The vault and its tree; what the keyring holds (whether a provider has its key).
        sessionSubscription_ = model_.session().observe([this](VaultSession::Change change) {
            if (change == VaultSession::Change::vault || change == VaultSession::Change::fileTree) refresh();
        });
        keyringSubscription_ = model_.keyring().observe([this](const std::string&) { refresh(); });
        noteSubscription_ = model_.editing().observe([this](EditingSession::Change change) {
            using Change = EditingSession::Change;
            switch (change) {
                case Change::selectedNote: refresh(true); break;
                case Change::backlinks:
                case Change::editorContent:
                case Change::editorReloadToken:
                case Change::editorNoteNames:
                case Change::editorTags: refresh(); break;
                default: break;
            }
        });
        listsSubscription_ = lists_.observe([this](NavigationStore::Change change) {
            switch (change) {
                case NavigationStore::Change::unlinkedMentions:
                case NavigationStore::Change::filteredMentions:
                case NavigationStore::Change::filteringMentions:
                case NavigationStore::Change::relatedByTag: refresh(); break;
                default: break;
            }
        });
        refreshNow();
    }
    ~BacklinksView() { g_object_unref(actions_); }
    BacklinksView(const BacklinksView&) = delete;
    BacklinksView& operator=(const BacklinksView&) = delete;

    GtkWidget* root() const { return root_; }

private:
    void addCreateAction(const char* name) {
        GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE_STRING);
        signals_.connect<&BacklinksView::createNote>(action, "activate", this);
        g_action_map_add_action(G_ACTION_MAP(actions_), G_ACTION(action));
        g_object_unref(action);
    }

    // "create-empty" or "create-draft" of an unresolved link's target.
    void createNote(GSimpleAction* action, GVariant* target) {
        const bool draft = std::string_view(g_action_get_name(G_ACTION(action))) == "create-draft";
        model_.notes().createUnresolved(g_variant_get_string(target, nullptr), draft);
    }

    void setDraftEnabled(bool enabled) {
        GAction* draft = g_action_map_lookup_action(G_ACTION_MAP(actions_), "create-draft");
        g_simple_action_set_enabled(G_SIMPLE_ACTION(draft), enabled);
    }

    // The rows of the section `key` names: the first `cap_` of `all`, or all of them once the
    // section is expanded.
    template <typename Row>
    Rows<Row> rowsOf(const std::vector<Row>& all, std::size_t total, const std::string& key) const {
        Rows<Row> rows;
        rows.total = total;
        const std::size_t count = std::min(all.size(), expanded_.count(key) ? all.size() : cap_);
        rows.shown = std::make_shared<const std::vector<Row>>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
        return rows;
    }

    Shown current() {
        Shown shown;
        shown.hasNote = model_.selectedNote().has_value();
        const std::vector<Backlink>& backlinks = model_.editing().backlinks();
        shown.backlinks = rowsOf(backlinks, backlinks.size(), "bl");
        // The related notes are worked out in the background, the first few of them until the
        // section is expanded; then the whole list is asked for, and follows.
        if (expanded_.count("rel") && lists_.relatedByTag().size() < lists_.relatedByTagCount()) lists_.showAllRelated();
        shown.related = rowsOf(lists_.relatedByTag(), lists_.relatedByTagCount(), "rel");
        const std::vector<Mention>& mentions = lists_.filteredMentions() ? *lists_.filteredMentions() : lists_.unlinkedMentions();
        shown.mentions = rowsOf(mentions, mentions.size(), "men");
        shown.filtering = lists_.filteringMentions();
        const std::vector<std::string>& unresolved = lists_.unresolvedLinks();
        shown.unresolved = rowsOf(unresolved, unresolved.size(), "unr");
        const bool configured = model_.isLLMConfigured();
        shown.canFilter = configured && !lists_.filteredMentions();
        shown.draftable = configured;
        return shown;
    }

    // What the tab shows changes in bursts (opening a note changes its backlinks, its links, its
    // related notes and its mentions, one after another): the tab is made again once, when the
    // window has drawn what the burst changed elsewhere. Another note chosen is the exception:
    // the tab is made again before the window next draws (a busy window draws many frames
    // before it is idle), so the new note's name never stands over the previous note's lists,
    // which may list the new note itself.
    void refresh(bool beforeDrawing = false) {
        if (refreshIdle_.pending() && (refreshBeforeDrawing_ || !beforeDrawing)) return;
        refreshBeforeDrawing_ = beforeDrawing;
        refreshIdle_.idle(beforeDrawing ? G_PRIORITY_HIGH_IDLE : G_PRIORITY_DEFAULT_IDLE, [this] { refreshNow(); });
    }

    void refreshNow() {
        refreshIdle_.cancel();
        refreshBeforeDrawing_ = false;
        Shown next = current();
        setDraftEnabled(next.draftable);
        if (shown_ && *shown_ == next) return;
        shown_ = std::move(next);
        rebuild();
    }

    // The section's "Show all" row, when it has more rows than it shows.
    void appendMoreButton(GtkWidget* list, std::size_t total, const std::string& key) {
        if (total <= cap_ || expanded_.count(key)) return;
        GtkWidget* more = textButton(showAllLabel(total), [this, key] {
            expanded_.insert(key);
            refresh();
        });
        gtk_widget_add_css_class(more, "flat");
        gtk_widget_add_css_class(more, kCaption);
        gtk_widget_add_css_class(more, "accent");
        gtk_widget_add_css_class(more, "welmora-show-all");
        gtk_widget_set_halign(more, GTK_ALIGN_START);
        appendRow(list, more);
    }

    // A section's rows: in its list of rows, or, when it shows many, in a list that makes only the
    // rows scrolled into view; then its "Show all" row when it has more than it shows.
    template <typename Row>
    void appendRows(const Rows<Row>& rows, const std::string& key, GtkWidget* (BacklinksView::*make)(const Row&),
                    std::string (*name)(const Row&)) {
        if (rows.shown->size() > kRowsMadeAtOnce) {
            std::shared_ptr<const std::vector<Row>> shown = rows.shown;
            gtk_box_append(GTK_BOX(box_), longSectionList(shown->size(), kLongSectionHeight,
                                                          [this, shown, make](std::size_t i) { return (this->*make)((*shown)[i]); }));
            return;
        }
        GtkWidget* list = sectionList();
        gtk_box_append(GTK_BOX(box_), list);
        for (const Row& row : *rows.shown) appendRow(list, (this->*make)(row), name(row));
        appendMoreButton(list, rows.total, key);
    }

    GtkWidget* backlinkRow(const Backlink& link) {
        const Note source = link.source;
        return rowButton(nameOverPath(source), source.name(), [this, source] { model_.editing().select(source); });
    }
    static std::string backlinkName(const Backlink&) { return {}; }

    GtkWidget* relatedRow(const NavigationStore::RelatedNote& related) {
        GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_box_append(GTK_BOX(content), nameOverPath(related.note));
        GtkWidget* count = plainLabel(std::to_string(related.shared), {kCaption, "numeric", kTertiary});
        gtk_widget_set_tooltip_text(count, sharedTagsText(related.shared).c_str());
        gtk_box_append(GTK_BOX(content), count);
        const Note note = related.note;
        return rowButton(content, note.name() + ", " + sharedTagsText(related.shared), [this, note] { model_.editing().select(note); });
    }
    static std::string relatedName(const NavigationStore::RelatedNote&) { return {}; }

    GtkWidget* mentionRow(const Mention& mention) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_widget_add_css_class(row, "welmora-row");
        GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_widget_set_hexpand(text, TRUE);
        gtk_box_append(GTK_BOX(text), plainLabel(mention.name, {kMedium}));
        gtk_box_append(GTK_BOX(text), plainLabel(unlinkedMentionsText(mention.count), {kCaption, kSecondary}));
        gtk_box_append(GTK_BOX(row), text);
        GtkWidget* link = textButton("Link", [this, mention] { model_.linkMention(mention); });
        gtk_widget_add_css_class(link, "welmora-small");
        gtk_widget_set_valign(link, GTK_ALIGN_CENTER);
        gtk_widget_set_tooltip_text(link, ("Wrap occurrences of \u201C" + mention.name + "\u201D in [[ ]]").c_str());
        gtk_box_append(GTK_BOX(row), link);
        return row;
    }
    static std::string mentionName(const Mention& mention) { return mention.name + ", " + unlinkedMentionsText(mention.count); }

    static std::string unresolvedName(const std::string& target) { return target; }

    void rebuild() {
        clearBox(box_);
        const Shown& s = *shown_;

        gtk_box_append(GTK_BOX(box_), sectionHeader("Backlinks (" + std::to_string(s.backlinks.total) + ")"));
        if (s.backlinks.total == 0) {
            GtkWidget* list = sectionList();
            gtk_box_append(GTK_BOX(box_), list);
            appendRow(list, placeholder(s.hasNote ? "No backlinks" : "No note selected"));
        } else {
            appendRows(s.backlinks, "bl", &BacklinksView::backlinkRow, &BacklinksView::backlinkName);
        }

        if (s.related.total > 0) {
            gtk_box_append(GTK_BOX(box_), sectionHeader("Related by tag"));
            appendRows(s.related, "rel", &BacklinksView::relatedRow, &BacklinksView::relatedName);
        }

        if (s.mentions.total > 0) {
            GtkWidget* trailing = nullptr;
            if (s.filtering) {
                trailing = gtk_spinner_new();
                gtk_spinner_start(GTK_SPINNER(trailing));
                gtk_widget_set_size_request(trailing, 12, 12);
            } else if (s.canFilter) {
                trailing = textButton("Filter with AI", [this] { lists_.filterMentionsWithAI(); });
                gtk_widget_add_css_class(trailing, "flat");
                gtk_widget_add_css_class(trailing, kCaption);
                gtk_widget_add_css_class(trailing, "accent");
                gtk_widget_set_tooltip_text(trailing, "Keep only genuine references (drop incidental word matches)");
            }
            gtk_box_append(GTK_BOX(box_), sectionHeader("Unlinked mentions", trailing));
            appendRows(s.mentions, "men", &BacklinksView::mentionRow, &BacklinksView::mentionName);
        }

        if (s.unresolved.total > 0) {
            gtk_box_append(GTK_BOX(box_), sectionHeader("Unresolved links"));
            appendRows(s.unresolved, "unr", &BacklinksView::unresolvedRow, &BacklinksView::unresolvedName);
        }
    }

    GtkWidget* unresolvedRow(const std::string& target) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_widget_add_css_class(row, "welmora-row");
        GtkWidget* label = plainLabel(target, {kMedium});
        gtk_widget_set_hexpand(label, TRUE);
        gtk_box_append(GTK_BOX(row), label);

        GMenu* menu = g_menu_new();
        GMenuItem* empty = g_menu_item_new("Empty note", nullptr);
        g_menu_item_set_action_and_target_value(empty, "backlinks.create-empty", g_variant_new_string(target.c_str()));
        g_menu_append_item(menu, empty);
        g_object_unref(empty);
        GMenuItem* draft = g_menu_item_new("Draft with AI\u2026", nullptr);
        g_menu_item_set_action_and_target_value(draft, "backlinks.create-draft", g_variant_new_string(target.c_str()));
        g_menu_append_item(menu, draft);
        g_object_unref(draft);

        GtkWidget* create = gtk_menu_button_new();
        gtk_menu_button_set_label(GTK_MENU_BUTTON(create), "Create");
        gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(create), G_MENU_MODEL(menu));
        g_object_unref(menu);
        gtk_widget_add_css_class(create, "welmora-small");
        gtk_widget_set_valign(create, GTK_ALIGN_CENTER);
        gtk_widget_set_hexpand(create, FALSE);
        gtk_widget_set_tooltip_text(create, ("Create a note \u201C" + target + "\u201D so this link resolves").c_str());
        // Asked each time the menu opens; the model answers from what the keyring last said. The
        // menu goes with its row, which the view outlives (rows come and go as they scroll).
        g_signal_connect_swapped(gtk_menu_button_get_popover(GTK_MENU_BUTTON(create)), "show", G_CALLBACK(+[](BacklinksView* view) {
                                     view->setDraftEnabled(view->model_.isLLMConfigured());
                                 }),
                                 this);
        gtk_box_append(GTK_BOX(row), create);
        return row;
    }

    AppModel& model_;
    NavigationStore& lists_;
    std::size_t cap_;
    std::set<std::string> expanded_;
    std::optional<Shown> shown_;
    GtkWidget* root_ = nullptr;
    GtkWidget* box_ = nullptr;
    GSimpleActionGroup* actions_ = nullptr;
    ViewSignals signals_;
    ViewSource refreshIdle_;
    bool refreshBeforeDrawing_ = false;  // the waiting refresh comes before the next frame
    Subscription sessionSubscription_;
    Subscription keyringSubscription_;
    Subscription listsSubscription_;
    Subscription noteSubscription_;
};

}  // namespace

GtkWidget* makeBacklinksView(AppModel& model, std::size_t cap) {
    return attachView(std::make_unique<BacklinksView>(model, cap))->root();
}

}  // namespace welmora
