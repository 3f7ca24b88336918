// The link graph: the graph page and its host (what the page is given and draws, when it reloads,
// what a picked node reaches, that nothing navigates it away), the inspector's graph tab over a
// model of real folders, and the full-size sheet as the window presents it.
#include "app/model/app_model.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/graph/graph_inspector_view.hpp"
#include "app/ui/graph/graph_panel.hpp"
#include "app/ui/sheets/graph_sheet.hpp"
#include "app/ui/web/graph_view.hpp"
#include "app/ui/window_sheets.hpp"
#include "kit/vault/vault.hpp"
#include "main_loop.hpp"
#include "screenshot.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"
#include "window_fixture.hpp"
#include "window_test_services.hpp"
#include "test_application.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace welmora;
using namespace welmora::testing;

// The payload as the page holds it: parsed and written again by the page's own JSON.
std::string shownPayload(GraphView& graph) {
    std::string text = evaluate(WEBKIT_WEB_VIEW(graph.widget()), "JSON.stringify(window.WELMORA_GRAPH)");
    return text.empty() || text == "null" ? "" : nlohmann::json::parse(text).get<std::string>();
}

// The same payload written as the page writes it: members in their order, "/" unescaped.
std::string asThePageWritesIt(const std::string& json) { return nlohmann::ordered_json::parse(json).dump(); }

bool shows(GraphView* graph, const std::string& json) {
    return graph && iterateUntil([&] { return shownPayload(*graph) == asThePageWritesIt(json); });
}

// Waits until the graph script has laid the graph out and stopped moving it.
bool settled(GraphView& graph) {
    return evaluatesTo(WEBKIT_WEB_VIEW(graph.widget()), "window.welmoraGraph && window.welmoraGraph.state", "\"settled\"");
}

// Clicks a point of `widget` (in its own coordinates) through the X server; the widget's
// toplevel has the title `title`.
bool clickAt(GtkWidget* widget, const std::string& title, double x, double y) {
    GtkNative* native = gtk_widget_get_native(widget);
    graphene_point_t in = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
    graphene_point_t out;
    if (!gtk_widget_compute_point(widget, GTK_WIDGET(native), &in, &out)) return false;
    double dx = 0, dy = 0;
    gtk_native_get_surface_transform(native, &dx, &dy);
    return xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "mousemove", "--sync", "--window", "%1",
                    std::to_string(static_cast<int>(out.x + dx)), std::to_string(static_cast<int>(out.y + dy)),
                    "click", "1"});
}

// Each node of the drawn graph: its id, whether the page takes it for the open note, and at how
// many of seven points just outside it, around its upper half, the canvas shows the text's
// colour (the ring that marks the open note).
struct Drawn {
    std::string id;
    bool current = false;
    int ring = 0;
};
std::vector<Drawn> drawnNodes(GraphView& graph) {
    const std::string json = evaluate(WEBKIT_WEB_VIEW(graph.widget()), R"((function () {
        var c = document.getElementById('welmora-graph');
        var box = c.getBoundingClientRect(), ratio = window.devicePixelRatio || 1;
        var ctx = c.getContext('2d');
        var dark = matchMedia('(prefers-color-scheme: dark)').matches;
        var ink = dark ? [232, 232, 237] : [29, 29, 31];
        return window.welmoraGraph.nodes().map(function (n) {
            var ring = 0;
            [0, 30, 60, 90, 120, 150, 180].forEach(function (degrees) {
                var a = -degrees * Math.PI / 180, d = n.r + 3.5;
                var x = Math.round((n.x - box.left + Math.cos(a) * d) * ratio);
                var y = Math.round((n.y - box.top + Math.sin(a) * d) * ratio);
                var p = ctx.getImageData(x, y, 1, 1).data;
                if (p[3] > 200 && Math.abs(p[0] - ink[0]) + Math.abs(p[1] - ink[1]) + Math.abs(p[2] - ink[2]) < 90) ring++;
            });
            return {id: n.id, current: n.current === true, ring: ring};
        });
    })())");
    std::vector<Drawn> nodes;
    for (const auto& node : nlohmann::json::parse(json.empty() ? "[]" : json))
        nodes.push_back({node["id"].get<std::string>(), node["current"].get<bool>(), node["ring"].get<int>()});
    return nodes;
}

