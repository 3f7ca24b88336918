// The model's vault session: after saves, note operations and outside changes, updated for the
// touched paths only, the model answers exactly as a vault opened afresh on the same files.
#include "model_fixture.hpp"
#include "support/fine_clock.hpp"

#include "app/model/vault_session.hpp"
#include "kit/support/files.hpp"
#include "kit/vault/index_cache.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault_watcher.hpp"
#include "kit/vault/vault.hpp"
#include "support/descriptor_shortage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace {

using namespace welmora;
using welmora::testing::ModelFixture;
namespace fs = std::filesystem;

// Every answer of the vault and its indexes that the window shows.
struct Answers {
    std::vector<std::string> notes;
    std::vector<FileNode> tree;
    std::map<std::string, std::vector<std::string>> backlinks;   // target -> sources with their text
    std::map<std::string, std::vector<std::string>> unresolved;  // note -> link targets naming no note
    std::vector<std::string> tagCounts;
    std::map<std::string, std::vector<std::string>> tagged;  // tag -> notes
    std::map<std::string, std::vector<std::string>> searches;  // query -> hits in order
    std::vector<std::string> noteNames;
    std::vector<std::string> tagNames;
    std::map<std::string, std::vector<std::string>> mentions;  // note -> notes it names unlinked, with counts

    friend bool operator==(const Answers&, const Answers&) = default;
};

const char* const kQueries[] = {"alpha", "beta", "gamma delta", "project", "common"};

Answers answersOf(const Vault& vault, const std::vector<FileNode>& tree, const LinkIndex& links, const TagIndex& tags,
                  SearchIndex& search, std::vector<std::string> noteNames, std::vector<std::string> tagNames,
                  const MentionScanner::NameTable* mentionNames) {
    Answers a;
    a.tree = tree;
    for (const Note& note : vault.notes()) {
        a.notes.push_back(note.relativePath);
        for (const Backlink& link : links.backlinks(note))
            a.backlinks[note.relativePath].push_back(link.source.relativePath + "|" + link.displayText);
        for (const Wikilink& link : links.outgoingLinks(note))
            if (!links.isResolved(link, &note)) a.unresolved[note.relativePath].push_back(link.target);
        for (const Mention& mention : MentionScanner::unlinkedMentions(note, vault, links, mentionNames))
            a.mentions[note.relativePath].push_back(mention.targetPath + "=" + std::to_string(mention.count));
    }
    for (const TagCount& count : tags.tagCounts()) {
        a.tagCounts.push_back(count.tag + "=" + std::to_string(count.count));
        for (const Note& note : tags.notes(count.tag)) a.tagged[count.tag].push_back(note.relativePath);
    }
    for (const char* query : kQueries)
        for (const SearchResult& hit : search.search(query, 50))
            a.searches[query].push_back(hit.relativePath + "|" + hit.title + "|" + hit.snippet);
    a.noteNames = std::move(noteNames);
    a.tagNames = std::move(tagNames);
    return a;
}

Answers modelAnswers(const AppModel& model) {
    const VaultSession& session = model.session();
    return answersOf(*session.vault(), model.fileTree(), *session.links(), *session.tags(), *session.search(),
                     model.editing().editorNoteNames(), model.editing().editorTags(), session.mentionNames().get());
}

// What opening the folder now gives.
Answers freshAnswers(const fs::path& root) {
    VaultSession::Loaded fresh;
    fresh.build(root);
    return answersOf(*fresh.vault, *fresh.fileTree, *fresh.links, *fresh.tags, *fresh.search, *fresh.noteNames,
                     fresh.tagNames, nullptr);
}

// Each field apart, so that a failure names the fields that differ.
void expectSameFields(const Answers& got, const Answers& expected) {
    EXPECT_EQ(got.notes, expected.notes);
    EXPECT_TRUE(got.tree == expected.tree);
    EXPECT_EQ(got.backlinks, expected.backlinks);
    EXPECT_EQ(got.unresolved, expected.unresolved);
    EXPECT_EQ(got.tagCounts, expected.tagCounts);
    EXPECT_EQ(got.tagged, expected.tagged);
    EXPECT_EQ(got.searches, expected.searches);
    EXPECT_EQ(got.noteNames, expected.noteNames);
    EXPECT_EQ(got.tagNames, expected.tagNames);
    EXPECT_EQ(got.mentions, expected.mentions);
}

