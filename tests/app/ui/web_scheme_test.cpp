// The "welmora-asset" scheme: which names an address asks for, and what a page fetching through
// it gets from the real resource folder.
#include "app/ui/web/asset_scheme.hpp"
#include "app/ui/web/hosted_web_view.hpp"
#include "kit/pages/resources.hpp"
#include "kit/support/files.hpp"
#include "web_harness.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace {

using namespace welmora;
using namespace welmora::testing;

// Only assetNameFromURI runs here, with no toolkit. A name comes back only for a plain last path
// component, percent-decoded, with the query and fragment dropped and the scheme matched in any
// case: "My%20Font.woff2" gives "My Font.woff2". An empty component gets nullopt. So does one that
// decodes to a slash, a backslash, a control byte, ".." or a leading dot, and so does one with a
// malformed escape.
TEST(AssetScheme, NamesTheLastPathComponentWhenItIsAPlainFileName) {
    struct Case {
        const char* uri;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"welmora-asset://assets/cm6.js", "cm6.js"},
        {"welmora-asset://x/y/cm6.js", "cm6.js"},
        {"welmora-asset://graph/welmora-graph.js", "welmora-graph.js"},
        {"welmora-asset://assets/cm6.js?v=2#top", "cm6.js"},
        {"welmora-asset://assets/My%20Font.woff2", "My Font.woff2"},
        {"WELMORA-ASSET://assets/reader.css", "reader.css"},
        {"welmora-asset://assets/", std::nullopt},
        {"welmora-asset://assets/..%2Freader.css", std::nullopt},
        {"welmora-asset://assets/%2e%2e", std::nullopt},
        {"welmora-asset://assets/%2Ehidden", std::nullopt},
        {"welmora-asset://assets/a%5Cb.js", std::nullopt},
        {"welmora-asset://assets/cm6.js%00.css", std::nullopt},
        {"welmora-asset://assets/a%0Ab.js", std::nullopt},
        {"welmora-asset://assets/bad%zz.js", std::nullopt},
    };
    // Each failure prints its URI, so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(assetNameFromURI(c.uri), c.name) << c.uri;
}

TEST(AssetScheme, PagesFetchFilesWithTypeAndLengthAndMissingOnesGet404) {
    // Unlike the case above, this one needs the toolkit: real fetches from a web page.
    startToolkit();
    auto folder = Resources::bundleFolder();
    ASSERT_TRUE(folder) << "the build makes the resource folder";
    // The expected body is read straight from the folder the scheme serves, so the 200 case checks
    // the bytes and length of the file itself.
    const std::string cm6 = files::readFile(*folder / "cm6.js");
    ASSERT_FALSE(cm6.empty());

    // A page of the scheme's own origin, so its fetches are same-origin requests.
    auto unref = [](gpointer object) { g_object_unref(object); };
    // The deleters unref. The view is declared after the content manager, so it is released first.
    std::unique_ptr<WebKitUserContentManager, decltype(unref)> content(webkit_user_content_manager_new(), unref);
    std::unique_ptr<WebKitWebView, decltype(unref)> owned(newHostedWebView(content.get()), unref);
    WebKitWebView* view = owned.get();
    LoadCounter loads(GTK_WIDGET(view));
    // The base URI gives the page the scheme's own origin, so the fetches below are same-origin
    // requests.
    webkit_web_view_load_html(view, "<!DOCTYPE html><title>fetch</title>", "welmora-asset://x/");
    ASSERT_TRUE(loads.waitFor(1));

    struct Case {
        const char* uri;
        int status;
        nlohmann::json headers;  // name -> value, as the page sees them
        std::optional<std::string> body;
    };
    // "x/y/cm6.js" still finds cm6.js, because only the last component names the file. Each 404
    // case expects no headers and an empty body.
    const Case cases[] = {
        {"welmora-asset://x/y/cm6.js", 200,
         {{"content-length", std::to_string(cm6.size())}, {"content-type", "text/javascript; charset=utf-8"}}, cm6},
        {"welmora-asset://x/no-such-file.js", 404, nlohmann::json::object(), ""},
        {"welmora-asset://x/assets/..%2Freader.css", 404, nlohmann::json::object(), ""},
        {"welmora-asset://x/%2e%2e", 404, nlohmann::json::object(), ""},
    };
    for (const auto& c : cases) {
        // Headers are copied into a plain object so they survive as JSON in the result
        // evaluateAsync hands back.
        std::string result = evaluateAsync(view, std::string("const r = await fetch('") + c.uri +
                                                     "'); const h = {}; for (const [k, v] of r.headers) h[k] = v;"
                                                     " return {status: r.status, headers: h, body: await r.text()};");
        // A failed script returns "", which parses as {}. The defaults (status 0, null headers,
        // empty body) then fail every check instead of throwing.
        auto got = nlohmann::json::parse(result.empty() ? "{}" : result);
        EXPECT_EQ(got.value("status", 0), c.status) << c.uri;
        EXPECT_EQ(got.value("headers", nlohmann::json()), c.headers) << c.uri;
        EXPECT_TRUE(got.value("body", std::string()) == c.body) << c.uri;
    }
}