// Keeps a picture of `widget` as NAME.png where WELMORA_SCREENSHOT_DIR names a folder.
void keepPicture(GtkWidget* widget, const std::string& name) {
    const char* folder = std::getenv("WELMORA_SCREENSHOT_DIR");
    if (!folder) return;
    fs::create_directories(folder);
    // A window between two frames may have nothing to give; a later frame has.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (saveScreenshot(widget, fs::path(folder) / (name + ".png"))) return;
        drainEvents();
    }
}

void post(GraphView& graph, const std::string& body) {
    evaluate(WEBKIT_WEB_VIEW(graph.widget()), "window.webkit.messageHandlers.graphNode.postMessage(" + body + "); 0");
}

TEST(GraphView, DrawsThePayloadReloadsOnlyForANewOneAndRefusesToNavigate) {
    startToolkit();
    // The page: the two fixed texts around the payload, which goes in unchanged.
    const std::string empty = GraphView::page("");
    EXPECT_EQ(empty.size(), 445u + 90u);
    EXPECT_TRUE(empty.starts_with("<!doctype html><html><head><meta charset=\"utf-8\">\n"));
    EXPECT_TRUE(empty.ends_with("\n</body></html>"));
    EXPECT_EQ(GraphView::page("{\"a\":\"<\\/x\"}").substr(445, 13), "{\"a\":\"<\\/x\"};");
    EXPECT_NE(empty.find("<canvas id=\"welmora-graph\"></canvas>\n  <script>window.WELMORA_GRAPH = ;</script>\n"
                         "  <script src=\"welmora-asset://graph/welmora-graph.js\"></script>"),
              std::string::npos);
    // The identity key of a hosted graph.
    EXPECT_EQ(graphIdentityKey(true, true, Note{"/v/Ideas/Graph.md", "Ideas/Graph.md"}, 42), "true#true#Ideas/Graph.md#42");
    EXPECT_EQ(graphIdentityKey(false, false, std::nullopt, 0), "false#false##0");

    TempDir temp;
    GraphView graph;
    auto* view = WEBKIT_WEB_VIEW(graph.widget());
    LoadCounter loads(graph.widget());
    std::vector<std::string> picks;
    const std::string first =
        R"({"nodes":[{"id":"A.md","title":"A","tags":[]},{"id":"Notes\/B.md","title":"B","tags":[]},)"
        R"({"id":"tag:project\/alpha","title":"#project\/alpha","tags":[],"kind":"tag"}],)"
        R"("edges":[{"source":"A.md","target":"Notes\/B.md"},{"source":"A.md","target":"tag:project\/alpha"}]})";
    graph.update({.json = first, .onSelectNode = [&](const std::string& id) { picks.push_back("old " + id); }});
    ShownWindow window(graph.widget(), "Welmora graph test", 600, 400);
    ASSERT_TRUE(loads.waitFor(1));
    ASSERT_TRUE(shows(&graph, first));
    ASSERT_TRUE(settled(graph)) << "the graph script came through the asset scheme and drew";
    EXPECT_EQ(evaluate(view, R"((function () {
        var c = document.getElementById('welmora-graph');
        var d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        for (var i = 3; i < d.length; i += 4) if (d[i] !== 0) return true;
        return false;
    })())"),
              "true")
        << "the canvas is not blank";

    // The same payload with new callbacks: the page stays and picks reach the new callback.
    graph.update({.json = first, .onSelectNode = [&](const std::string& id) { picks.push_back(id); }});
    evaluate(view, "window.stayed = true; 0");

    // A click on a node posts its id.
    const auto nodes = nlohmann::json::parse(evaluate(view, "window.welmoraGraph.nodes()"));
    ASSERT_EQ(nodes.size(), 3u);
    ASSERT_EQ(nodes[1]["id"], "Notes/B.md");
    ASSERT_TRUE(clickAt(graph.widget(), "Welmora graph test", nodes[1]["x"].get<double>(), nodes[1]["y"].get<double>()));
    ASSERT_TRUE(iterateUntil([&] { return !picks.empty(); }));
    EXPECT_EQ(picks, std::vector<std::string>{"Notes/B.md"});

    // Posted bodies: strings pass unchanged, anything else is ignored.
    picks.clear();
    for (const char* body : {"'tag:project/alpha'", "5", "{id: 'A.md'}", "null", "'tag:'", "''", "'end'"}) post(graph, body);
    ASSERT_TRUE(iterateUntil([&] { return !picks.empty() && picks.back() == "end"; }));
    EXPECT_EQ(picks, (std::vector<std::string>{"tag:project/alpha", "tag:", "", "end"}));

    // Navigations of every kind are refused once the page is the host's: a link, a script, a
    // new window, back, reload.
    const std::string asset = "welmora-asset://graph/welmora-graph.js";
    const std::string file = "file://" + temp.write("elsewhere.html", "<p>elsewhere</p>").string();
    for (const std::string& script :
         {"document.body.insertAdjacentHTML('beforeend', '<a id=\"go\" href=\"" + asset + "\">go</a>');"
          "document.getElementById('go').click()",
          "document.body.insertAdjacentHTML('beforeend', '<a id=\"blank\" target=\"_blank\" href=\"" + file +
              "\">new</a>'); document.getElementById('blank').click()",
          "location.href = '" + asset + "'", "location.href = '" + file + "'", "window.open('" + file + "')",
          std::string("history.back()"), std::string("location.reload()")})
        evaluate(view, script + "; 0");
    webkit_web_view_reload(view);
    drainEvents();
    EXPECT_EQ(evaluate(view, "window.stayed === true"), "true");

    // One changed character loads a new page; nothing else has loaded meanwhile.
    std::string second = first;
    second.replace(second.find("\"title\":\"A\""), 11, "\"title\":\"Z\"");
    graph.update({.json = second, .onSelectNode = [&](const std::string& id) { picks.push_back(id); }});
    ASSERT_TRUE(loads.waitFor(2));
    ASSERT_TRUE(shows(&graph, second));
    EXPECT_EQ(evaluate(view, "window.stayed === undefined"), "true");
    EXPECT_EQ(loads.started(), 2) << "the same payload, the refused navigations and the reload loaded nothing";
}

