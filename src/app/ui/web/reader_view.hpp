#pragma once
// The reader: a web view showing the selected note's rendered page.
//
//   ReaderView reader;                       // once; put reader.widget() in the window
//   reader.update({.html = model.html(), .baseFolder = note folder, .vaultFolder = vault root,
//                  .scrollSlug = model.readerScrollSlug(), .scrollToken = model.readerScrollToken(),
//                  .callbacks = {...}});     // after every change of those values
//
// The page is reloaded only when its text or its base folder changed; a new scroll token with a
// slug scrolls to that heading (after the reload, when there is one). Clicks on wikilinks and tags
// reach the callbacks. Links: http, https, mailto and ftp open in the user's default application;
// a link to a Markdown file of the vault selects that note through `onOpenNote`; a link to another
// file of the vault (one that cannot run as a program) opens in its default application; a
// fragment of the page jumps there; every other navigation (files outside the vault, other
// schemes, forms, back and forward, reload, new windows) is refused. Page messages sent while a newer page is loading are dropped.
// While the page of another note than the one drawn last loads, the view is transparent (blank)
// until that page has drawn its first frame, its load failed or its web process ended: a note's
// title never shows over another note's page. A new page of the note on show keeps it in sight.
// Main thread only.
#include "app/ui/web/first_frame_cover.hpp"
#include "app/ui/web/hosted_web_view.hpp"
#include "app/ui/web/uri_launcher.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace welmora {

class ReaderView {
public:
    // Set the callbacks with designated initializers; each is optional. The `{}` initializers
    // let callers leave fields out.
    struct Callbacks {
        // A clicked wikilink's data-target ("" when it has none).
        std::function<void(const std::string& target)> onWikilink{};
        // A clicked tag link's (or inline tag's) data-tag.
        std::function<void(const std::string& tag)> onTag{};
        // A link to a Markdown file of the vault: its vault-relative path.
        std::function<void(const std::string& relativePath)> onOpenNote{};
        // A link to a place below the vault's folder where no file is: its vault-relative path.
        std::function<void(const std::string& relativePath)> onMissingFile{};
        // The last page asked for has finished loading.
        std::function<void()> onPageLoaded{};
    };

    struct Input {
        std::string html{};                                  // the complete page
        std::string noteId{};                                // the note it shows ("" for none)
        std::optional<std::filesystem::path> baseFolder{};   // relative addresses resolve here
        std::optional<std::filesystem::path> vaultFolder{};  // links to notes must lie inside it
        std::optional<std::string> scrollSlug{};             // id of the heading to scroll to
        std::int64_t scrollToken = 0;                        // a new value asks for a scroll
        Callbacks callbacks{};                               // replace the previous ones
    };

    // `launch` opens external links; tests pass a recorder.
    explicit ReaderView(UriLauncher launch = defaultUriLauncher());
    ~ReaderView();
    ReaderView(const ReaderView&) = delete;
    ReaderView& operator=(const ReaderView&) = delete;

    // The web view (a WebKitWebView); the reader keeps a reference for its own life.
    GtkWidget* widget() const;

    void update(Input input);

    // The scroll script for a slug: the slug goes in as a JSON string, so any text looks up
    // exactly that id.
    static std::string scrollScript(const std::string& slug);

private:
    void load(const std::string& html, const std::optional<std::string>& baseURI,
              const std::optional<std::string>& slug, std::int64_t token);
    void reload(const std::string& html, const std::optional<std::string>& baseURI, std::optional<std::string> scroll);
    void scrollTo(const std::string& slug);

    // A message of the page shown to `handler`, as a string (null when it is none).
    static std::optional<std::string> stringOf(JSCValue* body);
    // A link activated on the page, in this view or aimed at a new window: another note opens in
    // the reader, another file of the vault and an outside address go to the launcher.
    void linkActivated(const std::string& uri);
    // The reader's answer to a navigation that is not its own load.
    bool allowNavigation(const PageNavigation& navigation);
    void pageLoaded(PageLoadEvent event);

    UriLauncher launch_;
    HostedWebView host_;
    Callbacks callbacks_;
    std::optional<std::filesystem::path> vaultFolder_;

    std::optional<std::string> lastHTML_;
    std::optional<std::string> lastBaseURI_;
    std::int64_t lastScrollToken_ = 0;
    std::optional<std::string> pendingScroll_;
    std::string noteId_;      // the note of the last update ("" for none)
    std::string loadedNote_;  // the note of the last page asked for ("" for none)
    FirstFrameCover cover_{host_.widget()};  // blank while another note's page loads
};

}  // namespace welmora
