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

struct ReaderView::Signals {
    // The body of a message from the page shown, when it is a string.
    static std::optional<std::string> body(ReaderView* self, JSCValue* value) {
        if (!self->ownLoads_.current() || !jsc_value_is_string(value)) return std::nullopt;
        char* text = jsc_value_to_string(value);
        std::string result = text;
        g_free(text);
        return result;
    }
    static void wikilink(WebKitUserContentManager*, JSCValue* value, gpointer data) {
        auto* self = static_cast<ReaderView*>(data);
        auto target = body(self, value);
        if (target && self->callbacks_.onWikilink) Callbacks(self->callbacks_).onWikilink(*target);
    }
    static void tag(WebKitUserContentManager*, JSCValue* value, gpointer data) {
        auto* self = static_cast<ReaderView*>(data);
        auto tag = body(self, value);
        if (tag && self->callbacks_.onTag) Callbacks(self->callbacks_).onTag(*tag);
    }
    static void fileLink(WebKitUserContentManager*, JSCValue* value, gpointer data) {
        auto* self = static_cast<ReaderView*>(data);
        if (auto uri = body(self, value)) linkActivated(self, uri->c_str());
    }

    // A link activated on the page, in this view or aimed at a new window.
    static void linkActivated(ReaderView* self, const char* uri) {
        const char* page = webkit_web_view_get_uri(self->view_);
        ReaderLink link = classifyReaderLink(uri, page ? page : "", self->vaultFolder_);
        if (link.kind == ReaderLink::Kind::external && self->launch_) self->launch_(uri);
        // Another file of the vault (a PDF, an image) opens in its default application, through
        // the same launcher, by the address of the file it resolved to.
        if (link.kind == ReaderLink::Kind::file && self->launch_) {
            if (char* address = g_filename_to_uri(link.path.c_str(), nullptr, nullptr)) {
                self->launch_(address);
                g_free(address);
            }
        }
        // A copy: the callback may update the reader and replace its callbacks.
        if (link.kind == ReaderLink::Kind::note && self->callbacks_.onOpenNote)
            Callbacks(self->callbacks_).onOpenNote(link.relativePath);
    }

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
        auto* self = static_cast<ReaderView*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri) uri = "";
        bool allow = false;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // No window is ever opened; a link meant for one is followed like any other.
            if (kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) linkActivated(self, uri);
        } else if (kind == WEBKIT_NAVIGATION_TYPE_OTHER && self->ownLoads_.claim(uri)) {
            allow = true;
        } else if (kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || kind == WEBKIT_NAVIGATION_TYPE_OTHER) {
            const char* page = webkit_web_view_get_uri(self->view_);
            ReaderLink link = classifyReaderLink(uri, page ? page : "", self->vaultFolder_);
            allow = link.kind == ReaderLink::Kind::samePage;
            if (!allow && kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) linkActivated(self, uri);
        }
        // Forms, back and forward and reload are refused with the rest.
        if (allow)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<ReaderView*>(data);
        switch (event) {
            case WEBKIT_LOAD_STARTED: self->ownLoads_.started(); break;
            case WEBKIT_LOAD_COMMITTED: self->ownLoads_.committed(); break;
            case WEBKIT_LOAD_FINISHED:
                // The scroll asked for with the last page runs once that page has loaded.
                if (self->ownLoads_.current() && self->pendingScroll_) {
                    std::string slug = std::move(*self->pendingScroll_);
                    self->pendingScroll_.reset();
                    self->scrollTo(slug);
                }
                if (self->ownLoads_.current() && self->callbacks_.onPageLoaded) {
                    // A copy: the callback may hand the reader new callbacks.
                    auto loaded = self->callbacks_.onPageLoaded;
                    loaded();
                }
                break;
            default: break;
        }
    }
};

ReaderView::ReaderView(UriLauncher launch) : launch_(std::move(launch)) {
    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content_, "wikilink", nullptr);
    webkit_user_content_manager_register_script_message_handler(content_, "tag", nullptr);
    webkit_user_content_manager_register_script_message_handler(content_, "fileLink", nullptr);
    g_signal_connect(content_, "script-message-received::wikilink", G_CALLBACK(Signals::wikilink), this);
    g_signal_connect(content_, "script-message-received::tag", G_CALLBACK(Signals::tag), this);
    g_signal_connect(content_, "script-message-received::fileLink", G_CALLBACK(Signals::fileLink), this);
    // The click script first: a click it took (a tag or a wikilink) is no file link.
    for (const char* source : {kClickScript, kFileLinkScript}) {
        WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    }
    view_ = newHostedWebView(content_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
}

ReaderView::~ReaderView() {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(view_);
    g_object_unref(content_);
}

GtkWidget* ReaderView::widget() const { return GTK_WIDGET(view_); }

void ReaderView::update(Input input) {
    callbacks_ = std::move(input.callbacks);
    vaultFolder_ = std::move(input.vaultFolder);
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
    ownLoads_.requested(documentAddress(baseURI.value_or("")));
    webkit_web_view_load_html(view_, html.c_str(), baseURI ? baseURI->c_str() : nullptr);
}

void ReaderView::scrollTo(const std::string& slug) {
    std::string script = scrollScript(slug);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string ReaderView::scrollScript(const std::string& slug) {
    std::string literal = nlohmann::json(slug).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "var e=document.getElementById(" + literal + "); if(e){e.scrollIntoView({behavior:'smooth',block:'start'});}";
}

}  // namespace welmora