// A vault where Notes/Plan.md links to Ideas.md and is tagged, Ideas.md links back, and Other.md
// stands alone.
class GraphPanelsTest : public welmora::testing::WindowTest {
protected:
    void SetUp() override {
        startToolkit();
        WindowTest::SetUp();
        vault.write("Ideas.md", "# Ideas\n\nBack to [[Plan]].\n");
        vault.write("Notes/Plan.md", "# Plan\n\nSee [[Ideas]]. #project/alpha #work\n");
        vault.write("Other.md", "# Other\n\nNothing linked.\n");
        makeModel();
        plainWindow(900, 700);
        gtk_window_set_title(window, "Welmora graph panels");
    }

    void TearDown() override {
        sheets.reset();
        WindowTest::TearDown();
    }

    bool openVault() {
        model->open(vault.path());
        return idle();
    }

    void show() { ASSERT_TRUE(present()); }

    std::string selectedPath() const { return model->selectedNote() ? model->selectedNote()->relativePath : ""; }

    FrameServices services;
    std::unique_ptr<WindowSheets> sheets;
};

TEST_F(GraphPanelsTest, TheInspectorTabFollowsTheVaultSelectionAndItsSwitches) {
    GtkWidget* widget = makeGraphInspectorView(*model, window, services);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), widget);
    show();
    GraphInspectorView* tab = GraphInspectorView::from(widget);
    ASSERT_NE(tab, nullptr);

    // No vault: a placeholder, and nothing to open full size.
    EXPECT_EQ(tab->placeholder(), "No vault open");
    EXPECT_FALSE(gtk_widget_get_sensitive(tab->expandButton()));
    EXPECT_EQ(tab->graph(), nullptr);
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(tab->scopePicker().thisNoteButton())));
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(tab->tagsSwitch().switchWidget())));

    ASSERT_TRUE(openVault());
    EXPECT_TRUE(gtk_widget_get_sensitive(tab->expandButton()));
    model->editing().select(std::nullopt);
    EXPECT_EQ(tab->placeholder(), "Select a note to see its local graph");

    // The whole vault needs no selection. Until its page has drawn, a spinner on the view's
    // background covers the new web view, so the tab never shows an empty white area.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tab->scopePicker().wholeVaultButton()), TRUE);
    EXPECT_EQ(tab->placeholder(), "");
    ASSERT_NE(tab->graph(), nullptr);
    EXPECT_TRUE(tab->slot().waitingForPage());
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(tab->slot().waitingWidget()); }));
    EXPECT_EQ(gtk_widget_get_width(tab->slot().waitingWidget()), gtk_widget_get_width(tab->graph()->widget()));
    EXPECT_EQ(gtk_widget_get_height(tab->slot().waitingWidget()), gtk_widget_get_height(tab->graph()->widget()));
    EXPECT_TRUE(gtk_widget_get_mapped(tab->graph()->widget())) << "the page loads and draws under the spinner";
    ASSERT_TRUE(iterateUntil([&] { return !tab->slot().waitingForPage(); }));
    EXPECT_FALSE(gtk_widget_get_mapped(tab->slot().waitingWidget()));
    ASSERT_TRUE(shows(tab->graph(), model->graphJSON(false, false)));

    // Tags shown: a new page with the tag nodes.
    GraphView* before = tab->graph();
    gtk_switch_set_active(GTK_SWITCH(tab->tagsSwitch().switchWidget()), TRUE);
    EXPECT_NE(tab->graph(), before);
    ASSERT_TRUE(shows(tab->graph(), model->graphJSON(false, true)));
    EXPECT_NE(model->graphJSON(false, true).find("tag:project\\/alpha"), std::string::npos);

    // Back to this note's neighbourhood, with a note selected.
    model->editing().selectByPath("Notes/Plan.md");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tab->scopePicker().thisNoteButton()), TRUE);
    ASSERT_TRUE(shows(tab->graph(), model->graphJSON(true, true)));

    // Typing changes nothing the graph draws: the page stays.
    GraphView* local = tab->graph();
    // The counter outlives the page's host: it keeps the web view.
    std::unique_ptr<GObject, decltype(&g_object_unref)> kept(G_OBJECT(g_object_ref(local->widget())), g_object_unref);
    LoadCounter loads(local->widget());
    evaluate(WEBKIT_WEB_VIEW(local->widget()), "window.stayed = true; 0");
    model->editing().onEditorChange(*model->selectedNote(), "# Plan\n\nSee [[Ideas]] and [[Other]]. #project/alpha #work\n");
    drainEvents();
    EXPECT_EQ(tab->graph(), local);

    // A note added to the vault, linked to nothing here: the same graph, yet a fresh page.
    model->editing().onEditorChange(*model->selectedNote(), "# Plan\n\nSee [[Ideas]]. #project/alpha #work\n");
    const std::string json = model->graphJSON(true, true);
    vault.write("Later.md", "# Later\n");
    model->reload();
    ASSERT_TRUE(iterateUntil([&] { return model->vault()->notes().size() == 4 && !model->isLoading(); }));
    EXPECT_EQ(model->graphJSON(true, true), json);
    EXPECT_EQ(loads.started(), 0) << "the old page was never reloaded";
    ASSERT_NE(tab->graph(), local);
    ASSERT_TRUE(shows(tab->graph(), json));

    // Picks select notes and tags; the tab stays.
    post(*tab->graph(), "'Ideas.md'");
    ASSERT_TRUE(iterateUntil([&] { return selectedPath() == "Ideas.md"; }));
    ASSERT_TRUE(shows(tab->graph(), model->graphJSON(true, true)));
    post(*tab->graph(), "'tag:project/alpha'");
    ASSERT_TRUE(iterateUntil([&] { return model->navigation().activeTag() == std::optional<std::string>("project/alpha"); }));
    post(*tab->graph(), "'tag:'");  // the empty tag: nothing to show
    post(*tab->graph(), "'Notes/Plan.md'");
    ASSERT_TRUE(iterateUntil([&] { return selectedPath() == "Notes/Plan.md"; }));
    EXPECT_EQ(model->navigation().activeTag(), std::optional<std::string>("project/alpha"));
    EXPECT_EQ(GraphInspectorView::from(widget), tab);
    EXPECT_FALSE(model->showGraphSheet());

    // The expand button asks for the full-size sheet.
    gtk_widget_activate(tab->expandButton());
    EXPECT_TRUE(iterateUntil([&] { return model->showGraphSheet(); }));
}