std::string describe(const Answers& a) {
    std::ostringstream out;
    out << "notes:";
    for (const auto& n : a.notes) out << " " << n;
    out << "\nbacklinks:";
    for (const auto& [k, v] : a.backlinks) {
        out << " " << k << "<-[";
        for (const auto& s : v) out << s << ",";
        out << "]";
    }
    out << "\nunresolved:";
    for (const auto& [k, v] : a.unresolved) {
        out << " " << k << "->[";
        for (const auto& s : v) out << s << ",";
        out << "]";
    }
    out << "\ntags:";
    for (const auto& t : a.tagCounts) out << " " << t;
    out << "\nsearches:";
    for (const auto& [k, v] : a.searches) out << " " << k << ":" << v.size();
    out << "\nnames: " << a.noteNames.size() << " tag names: " << a.tagNames.size() << " tree: " << a.tree.size() << "\n";
    return out.str();
}

std::size_t envNumber(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    return static_cast<std::size_t>(std::strtoull(value, nullptr, 10));
}

// Makes random note texts and picks random notes of the vault.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    std::string name() {
        static const char* const names[] = {"Alpha", "Beta", "Gamma", "Delta", "Project", "Notes", "alpha", "Inbox"};
        return std::string(names[below(std::size(names))]) + (below(3) == 0 ? "" : " " + std::to_string(below(6)));
    }
    std::string folder() {
        static const char* const folders[] = {"", "", "work/", "work/deep/", "home/"};
        return folders[below(std::size(folders))];
    }
    std::string text() {
        static const char* const words[] = {"alpha", "beta", "gamma", "delta", "project", "common", "plain", "words"};
        std::string out;
        if (below(3) == 0) out += "---\ntags: [" + tag() + ", " + tag() + "]\n---\n";
        out += "# " + name() + "\n\n";
        for (int i = 0, n = 3 + static_cast<int>(below(8)); i < n; ++i) {
            switch (below(5)) {
                case 0: out += "[[" + name() + "]] "; break;
                case 1: out += "#" + tag() + " "; break;
                case 2: out += "[md](" + folder() + name() + ".md) "; break;
                default: out += std::string(words[below(std::size(words))]) + " "; break;
            }
        }
        return out + "\n";
    }
    std::string tag() {
        static const char* const tags[] = {"todo", "idea", "work/plan", "Idea", "later"};
        return tags[below(std::size(tags))];
    }
    std::string pick(const Vault& vault) { return vault.notes()[below(vault.notes().size())].relativePath; }

private:
    std::mt19937_64 random_;
};

