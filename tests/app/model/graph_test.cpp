// The link graph's JSON text, compared byte for byte: the graph view reloads whenever the text
// differs, and the page places it unparsed inside a script element.
#include "app/model/graph_payload.hpp"
#include "model_fixture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

namespace {

using namespace welmora;
using welmora::testing::ModelFixture;

struct Switches {
    bool local;
    bool tags;
};

// With no vault opened, every combination of the two switches gives the same empty payload, with
// no "current" key at all.
TEST(GraphPayload, EmptyWithoutVaultForEverySwitch) {
    ModelFixture f;
    // The four pairs cover every combination of local and tags; the streamed values, printed as 0
    // or 1, name the failing pair.
    for (Switches s : {Switches{false, false}, {false, true}, {true, false}, {true, true}})
        EXPECT_EQ(f.model->graphJSON(s.local, s.tags), R"({"nodes":[],"edges":[]})") << s.local << s.tags;
}

// Each case builds a vault, sets or clears the selection and compares the exact text. Together the
// cases pin note nodes sorted by id ahead of tag nodes, edges sorted by source then target, and
// duplicate edges given once. They also pin which notes local scope keeps and how names are
// escaped.
TEST(GraphPayload, GoldenTexts) {
    // One golden case: the vault's files as path to text, the note to select, the two switches and
    // the exact text expected.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::optional<std::string> selected;  // none: no selection
        Switches switches;
        std::string expected;
    };
    // A links to B and C, B links to C, C links to D, and D links nowhere. With A selected, local
    // scope keeps A, B and C and their three edges but not C to D. With D selected, it reaches C
    // only through C's link into D.
    const std::map<std::string, std::string> triangle = {
        {"A.md", "[[B]] [[C]]\n"}, {"B.md", "[[C]]\n"}, {"C.md", "[[D]]\n"}, {"D.md", "end\n"}};
    // Worked numbers: "[[B]] and [[B]] and [[A]]" yields one A to B edge and no A to A edge, while
    // B's link back adds B to A. "#Work" becomes node "tag:work" titled "#work". In the sorted
    // tags, "beta" comes before "zed" before "zeta" because 'd' is below 't'. "Café.md" precedes
    // "Folder/Note.md" because 'C' is below 'F'.
    const Case cases[] = {
        {"local scope without a selection, with tags", {{"A.md", "#x [[B]]\n"}, {"B.md", "b\n"}}, std::nullopt,
         {true, true}, R"({"nodes":[],"edges":[]})"},
        {"repeated link, self link and a link back",
         {{"A.md", "[[B]] and [[B]] and [[A]]\n"}, {"B.md", "[[A]]\n"}}, "A.md", {false, false},
         R"({"nodes":[{"id":"A.md","title":"A","tags":[]},{"id":"B.md","title":"B","tags":[]}],)"
         R"("edges":[{"source":"A.md","target":"B.md"},{"source":"B.md","target":"A.md"}],"current":"A.md"})"},
        {"a link to a missing note", {{"A.md", "[[Nowhere]]\n"}}, "A.md", {false, false},
         R"({"nodes":[{"id":"A.md","title":"A","tags":[]}],"edges":[],"current":"A.md"})"},
        {"local scope on a lone note", {{"A.md", "alone\n"}, {"B.md", "[[C]]\n"}, {"C.md", "c\n"}}, "A.md",
         {true, false}, R"({"nodes":[{"id":"A.md","title":"A","tags":[]}],"edges":[],"current":"A.md"})"},
        {"local scope on a lone note with tags",
         {{"A.md", "alone #Work #project/alpha\n"}, {"B.md", "#other [[C]]\n"}, {"C.md", "c\n"}}, "A.md",
         {true, true},
         R"({"nodes":[{"id":"A.md","title":"A","tags":[]},)"
         R"({"id":"tag:project\/alpha","title":"#project\/alpha","tags":[],"kind":"tag"},)"
         R"({"id":"tag:work","title":"#work","tags":[],"kind":"tag"}],)"
         R"("edges":[{"source":"A.md","target":"tag:project\/alpha"},{"source":"A.md","target":"tag:work"}],)"
         R"("current":"A.md"})"},
        {"local scope keeps edges between neighbours, not beyond", triangle, "A.md", {true, false},
         R"({"nodes":[{"id":"A.md","title":"A","tags":[]},{"id":"B.md","title":"B","tags":[]},)"
         R"({"id":"C.md","title":"C","tags":[]}],"edges":[{"source":"A.md","target":"B.md"},)"
         R"({"source":"A.md","target":"C.md"},{"source":"B.md","target":"C.md"}],"current":"A.md"})"},
        {"local scope takes the notes linking in", triangle, "D.md", {true, false},
         R"({"nodes":[{"id":"C.md","title":"C","tags":[]},{"id":"D.md","title":"D","tags":[]}],)"
         R"("edges":[{"source":"C.md","target":"D.md"}],"current":"D.md"})"},
        {"tags of the whole vault sorted by character code, shared tags once",
         {{"A.md", "#zeta #Beta\n"}, {"B.md", "#beta #Zed\n"}}, "A.md", {false, true},
         R"({"nodes":[{"id":"A.md","title":"A","tags":[]},{"id":"B.md","title":"B","tags":[]},)"
         R"({"id":"tag:beta","title":"#beta","tags":[],"kind":"tag"},)"
         R"({"id":"tag:zed","title":"#zed","tags":[],"kind":"tag"},)"
         R"({"id":"tag:zeta","title":"#zeta","tags":[],"kind":"tag"}],)"
         R"("edges":[{"source":"A.md","target":"tag:beta"},{"source":"A.md","target":"tag:zeta"},)"
         R"({"source":"B.md","target":"tag:beta"},{"source":"B.md","target":"tag:zed"}],"current":"A.md"})"},
        {"tags left out when not asked for", {{"A.md", "#work\n"}}, "A.md", {false, false},
         R"({"nodes":[{"id":"A.md","title":"A","tags":[]}],"edges":[],"current":"A.md"})"},
        {"the whole vault without a selection marks no note", {{"A.md", "[[B]]\n"}, {"B.md", "b\n"}}, std::nullopt,
         {false, true},
         R"({"nodes":[{"id":"A.md","title":"A","tags":[]},{"id":"B.md","title":"B","tags":[]}],)"
         R"("edges":[{"source":"A.md","target":"B.md"}]})"},
        {"slashes escaped, non-ASCII kept as UTF-8",
         {{"Folder/Note.md", "[[Café]]\n"}, {"Café.md", "c\n"}}, "Café.md", {false, false},
         R"({"nodes":[{"id":"Café.md","title":"Café","tags":[]},{"id":"Folder\/Note.md","title":"Note","tags":[]}],)"
         R"("edges":[{"source":"Folder\/Note.md","target":"Café.md"}],"current":"Café.md"})"},
        {"names that would end or comment out the script element (a folder named \"<\")",
         {{"<!--<script>.md", "[[script> & more]]\n"}, {"</script> & more.md", "x\n"}}, "<!--<script>.md",
         {false, false},
         R"({"nodes":[{"id":"\u003c!--\u003cscript\u003e.md","title":"\u003c!--\u003cscript\u003e","tags":[]},)"
         R"({"id":"\u003c\/script\u003e \u0026 more.md","title":"script\u003e \u0026 more","tags":[]}],)"
         R"("edges":[{"source":"\u003c!--\u003cscript\u003e.md","target":"\u003c\/script\u003e \u0026 more.md"}],)"
         R"("current":"\u003c!--\u003cscript\u003e.md"})"},
    };
    // Each case gets a fresh fixture, so no vault, selection or watcher carries over from the case
    // before.
    for (const auto& c : cases) {
        ModelFixture f;
        // A path such as "Folder/Note.md" places the note in a subfolder: its id keeps the folder,
        // while its title, "Note", does not.
        for (const auto& [path, text] : c.files) f.vaultDir.write(path, text);
        ASSERT_TRUE(f.openAndWait(f.vaultDir.path())) << c.name;
        // A case without a selection clears it, which is what drops "current" from the payload or,
        // in local scope, empties it.
        f.model->editing().select(c.selected ? std::optional<Note>(f.note(*c.selected)) : std::nullopt);
        std::string text = f.model->graphJSON(c.switches.local, c.switches.tags);
        EXPECT_EQ(text, c.expected) << c.name;
        EXPECT_EQ(text.find("</"), std::string::npos) << c.name;
        // A second call on unchanged state must give identical bytes, since any difference would
        // make the graph view reload for nothing.
        EXPECT_EQ(f.model->graphJSON(c.switches.local, c.switches.tags), text) << c.name << ": same state, same text";
    }
}