// The open note is marked: the payload names it, and the page draws it ringed in the text's
// colour, no other note so; choosing another note moves the mark, in the inspector's tab and in
// the full-size sheet.
TEST_F(GraphPanelsTest, TheOpenNoteIsMarkedInTheTabAndTheSheet) {
    sheets = std::make_unique<WindowSheets>(window, *model, services, defaultSheetBuilders());
    GtkWidget* widget = makeGraphInspectorView(*model, window, services);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), widget);
    show();
    GraphInspectorView* tab = GraphInspectorView::from(widget);
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(openVault());
    model->server().setShowKeySheet(false);  // the new agent key's sheet comes with the first vault
    ASSERT_TRUE(iterateUntil([&] { return !sheets->shown(); }));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tab->scopePicker().wholeVaultButton()), TRUE);

    auto marks = [&](GraphView* graph, const std::string& open, const std::string& picture) {
        ASSERT_NE(graph, nullptr);
        ASSERT_TRUE(settled(*graph));
        const std::vector<Drawn> nodes = drawnNodes(*graph);
        ASSERT_FALSE(nodes.empty());
        for (const Drawn& node : nodes) {
            EXPECT_EQ(node.current, node.id == open) << node.id;
            if (node.id == open)
                EXPECT_GE(node.ring, 5) << node.id << " is not ringed";
            else
                EXPECT_LE(node.ring, 2) << node.id << " is ringed";
        }
        keepPicture(GTK_WIDGET(gtk_widget_get_root(graph->widget())), picture);
    };
    for (const std::string open : {"Notes/Plan.md", "Ideas.md"}) {
        model->editing().selectByPath(open);
        const std::string json = model->graphJSON(false, false);
        EXPECT_EQ(nlohmann::json::parse(json)["current"], open);
        ASSERT_TRUE(shows(tab->graph(), json));
        marks(tab->graph(), open, "graph-tab-" + open.substr(open.rfind('/') + 1));
    }

    model->setShowGraphSheet(true);
    ASSERT_TRUE(iterateUntil([&] {
        return sheets->shown() == SheetKind::graph && gtk_widget_get_mapped(GTK_WIDGET(sheets->sheetWindow()));
    }));
    GraphSheet* sheet = GraphSheet::from(adw_window_get_content(ADW_WINDOW(sheets->sheetWindow())));
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(shows(sheet->graph(), model->graphJSON(false, true)));
    marks(sheet->graph(), "Ideas.md", "graph-sheet");
}