TEST(VaultSession, EveryStepAnswersAsAVaultOpenedAfresh) {
    const std::uint64_t seed = envNumber("WELMORA_DIFF_SEED", 20261214);
    const std::size_t steps = envNumber("WELMORA_DIFF_STEPS", 30);
    Generator gen(seed);
    ModelFixture f;
    for (int i = 0; i < 24; ++i) f.vaultDir.write(gen.folder() + gen.name() + ".md", gen.text());
    f.vaultDir.write("common.md", "# Common\n\ncommon alpha [[Beta]] #todo\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    const fs::path root = f.model->vault()->root();

    for (std::size_t step = 0; step < steps; ++step) {
        const Vault& vault = *f.model->vault();
        const std::size_t kind = vault.notes().size() < 4 ? 2 : gen.below(10);
        std::string what;
        switch (kind) {
            case 0: {  // the window's save of the selected note
                const std::string path = gen.pick(vault);
                f.model->editing().selectByPath(path);
                what = "save " + path;
                ASSERT_TRUE(f.model->editing().save(gen.text()));
                break;
            }
            case 1: {  // an outside write
                const std::string path = gen.pick(vault);
                what = "write " + path;
                f.vaultDir.write(path, gen.text());
                break;
            }
            case 2: {  // an outside create
                const std::string path = gen.folder() + gen.name() + ".md";
                what = "create " + path;
                f.vaultDir.write(path, gen.text());
                break;
            }
            case 3: {  // an outside delete
                const std::string path = gen.pick(vault);
                what = "delete " + path;
                fs::remove(root / path);
                break;
            }
            case 4: {  // an outside rename or move
                const std::string from = gen.pick(vault);
                const std::string to = gen.folder() + gen.name() + ".md";
                what = "rename " + from + " -> " + to;
                fs::create_directories((root / to).parent_path());
                if (!fs::exists(root / to)) fs::rename(root / from, root / to);
                break;
            }
            case 5: {  // the window's new note
                const std::string name = gen.name();
                what = "new note " + name;
                f.model->notes().newNote(name, gen.folder());
                break;
            }
            case 6: {  // the window's rename or move, links rewritten
                const Note note = f.note(gen.pick(vault));
                if (gen.below(2) == 0) {
                    const std::string name = gen.name();
                    what = "rename note " + note.relativePath + " -> " + name;
                    f.model->notes().renameNote(note, name);
                } else {
                    const std::string folder = gen.folder();
                    what = "move note " + note.relativePath + " -> " + folder;
                    f.model->notes().moveNote(note, folder);
                }
                break;
            }
            case 7: {  // the window's delete
                const Note note = f.note(gen.pick(vault));
                what = "delete note " + note.relativePath;
                f.model->notes().deleteNote(note);
                break;
            }
            default: {  // an outside move or removal of a whole folder
                static const char* const folders[] = {"work", "work/deep", "home", "archive", "home/old"};
                const std::string from = folders[gen.below(std::size(folders))];
                const std::string to = folders[gen.below(std::size(folders))];
                if (!fs::is_directory(root / from)) {
                    what = "no folder " + from;
                } else if (kind == 8 || fs::exists(root / to) || to.starts_with(from + "/")) {
                    what = "remove folder " + from;
                    fs::remove_all(root / from);
                } else {
                    what = "move folder " + from + " -> " + to;
                    fs::create_directories((root / to).parent_path());
                    fs::rename(root / from, root / to);
                }
                break;
            }
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        // The window's note operations write on the model's worker: the files are known once
        // they are done. Outside changes arrive through the watcher after its quiet period: wait
        // until the model has taken them, then until nothing more runs.
        if (kind >= 5) {
            ASSERT_TRUE(f.until([&] { return !f.model->isServiceBusy(); }));
            ASSERT_TRUE(f.idle());
        }
        Answers expected = freshAnswers(root);
        const bool same = f.until([&] { return !f.model->isLoading() && modelAnswers(*f.model) == expected; });
        ASSERT_TRUE(f.idle());
        expected = freshAnswers(root);
        const Answers got = modelAnswers(*f.model);
        expectSameFields(got, expected);
        ASSERT_TRUE(same && got == expected) << "model:\n" << describe(got) << "fresh:\n" << describe(expected);
    }
}

// Overwrites the file in place with text of the same size and puts its modification time back:
// only the change time tells the edit apart.
void editKeepingSizeAndTime(const fs::path& file) {
    const auto modified = fs::last_write_time(file);
    std::string text = files::readFile(file);
    for (char& c : text) {
        if (c >= 'a' && c <= 'y') {
            c = static_cast<char>(c + 1);
        } else if (c == 'z') {
            c = 'a';
        }
    }
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    fs::last_write_time(file, modified);
}

// The ways a kept cache is found spoiled at the next start.
void spoilCache(const fs::path& folder, std::size_t how) {
    const fs::path notes = folder / "notes";
    fs::path database;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".db") database = entry.path();
    auto flipByte = [](const fs::path& file) {
        std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
        io.seekg(0, std::ios::end);
        const auto size = static_cast<std::streamoff>(io.tellg());
        if (size == 0) return;
        char c = 0;
        io.seekg(size / 2);
        io.get(c);
        io.seekp(size / 2);
        io.put(static_cast<char>(c ^ 0x5a));
    };
    switch (how) {
        case 0: fs::resize_file(notes, fs::file_size(notes) / 2); break;
        case 1: flipByte(notes); break;
        case 2:
            if (!database.empty()) flipByte(database);
            break;
        case 3:
            if (!database.empty()) fs::remove(database);
            break;
        default: std::ofstream(notes, std::ios::trunc) << "garbage"; break;
    }
}

TEST(VaultSessionCache, EveryReopenAnswersAsAVaultReadAfresh) {
    // A start right after another reads no note again.
    const welmora::testing::FineClock fine;
    const std::uint64_t seed = envNumber("WELMORA_DIFF_SEED", 20261215);
    const std::size_t steps = envNumber("WELMORA_DIFF_STEPS", 30);
    Generator gen(seed);
    ModelFixture f;
    for (int i = 0; i < 40; ++i) f.vaultDir.write(gen.folder() + gen.name() + ".md", gen.text());
    f.vaultDir.write("common.md", "# Common\n\ncommon alpha [[Beta]] #todo\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_FALSE(f.model->session().openReading().fromCache);
    const fs::path root = f.model->vault()->root();
    const fs::path cache = f.indexCacheFolder() / IndexCache::folderFor(root).filename();

    // The model ends (keeping its indexes: whole, or on a quick end only what changed, as on
    // SIGTERM, chosen by a generator of its own), `between` changes the files, and a new model
    // opens the vault, as at the next start.
    Generator quickEnds(seed + 1);
    auto restart = [&](const std::function<void()>& between) {
        if (quickEnds.below(2) == 0) f.model->keepIndexesForAQuickEnd();
        f.subscription.cancel();
        f.editingSubscription.cancel();
        f.model.reset();
        between();
        f.create();
        return f.openAndWait(root);
    };
    auto pick = [&] {
        std::vector<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().extension() == ".md") paths.push_back(entry.path().lexically_relative(root).string());
        std::sort(paths.begin(), paths.end());
        return paths.empty() ? std::string() : paths[gen.below(paths.size())];
    };
    // One change made outside while no model runs; answers what it was.
    auto changeOutside = [&]() -> std::string {
        const std::string path = pick();
        switch (path.empty() ? 1 : gen.below(6)) {
            case 0: editKeepingSizeAndTime(root / path); return "same-size edit " + path;
            case 1: {
                const std::string made = gen.folder() + gen.name() + ".md";
                f.vaultDir.write(made, gen.text());
                return "create " + made;
            }
            case 2: fs::remove(root / path); return "delete " + path;
            case 3: {
                const std::string to = gen.folder() + gen.name() + ".md";
                fs::create_directories((root / to).parent_path());
                if (fs::exists(root / to)) return "no move onto " + to;
                fs::rename(root / path, root / to);
                return "move " + path + " -> " + to;
            }
            case 4: f.vaultDir.write(path, gen.text()); return "write " + path;
            default: {
                static const char* const folders[] = {"work", "work/deep", "home", "archive", "home/old"};
                const std::string from = folders[gen.below(std::size(folders))];
                const std::string to = folders[gen.below(std::size(folders))];
                if (!fs::is_directory(root / from) || fs::exists(root / to) || to.starts_with(from + "/")) return "no folder move";
                fs::create_directories((root / to).parent_path());
                fs::rename(root / from, root / to);
                return "move folder " + from + " -> " + to;
            }
        }
    };

    for (std::size_t step = 0; step < steps; ++step) {
        std::string what;
        bool unchanged = false;
        switch (gen.below(6)) {
            case 0:
            case 1:
            case 2: {  // outside changes between runs
                ASSERT_TRUE(restart([&] {
                    for (std::size_t i = 0, n = 1 + gen.below(3); i < n; ++i) what += changeOutside() + "; ";
                }));
                break;
            }
            case 3: {  // a spoiled cache, and a change
                const std::size_t how = gen.below(5);
                what = "spoiled cache (" + std::to_string(how) + "); ";
                ASSERT_TRUE(restart([&] {
                    spoilCache(cache, how);
                    what += changeOutside();
                }));
                break;
            }
            case 4: {  // changes while the model runs, kept when it ends
                const std::string path = f.model->vault()->notes()[gen.below(f.model->vault()->notes().size())].relativePath;
                what = "saved " + path;
                f.model->editing().selectByPath(path);
                ASSERT_TRUE(f.model->editing().save(gen.text()));
                // Outside writes reach the model after the watcher's quiet period: the notes'
                // stamps it keeps then tell them apart, and the next start trusts them.
                const std::string written = pick();
                what += ", wrote " + written;
                f.vaultDir.write(written, gen.text());
                const std::string made = gen.folder() + gen.name() + ".md";
                if (!fs::exists(root / made)) {
                    what += ", created " + made;
                    f.vaultDir.write(made, gen.text());
                }
                const Answers now = freshAnswers(root);
                ASSERT_TRUE(f.until([&] { return !f.model->isLoading() && modelAnswers(*f.model) == now; })) << what;
                if (gen.below(3) == 0) {
                    what += ", reloaded";
                    f.model->reload();
                }
                ASSERT_TRUE(f.idle());
                ASSERT_TRUE(restart([] {}));
                break;
            }
            default: {  // nothing changed: once started again, nothing is read
                what = "unchanged";
                unchanged = true;
                ASSERT_TRUE(restart([] {}));
                ASSERT_TRUE(restart([] {}));
                break;
            }
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        if (unchanged) {
            EXPECT_TRUE(f.model->session().openReading().fromCache);
            EXPECT_EQ(f.model->session().openReading().notesRead, 0u);
        }
        // Changes the watcher saw after the reading are taken in too.
        ASSERT_TRUE(f.idle());
        const Answers expected = freshAnswers(root);
        const Answers got = modelAnswers(*f.model);
        expectSameFields(got, expected);
        ASSERT_TRUE(got == expected) << "model:\n" << describe(got) << "fresh:\n" << describe(expected);
    }
}

// Two models on one vault at once (two windows' processes): the second cannot take the database
// the first holds and reads the vault whole; each keeps its own indexes when it ends, and the
// next start answers as a vault read afresh whichever kept last.
// Opening tells of the walked vault once, before the indexes are made, and returns that very
// vault: from the cache, with no cache yet, and with a spoiled one.
TEST(VaultSessionCache, OpeningTellsOfTheVaultItReturns) {
    ModelFixture f;
    f.vaultDir.write("a.md", "# A\n\n[[b]] #tag\n");
    f.vaultDir.write("sub/b.md", "# B\n");
    const fs::path root = f.vaultDir.path();
    const IndexCache cache(f.indexCacheFolder() / "walked");
    struct Case {
        const char* name;
        std::function<void()> before;
        bool fromCache;
    };
    const Case cases[] = {
        {"no cache yet", [] {}, false},
        {"kept", [] {}, true},
        {"spoiled", [&] { spoilCache(cache.folder(), 1); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        std::vector<const Vault*> told;
        IndexCache::Indexes made = cache.open(root, [&](const Vault* vault) { told.push_back(vault); });
        EXPECT_EQ(made.fromCache, c.fromCache);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told.front(), made.vault.get());
        EXPECT_EQ(made.vault->notes().size(), 2u);
        ASSERT_TRUE(cache.save(*made.vault, made.links, made.tags, *made.search, made.stamps));
    }
}

TEST(VaultSessionCache, TwoModelsOnOneVaultKeepIndexesThatStillAnswerAsAFreshReading) {
    Generator gen(20261216);
    ModelFixture f;
    for (int i = 0; i < 12; ++i) f.vaultDir.write(gen.folder() + gen.name() + ".md", gen.text());
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    const fs::path root = f.model->vault()->root();
    for (const bool firstEndsFirst : {true, false}) {
        SCOPED_TRACE(firstEndsFirst ? "the first model ends first" : "the second model ends first");
        auto second = std::make_unique<AppModel>(f.main, f.services());
        second->open(root);
        ASSERT_TRUE(f.until([&] { return second->vault() && !second->isLoading() && !second->reloadPending(); }));
        EXPECT_FALSE(second->session().openReading().fromCache);
        f.vaultDir.write("Shared change.md", "# Shared change\n\n[[Alpha]] #idea common\n");
        const Answers expected = freshAnswers(root);
        ASSERT_TRUE(f.until([&] {
            return !f.model->isLoading() && !second->isLoading() && modelAnswers(*f.model) == expected &&
                   modelAnswers(*second) == expected;
        }));
        ASSERT_TRUE(f.idle());
        if (firstEndsFirst) {
            f.subscription.cancel();
            f.editingSubscription.cancel();
            f.model.reset();
            second.reset();
        } else {
            second.reset();
            f.subscription.cancel();
            f.editingSubscription.cancel();
            f.model.reset();
        }
        f.vaultDir.write("After both.md", "# After both\n\n[[Shared change]] " + gen.text());
        f.create();
        ASSERT_TRUE(f.openAndWait(root));
        EXPECT_TRUE(f.model->session().openReading().fromCache);
        const Answers now = freshAnswers(root);
        const Answers got = modelAnswers(*f.model);
        ASSERT_TRUE(got == now) << "model:\n" << describe(got) << "fresh:\n" << describe(now);
        fs::remove(root / "Shared change.md");
        fs::remove(root / "After both.md");
        ASSERT_TRUE(f.until([&] { return !f.model->isLoading() && modelAnswers(*f.model) == freshAnswers(root); }));
    }
}

// An end that cannot wait (a termination request at logout) keeps only what changed since the
// cache's file of notes was written: that file stays as it was, the notes changed since are named
// beside it, and the next start reads those alone and answers as a vault read afresh. That start
// then folds them into the file of notes, so that runs which all end so do not pile them up, and
// the start after it reads nothing. Changes kept beside a file of notes that is no longer theirs
// are passed over.
TEST(VaultSessionCache, AQuickEndKeepsOnlyWhatChangedAndTheNextStartReadsOnlyThat) {
    const welmora::testing::FineClock fine;
    Generator gen(20261217);
    ModelFixture f;
    for (int i = 0; i < 30; ++i) f.vaultDir.write("note " + std::to_string(i) + ".md", gen.text() + " [[note " + std::to_string(i + 1) + "]]\n");
    welmora::testing::letTheClockTick();
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    ASSERT_TRUE(f.idle());
    const fs::path root = f.model->vault()->root();
    const fs::path cache = f.indexCacheFolder() / IndexCache::folderFor(root).filename();
    // The whole reading is kept on the worker after it is shown: waited for, not assumed.
    ASSERT_TRUE(f.until([&] { return fs::exists(cache / "notes"); }));

    // The model ends: quickly (as on SIGTERM) or not; `between` looks at what it left and changes
    // files; a new model opens and keeps what it must at once.
    auto restart = [&](bool quickly, const std::function<void()>& between) {
        if (quickly) f.model->keepIndexesForAQuickEnd();
        f.subscription.cancel();
        f.editingSubscription.cancel();
        f.model.reset();
        between();
        f.create();
        return f.openAndWait(root) && f.idle();
    };
    // Changes made while the model runs, once it answers for them: a save, a note made outside
    // and a note deleted outside.
    auto change = [&](const std::string& saved, const std::string& made, const std::string& gone) {
        f.model->editing().selectByPath(saved);
        ASSERT_TRUE(f.model->editing().save("# Saved\n\ncommon alpha [[" + made.substr(0, made.size() - 3) + "]]\n"));
        f.vaultDir.write(made, "# Made\n\nbeta [[note 3]] #fresh\n");
        fs::remove(root / gone);
        const Answers now = freshAnswers(root);
        ASSERT_TRUE(f.until([&] { return !f.model->isLoading() && modelAnswers(*f.model) == now; }));
        ASSERT_TRUE(f.idle());
        welmora::testing::letTheClockTick();
    };
    auto expectFresh = [&] {
        const Answers expected = freshAnswers(root);
        const Answers got = modelAnswers(*f.model);
        ASSERT_TRUE(got == expected) << "model:\n" << describe(got) << "fresh:\n" << describe(expected);
    };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string before = files::readFile(cache / "notes");
        change("note " + std::to_string(1 + 4 * round) + ".md", "made " + std::to_string(round) + ".md",
               "note " + std::to_string(2 + 4 * round) + ".md");
        ASSERT_TRUE(restart(true, [&] {
            EXPECT_EQ(files::readFile(cache / "notes"), before) << "the whole was written again";
            EXPECT_TRUE(fs::exists(cache / "notes-changes"));
        }));
        EXPECT_TRUE(f.model->session().openReading().fromCache);
        EXPECT_EQ(f.model->session().openReading().notesRead, 2u) << "the saved note and the one made";
        expectFresh();
        // Folded in at once.
        EXPECT_NE(files::readFile(cache / "notes"), before);
        EXPECT_FALSE(fs::exists(cache / "notes-changes"));
    }
    ASSERT_TRUE(restart(true, [] {}));
    EXPECT_EQ(f.model->session().openReading().notesRead, 0u);

    // Changes kept beside another file of notes (this one's earlier self) are passed over: the
    // database no longer fits, and the vault is read whole, never answered wrongly.
    change("note 11.md", "made 3.md", "note 12.md");
    std::string changes;
    ASSERT_TRUE(restart(true, [&] { changes = files::readFile(cache / "notes-changes"); }));
    change("note 13.md", "made 4.md", "note 14.md");
    ASSERT_TRUE(restart(true, [&] {
        // The changes of the first quick end put back in place of this one's.
        std::ofstream(cache / "notes-changes", std::ios::trunc | std::ios::binary) << changes;
    }));
    EXPECT_FALSE(f.model->session().openReading().fromCache);
    EXPECT_EQ(f.model->session().openReading().notesRead, f.model->vault()->notes().size());
    expectFresh();
}

}  // namespace

namespace {

using namespace welmora;
using welmora::testing::ModelFixture;
namespace fs = std::filesystem;

std::vector<std::string> backlinkSources(const LinkIndex& links, const Vault& vault, const std::string& target) {
    std::vector<std::string> sources;
    if (const Note* note = vault.note(target))
        for (const Backlink& link : links.backlinks(*note)) sources.push_back(link.source.relativePath);
    return sources;
}

// Saves update the indexes by bringing the replaced ones forward rather than copying: indexes
// that anything still holds are never the ones brought forward, and every save still answers as
// a vault opened afresh.
TEST(VaultSession, ChangesReadWithoutDescriptorsAreReadAgainAndNoNoteDropsOut) {
    // Notes changed on disk while the process has no descriptor left cannot be looked at: the
    // lists keep them as they were and say so, where the notes dropped out (and stayed out),
    // and once descriptors are back the same changes are read without any further event.
#ifdef __SANITIZE_ADDRESS__
    // The undefined-behaviour checks test an object's type through a pipe the first time they
    // meet it, and the model meets types here that no test can meet for it beforehand; the
    // ThreadSanitizer run of these tests runs this one.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own; the ThreadSanitizer run covers this";
#endif
    ModelFixture f;
    f.vaultDir.write("a.md", "[[b]] and [[d]]\n");
    f.vaultDir.write("b.md", "# B\n");
    f.vaultDir.write("c.md", "plain\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    // The files are opened while descriptors last; the changes are written and closed without.
    const int b = ::open((f.vaultDir / "b.md").c_str(), O_WRONLY | O_CLOEXEC);
    const int d = ::open((f.vaultDir / "d.md").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(b, 0);
    ASSERT_GE(d, 0);
    ASSERT_TRUE(f.until([&] { return f.model->vault()->note("d.md") != nullptr; }));
    ASSERT_TRUE(f.idle());
    const std::vector<std::string> before = {"a.md", "b.md", "c.md", "d.md"};
    {
        welmora::testing::NoDescriptorsLeft shortage;
        const std::string bText = "# B changed #fresh\n";
        const std::string dText = "now [[c]]\n";
        EXPECT_EQ(::pwrite(b, bText.data(), bText.size(), 0), static_cast<ssize_t>(bText.size()));
        EXPECT_EQ(::write(d, dText.data(), dText.size()), static_cast<ssize_t>(dText.size()));
        // Closed in place: the numbers stay taken, so none comes free for the reading.
        ::dup2(placeholder, b);
        ::dup2(placeholder, d);
        EXPECT_TRUE(f.until([&] { return f.model->status().starts_with("Could not read the vault's changes just now"); }))
            << f.model->status();
        std::vector<std::string> notes;
        for (const Note& note : f.model->vault()->notes()) notes.push_back(note.relativePath);
        EXPECT_EQ(notes, before);
        EXPECT_TRUE(f.model->session().links()->isResolved(Wikilink{"b", {}, {}, {}, false, "[[b]]"}, &f.note("a.md")));
    }
    for (const int fd : {b, d, placeholder}) ::close(fd);
    ASSERT_TRUE(f.until([&] { return !f.model->session().tags()->notes("fresh").empty(); }));
    ASSERT_TRUE(f.idle());
    expectSameFields(modelAnswers(*f.model), freshAnswers(f.vaultDir.path()));
}

TEST(VaultSession, IndexesHeldElsewhereAreNeverChangedByLaterSaves) {
    ModelFixture f;
    f.vaultDir.write("Target.md", "# Target\n");
    f.vaultDir.write("a.md", "plain\n");
    f.vaultDir.write("b.md", "plain\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    const fs::path root = f.model->vault()->root();
    auto saveAndWait = [&](const std::string& path, const std::string& text) {
        f.model->editing().selectByPath(path);
        ASSERT_TRUE(f.model->editing().save(text));
        ASSERT_TRUE(f.until([&] { return !f.model->isLoading(); }));
        ASSERT_TRUE(f.idle());
        const Answers expected = freshAnswers(root);
        EXPECT_TRUE(modelAnswers(*f.model) == expected) << path << ":\nmodel:\n" << describe(modelAnswers(*f.model)) << "fresh:\n"
                                                        << describe(expected);
    };

    saveAndWait("a.md", "[[Target]]\n");
    // A reader keeps the indexes of this moment (they become the spare once the next save is shown).
    const std::shared_ptr<LinkIndex> heldLinks = f.model->session().links();
    const std::shared_ptr<TagIndex> heldTags = f.model->session().tags();
    const std::shared_ptr<Vault> heldVault = f.model->session().vault();
    ASSERT_EQ(backlinkSources(*heldLinks, *heldVault, "Target.md"), std::vector<std::string>{"a.md"});

    saveAndWait("b.md", "[[Target]] #later\n");
    saveAndWait("a.md", "no link #todo\n");
    saveAndWait("b.md", "plain again\n");
    EXPECT_EQ(backlinkSources(*heldLinks, *heldVault, "Target.md"), std::vector<std::string>{"a.md"});
    EXPECT_TRUE(heldTags->tagCounts().empty());
    EXPECT_TRUE(backlinkSources(*f.model->session().links(), *f.model->vault(), "Target.md").empty());

    // Indexes held while a reading changes nothing stay the spare; once let go of, the next saves
    // are made on them and still answer as a vault opened afresh.
    {
        const std::shared_ptr<LinkIndex> held = f.model->session().links();
        const std::shared_ptr<TagIndex> heldTagsAgain = f.model->session().tags();
        ASSERT_EQ(heldTagsAgain->tagCounts().size(), 1u);
        saveAndWait("a.md", "[[Target]] again #later\n");
        f.model->session().refresh({"a.md", "b.md"});
        ASSERT_TRUE(f.until([&] { return !f.model->isLoading(); }));
        ASSERT_TRUE(f.idle());
        EXPECT_TRUE(backlinkSources(*held, *f.model->vault(), "Target.md").empty());
        ASSERT_EQ(heldTagsAgain->tagCounts().size(), 1u);
        EXPECT_EQ(heldTagsAgain->tagCounts()[0].tag, "todo");
    }
    saveAndWait("b.md", "[[Target]] #later\n");
    saveAndWait("Target.md", "# Target\n\n[[a]]\n");
    saveAndWait("a.md", "plain #done\n");
}

}  // namespace