// What a view waits to call after the scheme's next answer to its pages: called once, after an
// answer with the file or a refusal alike, and only for that view; a later wish replaces one not
// yet called; one never called goes with the view.
TEST(AssetScheme, CallsWhatAViewWaitsForOnceAfterItsNextAnswer) {
    startToolkit();
    auto unref = [](gpointer object) { g_object_unref(object); };
    std::unique_ptr<WebKitUserContentManager, decltype(unref)> content(webkit_user_content_manager_new(), unref);
    std::unique_ptr<WebKitWebView, decltype(unref)> owned(newHostedWebView(content.get()), unref);
    std::unique_ptr<WebKitWebView, decltype(unref)> other(newHostedWebView(content.get()), unref);
    // Both pages load before any wish is set, so only the fetches below can count as answers.
    for (WebKitWebView* view : {owned.get(), other.get()}) {
        LoadCounter loads(GTK_WIDGET(view));
        webkit_web_view_load_html(view, "<!DOCTYPE html><title>fetch</title>", "welmora-asset://x/");
        ASSERT_TRUE(loads.waitFor(1));
    }
    WebKitWebView* view = owned.get();
    // The status comes back as the script's JSON text, hence the string "200".
    auto status = [](WebKitWebView* page, const char* uri) {
        return evaluateAsync(page, std::string("return (await fetch('") + uri + "')).status;");
    };

    int replaced = 0, served = 0;
    afterNextAnswerTo(view, [&] { ++replaced; });
    // This second wish replaces the first one, so `replaced` must stay 0.
    afterNextAnswerTo(view, [&] { ++served; });
    EXPECT_EQ(status(other.get(), "welmora-asset://x/cm6.js"), "200");
    EXPECT_EQ(served, 0) << "another view's answer";
    EXPECT_EQ(status(view, "welmora-asset://x/cm6.js"), "200");
    // A second answer to the same view calls nothing more, so `served` stays 1.
    EXPECT_EQ(status(view, "welmora-asset://x/reader.css"), "200");
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(served, 1);

    int refused = 0;
    // A 404 refusal counts as an answer just as a served file does.
    afterNextAnswerTo(view, [&] { ++refused; });
    EXPECT_EQ(status(view, "welmora-asset://x/no-such-file.js"), "404");
    EXPECT_EQ(refused, 1);

    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    // The callback holds its own copy of the shared pointer. Once `held` is reset, that copy is
    // the only owner, so `watch` expires only when the stored callback is destroyed with the view,
    // never having run.
    afterNextAnswerTo(other.get(), [held] { ++*held; });
    held.reset();
    EXPECT_FALSE(watch.expired());
    other.reset();
    EXPECT_TRUE(watch.expired()) << "what a view waited for goes with it";
}

}  // namespace
