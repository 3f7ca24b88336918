#include "app/model/note_names.hpp"

#include "kit/vault/vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using welmora::NoteNames;
using welmora::Vault;

// Each name of the notes once, in byte order.
std::vector<std::string> sortedNames(const Vault& vault) {
    std::vector<std::string> names;
    for (const welmora::Note& note : vault.notes()) names.push_back(note.name());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Random creates, deletes and moves of notes and folders, with names that differ in letter case
// only and equal names in different folders: after each change, the names made from the previous
// ones equal those counted afresh, and the previous ones are left as they were.
TEST(NoteNames, FollowingChangesEqualsCountingAfresh) {
    namespace fs = std::filesystem;
    welmora::testing::TempDir dir;
    const std::vector<std::string> folders = {"", "a", "A", "a/b", "x9", "x10"};
    const std::vector<std::string> names = {"n", "N", "note 2", "note 10", "\xc3\xa4", "Index"};
    const std::vector<std::string> extensions = {".md", ".markdown"};
    std::mt19937 random(20261215);
    auto pick = [&](const auto& from) { return from[random() % from.size()]; };
    auto randomPath = [&] {
        const std::string folder = pick(folders);
        return (folder.empty() ? "" : folder + "/") + pick(names) + pick(extensions);
    };
    for (int i = 0; i < 12; ++i) dir.write(randomPath(), "");

    auto vault = std::make_unique<Vault>(dir.path());
    auto counted = std::make_shared<const NoteNames>(vault->notes());
    EXPECT_EQ(counted->names(), sortedNames(*vault));
    for (int step = 0; step < 300; ++step) {
        std::vector<std::string> touched;
        const auto& notes = vault->notes();
        const int kind = step % 50 == 49 ? 4 : static_cast<int>(random() % 4);
        if (kind == 0 || notes.empty()) {  // create
            touched.push_back(randomPath());
            dir.write(touched.back(), "");
        } else if (kind == 1) {  // delete
            touched.push_back(pick(notes).relativePath);
            fs::remove(dir / touched.back());
        } else if (kind == 2) {  // move a note
            const std::string from = pick(notes).relativePath, to = randomPath();
            if (fs::exists(dir / to)) continue;
            fs::create_directories((dir / to).parent_path());
            fs::rename(dir / from, dir / to);
            touched = {from, to};
        } else if (kind == 3) {  // move or delete a folder with everything below it
            const std::string from = pick(folders), to = pick(folders);
            if (from.empty() || !fs::exists(dir / from)) continue;
            touched.push_back(from);
            if (to.empty() || fs::exists(dir / to) || to.starts_with(from + "/")) {
                fs::remove_all(dir / from);
            } else {
                fs::create_directories((dir / to).parent_path());
                fs::rename(dir / from, dir / to);
                touched.push_back(to);
            }
        } else {  // many notes at once, come or gone: counted whole
            if (fs::exists(dir / "many")) {
                fs::remove_all(dir / "many");
            } else {
                for (int i = 0; i < 70; ++i) dir.write("many/n" + std::to_string(i % 9) + "-" + std::to_string(i) + ".md", "");
            }
            touched.push_back("many");
        }
        const Vault::Change change = vault->changesFor(touched);
        auto next = std::make_unique<Vault>(*vault, change);
        auto carried = std::make_shared<const NoteNames>(*counted, *vault, change, *next);
        ASSERT_TRUE(*carried == NoteNames(next->notes())) << "step " << step;
        ASSERT_EQ(carried->names(), sortedNames(*next)) << "step " << step;
        ASSERT_TRUE(*counted == NoteNames(vault->notes())) << "step " << step;
        vault = std::move(next);
        counted = std::move(carried);
    }
}

}  // namespace
