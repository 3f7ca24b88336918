/*
 * These tests cover how notes are turned into a tree of FileNode folders and notes, both built
 * whole and updated after a change. build sorts each level with folders first, in natural order.
 * shape flattens a tree to text so cases compare as strings. A randomized test drives a real Vault
 * through file changes and passes the Change from Vault::update to FileTreeBuilder::update. It
 * then checks that the result equals a whole build and that the previous tree, held through a
 * shared_ptr to const, stays as it was.
 */
#include "app/model/file_tree.hpp"

#include "kit/vault/vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using welmora::FileNode;
using welmora::FileTreeBuilder::build;
using welmora::Note;

// Built from a fixed root, so two calls with the same relative path give equal notes, as
// NodesCarryNamesAndNotes compares.
Note note(const std::string& relativePath) { return Note{"/v/" + relativePath, relativePath}; }

// The tree as text: "id" for a note, "id{...}" for a folder, children comma-separated.
std::string shape(const std::vector<FileNode>& nodes) {
    std::string out;
    for (const auto& node : nodes) {
        if (!out.empty()) out += ",";
        out += node.id;
        // Ids are full relative paths, so {"z.md", "docs/x.md"} gives "docs{docs/x.md},z.md".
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
    // Digit runs compare by value, so 9 sorts before 10. n.md and n.markdown keep their input
    // order in both directions, so ties are kept stable.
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
        // An empty list gives an empty tree, whose shape is the empty string.
        EXPECT_EQ(shape(build(notes)), c.expected) << c.name;
    }
}

TEST(FileTree, NodesCarryNamesAndNotes) {
    // Ids are full paths and names the last segment, with the extension dropped for notes. Folders
    // carry no note, and notes carry no children.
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

// Random creates, deletes and moves of notes and folders on a real folder, with names that
// differ only in letter case and names shared by notes of different folders: after each, the
// tree made from the previous one for the change equals the one built whole, and the previous
// tree is left as it was.
TEST(FileTree, UpdatedTreeEqualsTheOneBuiltWhole) {
    namespace fs = std::filesystem;
    welmora::testing::TempDir dir;
    const fs::path root = dir.path();
    // Folders that differ only in case, such as a and A, and a three-level chain. The names repeat
    // across folders and include a non-ASCII name and numbered names.
    const std::vector<std::string> folders = {"", "a", "A", "a/b", "a/B", "x9", "x10", "Z/deep/er"};
    const std::vector<std::string> names = {"n", "N", "note 2", "note 10", "\xc3\xa4", "b", "Index"};
    const std::vector<std::string> extensions = {".md", ".markdown"};
    // A fixed seed makes every run take the same steps, so the failing step number can be
    // replayed.
    std::mt19937 random(20261215);
    auto pick = [&](const auto& from) { return from[random() % from.size()]; };
    auto randomPath = [&] {
        const std::string folder = pick(folders);
        return (folder.empty() ? "" : folder + "/") + pick(names) + pick(extensions);
    };
    auto write = [&](const std::string& path) {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path) << "text";
    };
    for (int i = 0; i < 12; ++i) write(randomPath());

    welmora::Vault vault(root);
    // Held as a shared_ptr to const, so update can share unchanged subtrees with the previous
    // tree.
    auto tree = std::make_shared<const std::vector<FileNode>>(build(vault.notes()));
    for (int step = 0; step < 300; ++step) {
        std::vector<std::string> touched;
        const auto& notes = vault.notes();
        // Steps 49, 99 and every 50th after take kind 5, the bulk change. A vault with no notes
        // forces a create, since pick cannot draw from an empty list.
        const int kind = step % 50 == 49 ? 5 : static_cast<int>(random() % 5);
        if (kind == 0 || notes.empty()) {  // create
            touched.push_back(randomPath());
            write(touched.back());
        } else if (kind == 1) {  // delete
            touched.push_back(pick(notes).relativePath);
            fs::remove(root / touched.back());
        } else if (kind == 2) {  // move a note, maybe into a folder that does not exist yet
            const std::string from = pick(notes).relativePath, to = randomPath();
            // A rename never overwrites. A skipped step changes nothing, so its checks are skipped
            // too.
            if (fs::exists(root / to)) continue;
            fs::create_directories((root / to).parent_path());
            fs::rename(root / from, root / to);
            // Both the old and the new path go to the vault's update.
            touched = {from, to};
        } else if (kind == 3 || kind == 4) {  // move or delete a folder with everything below it
            const std::string from = pick(folders);
            if (from.empty() || !fs::exists(root / from)) continue;
            touched.push_back(from);
            if (kind == 4) {
                fs::remove_all(root / from);
            } else {
                const std::string to = pick(folders);
                // A folder is never moved into itself or onto an existing path.
                if (to.empty() || fs::exists(root / to) || to.starts_with(from + "/")) continue;
                fs::create_directories((root / to).parent_path());
                fs::rename(root / from, root / to);
                touched.push_back(to);
            }
        } else {  // many notes at once, come or gone: built whole
            const std::string folder = "many";
            if (fs::exists(root / folder)) {
                fs::remove_all(root / folder);
            } else {
                // Seventy notes in one folder, the change the branch comment says is built whole.
                for (int i = 0; i < 70; ++i) write(folder + "/n" + std::to_string(i) + ".md");
            }
            touched.push_back(folder);
        }
        // Built before vault.update, so it matches the old tree. It is compared afterwards to show
        // that tree was left as it was.
        const std::vector<FileNode> before = build(vault.notes());
        const welmora::Vault::Change change = vault.update(touched);
        const auto updated = welmora::FileTreeBuilder::update(tree, change, vault);
        // shape gives a readable failure first. The full comparison then checks names and notes as
        // well.
        ASSERT_EQ(shape(*updated), shape(build(vault.notes()))) << "step " << step;
        ASSERT_TRUE(*updated == build(vault.notes())) << "step " << step;
        ASSERT_TRUE(*tree == before) << "step " << step;
        tree = updated;
    }
}

TEST(FileTree, UpdateSharesTheFoldersItLeaves) {
    welmora::testing::TempDir dir;
    dir.write("kept/deep/a.md", "");
    dir.write("changed/b.md", "");
    welmora::Vault vault(dir.path());
    auto tree = std::make_shared<const std::vector<FileNode>>(build(vault.notes()));
    dir.write("changed/c.md", "");
    // Only changed/c.md is touched.
    const auto updated = welmora::FileTreeBuilder::update(tree, vault.update({"changed/c.md"}), vault);
    ASSERT_EQ(shape(*updated), "changed{changed/b.md,changed/c.md},kept{kept/deep{kept/deep/a.md}}");
    // kept sorts second. Its children are the same object as before, while changed gets new ones.
    EXPECT_EQ((*updated)[1].children, (*tree)[1].children);
    EXPECT_NE((*updated)[0].children, (*tree)[0].children);
}

}  // namespace
