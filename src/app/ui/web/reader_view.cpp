#include "app/ui/web/reader_view.hpp"

#include "app/ui/web/reader_links.hpp"

#include <glib.h>
#include <webkit/webkit.h>

#include <nlohmann/json.hpp>

namespace welmora {

namespace {

// Posts the clicked tag or wikilink to the host; runs in the capturing phase so the page's own
// handlers never see the click.
constexpr const char* kClickScript =
    "document.addEventListener('click', function(e) {\n"
    "    var t = e.target.closest && e.target.closest('a.welmora-tag, .welmora-tag-inline');\n"
    "    if (t) {\n"
    "        e.preventDefault();\n"
    "        window.webkit.messageHandlers.tag.postMessage(t.getAttribute('data-tag') || '');\n"
    "        return;\n"
    "    }\n"
    "    var a = e.target.closest && e.target.closest('a.wikilink');\n"
    "    if (a) {\n"
    "        e.preventDefault();\n"
    "        window.webkit.messageHandlers.wikilink.postMessage(a.getAttribute('data-target') || '');\n"
    "    }\n"
    "}, true);";

// WebKit lets a page loaded from a string open only files below its base folder: a link to a
// note elsewhere in the vault would never reach the navigation policy. So a click on a file link
// (other than a jump within the page) is handed to the host, which decides where it may lead.
constexpr const char* kFileLinkScript =
    "document.addEventListener('click', function(e) {\n"
    "    if (e.defaultPrevented) return;\n"
    "    var a = e.target.closest && e.target.closest('a[href]');\n"
    "    if (!a || a.protocol !== 'file:') return;\n"
    "    if (a.hash && a.href.split('#')[0] === location.href.split('#')[0]) return;\n"
    "    e.preventDefault();\n"
    "    window.webkit.messageHandlers.fileLink.postMessage(a.href);\n"
    "}, true);";

// Every page the reader shows (a note's, an error's) reports once that it has drawn: two animation
// frames, the second begins once the first, which drew the page, is done.
constexpr const char* kDrawnScript =
    "requestAnimationFrame(function () { requestAnimationFrame(function () {\n"
    "    window.webkit.messageHandlers.drawn.postMessage(1);\n"
    "}); });";

std::optional<std::string> folderURI(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return std::nullopt;
    char* uri = g_filename_to_uri(folder->c_str(), nullptr, nullptr);
    if (!uri) return std::nullopt;
    std::string result = uri;
    g_free(uri);
    if (result.back() != '/') result += '/';
    return result;
}

}  // namespace

std::optional<std::string> ReaderView::stringOf(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::nullopt;
    char* text = jsc_value_to_string(value);
    std::string result = text;
    g_free(text);
    return result;
}

void ReaderView::linkActivated(const std::string& uri) {
    ReaderLink link = classifyReaderLink(uri, host_.address(), vaultFolder_);
    if (link.kind == ReaderLink::Kind::external && launch_) launch_(uri);
    // Another file of the vault (a PDF, an image) opens in its default application, through
    // the same launcher, by the address of the file it resolved to.
    if (link.kind == ReaderLink::Kind::file && launch_) {
        if (char* address = g_filename_to_uri(link.path.c_str(), nullptr, nullptr)) {
            launch_(address);
            g_free(address);
        }
    }
    // A copy: the callback may update the reader and replace its callbacks.
    if (link.kind == ReaderLink::Kind::note && callbacks_.onOpenNote) Callbacks(callbacks_).onOpenNote(link.relativePath);
    if (link.kind == ReaderLink::Kind::missing && callbacks_.onMissingFile) Callbacks(callbacks_).onMissingFile(link.relativePath);
}

bool ReaderView::allowNavigation(const PageNavigation& navigation) {
    if (navigation.newWindow) {
        // No window is ever opened; a link meant for one is followed like any other.
        if (navigation.linkClicked) linkActivated(navigation.uri);
        return false;
    }
    // Forms, back and forward and reload are refused; a jump within the page goes on.
    if (!navigation.linkClicked && !navigation.other) return false;
    ReaderLink link = classifyReaderLink(navigation.uri, host_.address(), vaultFolder_);
    if (link.kind == ReaderLink::Kind::samePage) return true;
    if (navigation.linkClicked) linkActivated(navigation.uri);
    return false;
}

void ReaderView::pageLoaded(PageLoadEvent event) {
    if (event != PageLoadEvent::finished || !host_.current()) return;
    // The scroll asked for with the last page runs once that page has loaded.
    if (pendingScroll_) {
        std::string slug = std::move(*pendingScroll_);
        pendingScroll_.reset();
        scrollTo(slug);
    }
    if (callbacks_.onPageLoaded) {
        // A copy: the callback may hand the reader new callbacks.
        auto loaded = callbacks_.onPageLoaded;
        loaded();
    }
}

ReaderView::ReaderView(UriLauncher launch) : launch_(std::move(launch)) {
    host_.addMessageHandler("wikilink", [this](JSCValue* body) {
        auto target = stringOf(body);
        if (target && callbacks_.onWikilink) Callbacks(callbacks_).onWikilink(*target);
    });
    host_.addMessageHandler("tag", [this](JSCValue* body) {
        auto tag = stringOf(body);
        if (tag && callbacks_.onTag) Callbacks(callbacks_).onTag(*tag);
    });
    host_.addMessageHandler("fileLink", [this](JSCValue* body) {
        if (auto uri = stringOf(body)) linkActivated(*uri);
    });
    host_.addMessageHandler("drawn", [this](JSCValue*) { cover_.drawn(loadedNote_); });
    // The click script first: a click it took (a tag or a wikilink) is no file link.
    host_.addUserScript(kClickScript);
    host_.addUserScript(kFileLinkScript);
    host_.addUserScript(kDrawnScript);
    host_.setNavigationPolicy([this](const PageNavigation& navigation) { return allowNavigation(navigation); });
    host_.setLoadObserver([this](PageLoadEvent event) { pageLoaded(event); });
}

ReaderView::~ReaderView() = default;

GtkWidget* ReaderView::widget() const { return host_.widget(); }

void ReaderView::update(Input input) {
    callbacks_ = std::move(input.callbacks);
    vaultFolder_ = std::move(input.vaultFolder);
    noteId_ = std::move(input.noteId);
    load(input.html, folderURI(input.baseFolder), input.scrollSlug, input.scrollToken);
}

void ReaderView::load(const std::string& html, const std::optional<std::string>& baseURI,
                      const std::optional<std::string>& slug, std::int64_t token) {
    bool changed = !lastHTML_ || *lastHTML_ != html || lastBaseURI_ != baseURI;
    if (token == lastScrollToken_) {
        if (changed) reload(html, baseURI, std::nullopt);
        return;
    }
    bool wantScroll = slug && !slug->empty();
    // A token without a usable slug is not consumed: the same token with a slug still scrolls.
    if (wantScroll) lastScrollToken_ = token;
    if (changed)
        reload(html, baseURI, wantScroll ? slug : std::nullopt);
    else if (wantScroll)
        scrollTo(*slug);
}

void ReaderView::reload(const std::string& html, const std::optional<std::string>& baseURI,
                        std::optional<std::string> scroll) {
    lastHTML_ = html;
    lastBaseURI_ = baseURI;
    pendingScroll_ = std::move(scroll);
    // The page of another note stays out of sight until the new one has drawn: the window's title
    // names the new note from its next frame, and must never stand over the other note's page.
    // A new page of the note on show (its file changed) keeps it in sight; a page without a note
    // hides nothing.
    cover_.loading(noteId_);
    loadedNote_ = noteId_;
    host_.loadHTML(html, baseURI);
}

void ReaderView::scrollTo(const std::string& slug) {
    host_.evaluate(scrollScript(slug));
}

std::string ReaderView::scrollScript(const std::string& slug) {
    std::string literal = nlohmann::json(slug).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "var e=document.getElementById(" + literal + "); if(e){e.scrollIntoView({behavior:'smooth',block:'start'});}";
}

}  // namespace welmora