TEST_F(GraphPanelsTest, TheFullSizeSheetStartsWithEverythingAndClosesOnDoneOrAPick) {
    sheets = std::make_unique<WindowSheets>(window, *model, services, defaultSheetBuilders());
    show();
    ASSERT_TRUE(openVault());
    model->server().setShowKeySheet(false);  // the new agent key's sheet comes with the first vault
    ASSERT_TRUE(iterateUntil([&] { return !sheets->shown(); }));
    model->editing().select(std::nullopt);

    auto shownSheet = [&]() -> GraphSheet* {
        if (!iterateUntil([&] {
                return sheets->shown() == SheetKind::graph && gtk_widget_get_mapped(GTK_WIDGET(sheets->sheetWindow()));
            }))
            return nullptr;
        return GraphSheet::from(adw_window_get_content(ADW_WINDOW(sheets->sheetWindow())));
    };

    // Without a selection: the whole vault with tags, and no scope to pick.
    model->setShowGraphSheet(true);
    GraphSheet* sheet = shownSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(iterateUntil([&] {
        return gtk_widget_get_width(sheet->root()) >= 760 && gtk_widget_get_height(sheet->root()) >= 560;
    }));
    EXPECT_EQ(gtk_window_get_default_widget(sheets->sheetWindow()), sheet->doneButton());
    EXPECT_FALSE(gtk_widget_is_sensitive(sheet->scopePicker().thisNoteButton()));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(sheet->scopePicker().wholeVaultButton())));
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(sheet->tagsSwitch().switchWidget())));
    ASSERT_TRUE(shows(sheet->graph(), model->graphJSON(false, true)));
    ASSERT_TRUE(settled(*sheet->graph()));

    // The tag switch draws the graph without tags.
    gtk_switch_set_active(GTK_SWITCH(sheet->tagsSwitch().switchWidget()), FALSE);
    ASSERT_TRUE(shows(sheet->graph(), model->graphJSON(false, false)));

    // Return answers "Done": the sheet closes and the request is cleared.
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(iterateUntil([&] { return !sheets->shown(); }));
    EXPECT_FALSE(model->showGraphSheet());

    // With a selection the scope can be picked; it starts with the whole vault and tags again.
    model->editing().selectByPath("Other.md");
    model->setShowGraphSheet(true);
    sheet = shownSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(gtk_widget_is_sensitive(sheet->scopePicker().thisNoteButton()));
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(sheet->tagsSwitch().switchWidget())));
    ASSERT_TRUE(shows(sheet->graph(), model->graphJSON(false, true)));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(sheet->scopePicker().thisNoteButton()), TRUE);
    ASSERT_TRUE(shows(sheet->graph(), model->graphJSON(true, true)));

    // A pick selects the note and closes the sheet.
    post(*sheet->graph(), "'Notes/Plan.md'");
    ASSERT_TRUE(iterateUntil([&] { return !sheets->shown(); }));
    EXPECT_EQ(selectedPath(), "Notes/Plan.md");
    EXPECT_FALSE(model->showGraphSheet());

    // So does a tag's pick, after showing its notes; and the "Done" button itself closes.
    model->setShowGraphSheet(true);
    sheet = shownSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(shows(sheet->graph(), model->graphJSON(false, true)));
    post(*sheet->graph(), "'tag:work'");
    ASSERT_TRUE(iterateUntil([&] { return !sheets->shown(); }));
    EXPECT_EQ(model->navigation().activeTag(), std::optional<std::string>("work"));
    model->setShowGraphSheet(true);
    sheet = shownSheet();
    ASSERT_NE(sheet, nullptr);
    gtk_widget_activate(sheet->doneButton());
    ASSERT_TRUE(iterateUntil([&] { return !sheets->shown(); }));
    EXPECT_FALSE(model->showGraphSheet());
}

}  // namespace
