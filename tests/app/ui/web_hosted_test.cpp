// What the reader, editor and graph web views share: their settings, and how a host tells its own loads
// and the page it last asked for.
#include "app/ui/web/editor_view.hpp"
#include "app/ui/web/graph_view.hpp"
#include "app/ui/web/hosted_web_view.hpp"
#include "app/ui/web/reader_view.hpp"
#include "web_harness.hpp"

namespace {

using namespace welmora;
using namespace welmora::testing;

// Checks the same settings on the reader, editor and graph views: no developer extras, no
// cross-file or universal access from file URLs, no script-opened windows.
TEST(HostedWebView, ReaderEditorAndGraphAreLockedDown) {
    startToolkit();
    ReaderView reader([](const std::string&) {});
    EditorView editor;
    GraphView graph;
    for (GtkWidget* widget : {reader.widget(), editor.widget(), graph.widget()}) {
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget));
        EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
        EXPECT_FALSE(webkit_settings_get_allow_file_access_from_file_urls(settings));
        EXPECT_FALSE(webkit_settings_get_allow_universal_access_from_file_urls(settings));
        EXPECT_FALSE(webkit_settings_get_javascript_can_open_windows_automatically(settings));
        // All three views must share the process's default web context rather than each holding
        // its own.
        EXPECT_EQ(webkit_web_view_get_context(WEBKIT_WEB_VIEW(widget)), webkit_web_context_get_default());
    }
}

// Each case starts a fresh OwnLoads, so no asked or claimed load carries over between cases.
TEST(OwnLoads, ClaimsTheHostsLoadsInOrderAndKnowsWhenTheLastOneIsShown) {
    // Each step: an event, and what follows from it. "ask U" is a load the host asks for,
    // "claim U" a navigation the policy sees, "start" and "commit" the view's load events.
    struct Step {
        const char* event;
        const char* uri;
        // Compared only on "claim" steps; other steps ignore it.
        bool claimed;  // for "claim" steps
        // Checked after every step, "ask" included.
        bool current;  // after the step
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Example: in "the first of two loads commits before the second is decided", committing a/
    // leaves current() false because b/ was asked later, and only b/'s commit makes it true. In "a
    // superseded load is never decided", claiming b/ first means the older about:blank claim
    // answers false. In the last case, asking again after a commit leaves current() false again,
    // since a newer page is wanted.
    const Case cases[] = {
        {"one load",
         {{"ask", "about:blank", false, false},
          {"claim", "about:blank", true, false},
          {"start", "", false, false},
          {"commit", "", false, true}}},
        {"a navigation the host did not ask for",
         {{"ask", "about:blank", false, false},
          {"claim", "about:blank", true, false},
          {"commit", "", false, true},
          {"claim", "file:///etc/passwd", false, true},
          {"claim", "about:blank", false, true}}},
        {"the first of two loads commits before the second is decided",
         {{"ask", "file:///v/a/", false, false},
          {"ask", "file:///v/b/", false, false},
          {"claim", "file:///v/a/", true, false},
          {"start", "", false, false},
          {"commit", "", false, false},
          {"claim", "file:///v/b/", true, false},
          {"start", "", false, false},
          {"commit", "", false, true}}},
        {"a superseded load is never decided",
         {{"ask", "about:blank", false, false},
          {"ask", "file:///v/b/", false, false},
          {"claim", "file:///v/b/", true, false},
          {"claim", "about:blank", false, false},
          {"commit", "", false, true}}},
        {"addresses compare after decoding",
         {{"ask", "file:///v/My%20Notes/", false, false},
          {"claim", "file:///v/My Notes/", true, false},
          {"commit", "", false, true},
          {"ask", "about:blank", false, false}}},
    };
    for (const auto& c : cases) {
        OwnLoads loads;
        int i = 0;
        for (const auto& s : c.steps) {
            std::string event = s.event;
            // An ask only queues the address and never makes current() true by itself.
            if (event == "ask") loads.requested(s.uri);
            if (event == "claim") {
                // The step index in the message locates the failing step in its case's list.
                EXPECT_EQ(loads.claim(s.uri), s.claimed) << c.what << ", step " << i;
            }
            if (event == "start") loads.started();
            if (event == "commit") loads.committed();
            EXPECT_EQ(loads.current(), s.current) << c.what << ", step " << i;
            ++i;
        }
    }
}

}  // namespace