// The mark follows the selection in both scopes, and leaves a selected note the vault no longer
// holds (deleted by another program under unsaved text) unmarked.
TEST(GraphPayload, MarksTheSelectedNoteWhileTheVaultHoldsIt) {
    ModelFixture f;
    f.vaultDir.write("A.md", "[[B]]\n");
    f.vaultDir.write("B.md", "b\n");
    f.vaultDir.write("C.md", "c\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    // Parses the payload rather than comparing text, and maps a missing "current" key to "(none)",
    // which none of the note paths used here can equal.
    auto current = [&](bool local) {
        const nlohmann::json payload = nlohmann::json::parse(f.model->graphJSON(local, false));
        return payload.contains("current") ? payload["current"].get<std::string>() : std::string("(none)");
    };
    // C has no links at all, so in local scope it stands alone yet is still marked; A and B are
    // linked to each other.
    for (const char* path : {"B.md", "C.md", "A.md"}) {
        f.model->editing().select(f.note(path));
        EXPECT_EQ(current(false), path);
        EXPECT_EQ(current(true), path);
    }
    // Clearing the selection drops the mark from the whole-vault payload.
    f.model->editing().select(std::nullopt);
    EXPECT_EQ(current(false), "(none)");

    f.model->editing().select(f.note("B.md"));
    // The unsaved edit comes before the outside deletion, so the selection survives the reload
    // that follows.
    f.model->editing().onEditorChange(f.note("B.md"), "b and more\n");
    ASSERT_TRUE(f.model->editing().isDirty());
    std::filesystem::remove(f.vaultDir / "B.md");
    // Waits until the watched folder has been reread without B.md and no load is still running.
    ASSERT_TRUE(f.until([&] { return f.model->vault()->note("B.md") == nullptr && !f.model->isLoading(); }));
    ASSERT_EQ(f.model->selectedNote()->relativePath, "B.md") << "unsaved text keeps its note selected";
    EXPECT_EQ(current(false), "(none)");
    // Local scope is centred on the selected note; with that note gone from the vault there is no
    // centre, so nothing is listed.
    EXPECT_EQ(f.model->graphJSON(true, false), R"({"nodes":[],"edges":[]})") << "no node, no mark";
}

TEST(GraphString, Escapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a/b", R"("a\/b")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\t\r\b\f\x01\x1f", R"("\n\t\r\b\f\u0001\u001f")"},
        {"<>&", R"("\u003c\u003e\u0026")"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
        {"\xE2\x80\xA6 é 日本", "\"\xE2\x80\xA6 é 日本\""},
    };
    for (const auto& c : cases) EXPECT_EQ(graphString(c.in), c.out) << c.in;
}

}  // namespace
