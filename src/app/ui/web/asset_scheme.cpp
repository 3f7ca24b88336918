#include "app/ui/web/asset_scheme.hpp"

#include "kit/pages/resources.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <string>

namespace welmora {

namespace {

// Where a view keeps what to call after the scheme's next answer to it (afterNextAnswerTo).
constexpr const char* kAfterAnswerKey = "welmora-after-asset-answer";

// Calls, once, what the view of `request` waits to call after an answer.
void tellAnswered(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!view) return;
    auto* fn = static_cast<std::function<void()>*>(g_object_steal_data(G_OBJECT(view), kAfterAnswerKey));
    if (!fn) return;
    std::function<void()> call = std::move(*fn);
    delete fn;
    call();
}

// The folder the scheme answers from; set once, with the registration, and kept for the life of
// the process (the default context keeps the handler as long).
const ResourceBundle* servedBundle = nullptr;

void finishWith(WebKitURISchemeRequest* request, guint status, GBytes* body, const std::string* contentType) {
    GInputStream* stream = body ? g_memory_input_stream_new_from_bytes(body) : g_memory_input_stream_new();
    gint64 length = body ? static_cast<gint64>(g_bytes_get_size(body)) : 0;
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    if (contentType) {
        // Exactly these two fields: what the file is and how long it is.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", contentType->c_str());
        soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Answers with the named file of the resource folder, or refuses.
void answerFromBundle(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "bad URL");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::optional<std::string> name = assetNameFromURI(uri);
    std::optional<std::string> bytes = name && servedBundle ? servedBundle->asset(*name) : std::nullopt;
    if (!bytes) {
        finishWith(request, 404, nullptr, nullptr);
        return;
    }
    GBytes* body = g_bytes_new(bytes->data(), bytes->size());
    std::string contentType = Resources::mimeType(*name);
    finishWith(request, 200, body, &contentType);
    g_bytes_unref(body);
}

void serveAsset(WebKitURISchemeRequest* request, gpointer) {
    answerFromBundle(request);
    tellAnswered(request);
}

}  // namespace

std::optional<std::string> assetNameFromURI(std::string_view uri) {
    GError* error = nullptr;
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, &error);
    if (!parsed) {
        g_error_free(error);
        return std::nullopt;
    }
    std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    // Decoding fails on a malformed escape and on an escaped NUL or "/".
    char* decoded = g_uri_unescape_string(last.c_str(), "/");
    if (!decoded) return std::nullopt;
    std::string name = decoded;
    g_free(decoded);
    if (!Resources::isAssetName(name)) return std::nullopt;
    return name;
}

void afterNextAnswerTo(WebKitWebView* view, std::function<void()> fn) {
    g_object_set_data_full(G_OBJECT(view), kAfterAnswerKey, new std::function<void()>(std::move(fn)),
                           [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void registerAssetScheme() {
    if (servedBundle) return;
    servedBundle = new ResourceBundle(Resources::bundleFolder());
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kAssetScheme, serveAsset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

}  // namespace welmora
