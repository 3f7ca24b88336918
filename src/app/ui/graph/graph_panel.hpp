#pragma once
// What the inspector's graph tab and the full-size graph sheet share: the graph's identity key,
// what picking a node does, the scope picker, the "Show tags" switch, and the slot that holds the
// graph page and replaces it whenever the key changes.
#include "app/model/editing_session.hpp"
#include "app/model/navigation_store.hpp"
#include "app/model/vault_session.hpp"
#include "app/ui/view_binding.hpp"
#include "app/ui/web/graph_view.hpp"

#include <webkit/webkit.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>


namespace welmora {

// "vaultScope#showTags#selected path#note count": true#true#Ideas/Graph.md#42. A new scope, tag
// setting, selection or number of notes is a new graph page with a fresh layout.
std::string graphIdentityKey(bool vaultScope, bool showTags, const std::optional<Note>& selected, std::size_t noteCount);
std::string graphIdentityKey(const VaultSession& session, const EditingSession& editing, bool vaultScope, bool showTags);

// A picked node: an id starting with "tag:" shows that tag's notes (the rest of the id, which
// may be empty), any other id selects the note at that path.
void selectGraphNode(NavigationStore& navigation, EditingSession& editing, const std::string& id);

// The two linked toggle buttons "This note" and "Whole vault"; `changed` gets the new scope
// (true for the whole vault) each time the user switches.
class ScopePicker {
public:
    ScopePicker(bool vaultScope, std::function<void(bool vaultScope)> changed);
    ScopePicker(const ScopePicker&) = delete;
    ScopePicker& operator=(const ScopePicker&) = delete;
    GtkWidget* widget() const { return box_; }
    GtkWidget* thisNoteButton() const { return thisNote_; }
    GtkWidget* wholeVaultButton() const { return wholeVault_; }

private:
    void toggled(GtkToggleButton* button);

    GtkWidget* box_;
    GtkWidget* thisNote_;
    GtkWidget* wholeVault_;
    std::function<void(bool)> changed_;
    ViewSignals signals_;
};

// A "Show tags" label beside a switch; `changed` gets the new state each time it flips. With
// `spread` the label takes the free width, so the switch sits at the far end.
class TagsSwitch {
public:
    TagsSwitch(bool showTags, bool spread, std::function<void(bool showTags)> changed);
    TagsSwitch(const TagsSwitch&) = delete;
    TagsSwitch& operator=(const TagsSwitch&) = delete;
    GtkWidget* widget() const { return box_; }
    GtkWidget* switchWidget() const { return switch_; }

private:
    void flipped(GObject* widget, GParamSpec*);

    GtkWidget* box_;
    GtkWidget* switch_;
    std::function<void(bool)> changed_;
    ViewSignals signals_;
};

// The place of the graph page. A key other than the one shown makes a new page (and web view);
// the same key hands the view the payload, which reloads only when it changed. Until a new web
// view has drawn its first page, a spinner on the view's background covers it, so the place is
// never an empty white area while the web engine starts.
class GraphSlot {
public:
    GraphSlot();
    ~GraphSlot();
    GraphSlot(const GraphSlot&) = delete;
    GraphSlot& operator=(const GraphSlot&) = delete;
    GtkWidget* widget() const { return box_; }

    void show(const std::string& key, std::string json, std::function<void(const std::string& id)> onSelectNode);
    // Drops the page (a placeholder shows instead).
    void clear();
    // The page shown; null when there is none.
    GraphView* view() const { return view_.get(); }
    const std::string& key() const { return key_; }
    // The spinner still covers a page that has not drawn yet.
    bool waitingForPage() const;
    GtkWidget* waitingWidget() const { return waiting_; }

private:
    void loadChanged(WebKitWebView* view, WebKitLoadEvent event);
    void pageDrawn();

    GtkWidget* box_;
    GtkWidget* overlay_;
    GtkWidget* waiting_;
    GtkWidget* spinner_;
    std::unique_ptr<GraphView> view_;
    std::string key_;
    // The page's "load-changed" handler, dropped with the page.
    ViewSignals pageSignals_;
    // Ties a pending "drawn" call, which comes after a frame, to the page it was made for.
    std::shared_ptr<GraphSlot*> page_;
};

}  // namespace welmora
