#include "app/model/file_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using welmora::FileNode;
using welmora::FileTreeBuilder::build;
using welmora::Note;

Note note(const std::string& relativePath) { return Note{"/v/" + relativePath, relativePath}; }

// The tree as text: "id" for a note, "id{...}" for a folder, children comma-separated.
std::string shape(const std::vector<FileNode>& nodes) {
    std::string out;
    for (const auto& node : nodes) {
        if (!out.empty()) out += ",";
        out += node.id;
        if (node.children) out += "{" + shape(*node.children) + "}";
    }
    return out;
}

TEST(FileTree, BuildsFoldersFirstInNaturalOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;  // in vault order
        std::string expected;
    };
    const Case cases[] = {
        {"no notes", {}, ""},
        {"numbers by value, then letters", {"b.md", "a.md", "10.md", "9.md"}, "9.md,10.md,a.md,b.md"},
        {"a folder before a note", {"z.md", "docs/x.md"}, "docs{docs/x.md},z.md"},
        {"nested folders first at every level", {"a/b/c.md", "a/d.md"}, "a{a/b{a/b/c.md},a/d.md}"},
        {"equal names keep the vault order", {"n.md", "n.markdown"}, "n.md,n.markdown"},
        {"equal names keep the vault order, reversed", {"n.markdown", "n.md"}, "n.markdown,n.md"},
        {"folders by natural order", {"x10/a.md", "x9/a.md", "X1/a.md"}, "X1{X1/a.md},x9{x9/a.md},x10{x10/a.md}"},
        {"doubled slashes make no empty folder", {"p//q.md"}, "p{p//q.md}"},
    };
    for (const auto& c : cases) {
        std::vector<Note> notes;
        for (const auto& p : c.paths) notes.push_back(note(p));
        EXPECT_EQ(shape(build(notes)), c.expected) << c.name;
    }
}

TEST(FileTree, NodesCarryNamesAndNotes) {
    auto tree = build({note("z.md"), note("docs/2024/x.md")});
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].name, "docs");
    EXPECT_FALSE(tree[0].note);
    ASSERT_TRUE(tree[0].children);
    EXPECT_EQ((*tree[0].children)[0].id, "docs/2024");
    EXPECT_EQ((*tree[0].children)[0].name, "2024");
    const FileNode& x = (*(*tree[0].children)[0].children)[0];
    EXPECT_EQ(x.name, "x");
    EXPECT_EQ(x.note, note("docs/2024/x.md"));
    EXPECT_FALSE(x.children);
    EXPECT_EQ(tree[1].name, "z");
    EXPECT_FALSE(tree[1].isFolder());
}

}  // namespace
