// The open note under random sequences of what the user, agents and the file system do to it:
// typing, saving (from the page and from the window), renaming and moving it, text size and theme,
// Read and Edit, agents' writes and moves, the watcher's reports and a reload, switching to the
// other note and back, the conflict banner's reading time and its answers. A small reference says
// after every step what each file, the recovery files and the editor's page must hold. Every sequence starts from the same vault and
// state; a failure names its seed and its steps, and
//   WELMORA_EDIT_SEED=<seed> WELMORA_EDIT_SEQUENCES=1 test_app_model --gtest_filter='EditingSequences.*'
// runs that sequence again (WELMORA_EDIT_SEQUENCES alone runs more or fewer of them).
#include "model_fixture.hpp"

#include "kit/support/files.hpp"
#include "server/vault_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::ModelFixture;
namespace fs = std::filesystem;

// How many sequences a run takes unless WELMORA_EDIT_SEQUENCES says. Each step is the model's real
// work (files written and fsynced, the indexes and the agents' service brought up to date), some
// 100 ms of processor time a sequence in the sanitizer build; under ThreadSanitizer, which looks
// for races rather than for more sequences, a run takes fewer.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kSequences = 60;
#else
constexpr std::uint64_t kSequences = 200;
#endif

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    return std::strtoull(value, nullptr, 10);
}

// The editor's page as the window's editor view keeps it (EditorView::update): a fresh page with
// the session's text for each new note or reload token, the text taken in place when the session
// says so, the page's keyboard focus lost with the page. What the user types goes into the page's
// own text, and the page reports the whole text with the token of the text it was given.
class Page {
public:
    Page(EditingSession& editing, const AppearanceStore& appearance) : editing_(editing), appearance_(appearance) {
        subscription_ = editing_.observe([this](EditingSession::Change) { follow(); });
        follow();
    }

    const std::string& text() const { return text_; }
    const std::optional<Note>& note() const { return note_; }

    void type(const std::string& word) {
        if (!focused_) focus();
        text_ += word;
        editing_.onEditorChange(*note_, text_, version_);
    }
    // Ctrl+S in the page.
    void save() { editing_.onEditorSave(*note_, text_, version_); }
    void focus() {
        focused_ = true;
        editing_.onEditorFocus(*note_);
    }
    // The keyboard goes elsewhere (a button, a sheet, the reader).
    void blur() {
        if (!focused_) return;
        focused_ = false;
        editing_.onEditorBlur(*note_);
    }

private:
    void follow() {
        const std::optional<Note>& note = editing_.selectedNote();
        const std::string key = (note ? note->id() : std::string()) + "#" + std::to_string(editing_.editorReloadToken());
        if (key == key_) return;
        const Appearance& appearance = appearance_.appearance();
        if (editing_.editorReloadInPlace() && note && note_ && note->id() == note_->id() && appearance == shownAppearance_ &&
            editing_.readOnlyNotice() == shownNotice_) {
            key_ = key;
            text_ = editing_.editorContent();
            version_ = editing_.editorReloadToken();
            return;
        }
        if (focused_ && note_) {
            focused_ = false;
            const Note left = *note_;
            editing_.onEditorBlur(left);
        }
        key_ = key;
        note_ = note;
        text_ = editing_.editorContent();
        version_ = editing_.editorReloadToken();
        shownAppearance_ = appearance;
        shownNotice_ = editing_.readOnlyNotice();
    }

    EditingSession& editing_;
    const AppearanceStore& appearance_;
    Subscription subscription_;
    std::string key_ = "none";
    std::optional<Note> note_;
    std::string text_;
    std::int64_t version_ = 0;
    bool focused_ = false;
    Appearance shownAppearance_;
    std::optional<std::string> shownNotice_;
};

// What the files and the editor must hold, by the rules the window keeps: a save writes the
// page's text unless the file changed since the editor last loaded or saved it (then the banner
// asks); an outside change the window hears of is taken into an editor without unsaved text and
// raises the banner over unsaved text; leaving the note (a switch, a rename, a move) saves it
// first, or waits for the banner's answer; nothing else changes the page's text.
struct Reference {
    // An operation that waits for the banner's answer.
    struct Pending {
        enum class Kind { select, rename, move } kind;
        std::string from;    // the open note when it was asked
        std::string target;  // the note to select, the new path
    };

    std::map<std::string, std::string> files;  // the vault's notes on disk
    std::set<std::string> listed;              // the notes the window's vault lists
    std::set<std::string> unreported;          // changed by agents since the window last looked
    std::string open;                          // the selected note
    std::string page;                          // the page's text
    std::string known;                         // the text the editor last loaded or saved
    bool banner = false;
    bool reading = false;
    bool focused = false;
    std::optional<Pending> pending;
    // The other program's text in `known` that the user chose to write over ("Keep Mine", Save
    // under the banner): the write that replaces it keeps it in a recovery file first.
    bool knownIsOutside = false;
    // The texts kept in recovery files since the sequence began.
    std::vector<std::string> keptAside;
    // The banner's reading time: how many times it has passed (a step of its own), and when the
    // banner last came into view; a save is its answer only once the time passed after that.
    int clock = 0;
    std::optional<int> bannerShownAt;

    void setBanner(bool shown) {
        banner = shown;
        look();
    }
    void setReading(bool shown) {
        reading = shown;
        look();
    }
    void look() {
        if (!banner || reading) {
            bannerShownAt.reset();
        } else if (!bannerShownAt) {
            bannerShownAt = clock;
        }
    }
    bool bannerRead() const { return bannerShownAt && *bannerShownAt < clock; }

    bool dirty() const { return page != known; }
    bool present(const std::string& path) const { return files.count(path) > 0; }
    // The file no longer holds what the editor last loaded or saved.
    bool changedOnDisk() const { return present(open) && files.at(open) != known; }

    void load(const std::string& path) {
        open = path;
        page = known = files.at(path);
        knownIsOutside = false;
        setBanner(false);
        focused = false;
    }
    void write() {
        if (knownIsOutside && present(open) && files.at(open) != page) keptAside.push_back(files.at(open));
        files[open] = page;
        known = page;
        knownIsOutside = false;
        setBanner(false);
    }
    // The user chose to write over the file's text.
    void adoptFile() {
        if (!present(open)) return;
        known = files.at(open);
        knownIsOutside = true;
    }
    // Before the open note is left or written by an operation: nothing to save, saved, or a wait
    // for the banner's answer (the one the banner already asks, or a change found now).
    enum class Leave { go, wrote, wait };
    Leave leave(Pending retry) {
        if (!dirty()) return Leave::go;
        if (banner || changedOnDisk()) {
            setBanner(true);
            setReading(false);
            pending = std::move(retry);
            return Leave::wait;
        }
        write();
        return Leave::wrote;
    }
};

class EditingSequences : public ::testing::Test {
protected:
    static constexpr const char* kA = "# A\n\nfirst line";
    static constexpr const char* kB = "# B\n";

    void SetUp() override {
        f.vaultDir.write("a.md", kA);
        f.vaultDir.write("b.md", kB);
        ASSERT_TRUE(f.openAndWait(f.vaultDir / "a.md"));
        // The banner's reading time passes when a sequence says.
        f.stopClock();
        // The watcher's reports are steps of their own: they come when a sequence says.
        f.model->session().stopWatching();
        page = std::make_unique<Page>(m().editing(), m().appearance());
        initial = m().appearance().appearance();
    }

    AppModel& m() { return *f.model; }
    EditingSession& editing() { return m().editing(); }

    // Nothing of the model runs or waits: no reading, no job of the service's worker.
    bool settle() {
        return f.eventually([this] {
            return !m().isLoading() && !m().reloadPending() && !m().isServiceBusy() && !m().isKeyringBusy() && f.main.size() == 0;
        });
    }

    // Every note of the vault on disk.
    std::map<std::string, std::string> disk() const {
        std::map<std::string, std::string> found;
        for (auto it = fs::recursive_directory_iterator(f.vaultDir.path()); it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(".")) {
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                found[it->path().lexically_relative(f.vaultDir.path()).generic_string()] = files::readFile(it->path());
        }
        return found;
    }

    // Back to the state every sequence starts from: a.md and b.md as first written, a.md open in a
    // clean editor without focus, the first appearance. Only what a sequence changed is put back.
    void reset() {
        page->blur();
        editing().dropPendingSwitch();
        if (editing().isReadingPreview()) editing().setReadingPreview(false);
        if (m().appearance().appearance() != initial) m().appearance().setAppearance(initial);
        const std::map<std::string, std::string> start = {{"a.md", kA}, {"b.md", kB}};
        std::vector<std::string> touched;
        for (const auto& [path, text] : disk()) {
            if (start.count(path) && start.at(path) == text) continue;
            touched.push_back(path);
            fs::remove(f.vaultDir / path);
        }
        fs::remove_all(f.vaultDir / "m");
        for (const auto& [path, text] : start) {
            if (!fs::exists(f.vaultDir / path)) {
                f.vaultDir.write(path, text);
                touched.push_back(path);
            }
        }
        for (const std::string& path : ref.listed)
            if (!start.count(path)) touched.push_back(path);
        if (!touched.empty()) {
            m().session().refresh(touched);
            ASSERT_TRUE(settle());
        }
        // Unsaved text is dropped ("Reload"); a note gone meanwhile leaves the vault's first note.
        if (editing().isDirty() || editing().fileChangedOnDisk()) editing().reloadEditorFromDisk();
        editing().dropPendingSwitch();
        editing().selectByPath("a.md");
        ASSERT_TRUE(settle());
        ASSERT_EQ(editing().selectedNote()->relativePath, "a.md");
        ASSERT_FALSE(editing().isDirty());
        ASSERT_FALSE(editing().fileChangedOnDisk());
        ASSERT_FALSE(editing().switchWaiting());
        ASSERT_EQ(page->text(), kA);
        fs::remove_all(f.recoveryFolder());
        ref = Reference{};
        ref.files = start;
        ref.listed = {"a.md", "b.md"};
        ref.load("a.md");
    }

    // The window's vault took the paths again.
    void refreshed(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            ref.unreported.erase(path);
            if (ref.present(path)) {
                ref.listed.insert(path);
            } else {
                ref.listed.erase(path);
            }
        }
        afterReload();
    }
    // What every reload of the window's vault does for the open note.
    void afterReload() {
        if (!ref.listed.count(ref.open)) {
            // The note is gone: unsaved text stays under the banner; a clean editor moves on to
            // the vault's first note (the model's choice, followed).
            if (ref.dirty()) {
                ref.setBanner(true);
            } else {
                followSelection();
            }
            return;
        }
        if (!ref.present(ref.open)) return;
        if (!ref.dirty()) {
            if (ref.changedOnDisk()) {
                ref.page = ref.known = ref.files.at(ref.open);
                ref.knownIsOutside = false;
            }
            ref.setBanner(false);
        } else if (ref.changedOnDisk()) {
            ref.setBanner(true);
        }
    }
    void followSelection() {
        const auto& selected = editing().selectedNote();
        ASSERT_TRUE(selected.has_value());
        ref.load(selected->relativePath);
    }

    // The reference's side of an operation that waited and runs now.
    void runPending() {
        std::optional<Reference::Pending> pending = std::exchange(ref.pending, std::nullopt);
        if (!pending) return;
        if (pending->kind == Reference::Pending::Kind::select) {
            selectReference(pending->target);
        } else if (pending->from == ref.open) {
            moveReference(pending->target, *pending);
        } else if (ref.present(pending->from) && !ref.present(pending->target)) {
            // Asked for a note that is no longer open: it moves without a save.
            ref.files[pending->target] = ref.files.at(pending->from);
            ref.files.erase(pending->from);
            refreshed({pending->from, pending->target});
        }
    }
    void selectReference(const std::string& target) {
        const std::string from = ref.open;
        const Reference::Leave leave = ref.leave({Reference::Pending::Kind::select, from, target});
        if (leave == Reference::Leave::wait) return;
        ref.pending.reset();
        ref.load(target);
        if (leave == Reference::Leave::wrote) refreshed({from});
    }
    void moveReference(const std::string& to, const Reference::Pending& retry) {
        const Reference::Leave leave = ref.leave(retry);
        if (leave == Reference::Leave::wait) return;
        // An operation that goes ahead takes the place of one that waited, as a switch does.
        ref.pending.reset();
        const std::string from = ref.open;
        if (!ref.present(from) || ref.present(to)) {
            // "note not found", "a note with that name already exists": only the save reloads.
            if (leave == Reference::Leave::wrote) refreshed({from});
            return;
        }
        ref.files[to] = ref.files.at(from);
        ref.files.erase(from);
        ref.open = to;
        ref.focused = false;
        refreshed({from, to});
    }

    // Says what differs between the model and the reference, or nothing.
    std::string differences() {
        std::ostringstream out;
        out << std::exchange(surprise, std::string());
        const std::map<std::string, std::string> onDisk = disk();
        if (onDisk != ref.files) {
            out << "the files differ from what they must hold:";
            for (const auto& [path, text] : onDisk) out << "\n  disk " << path << ": " << ::testing::PrintToString(text);
            for (const auto& [path, text] : ref.files) out << "\n  must " << path << ": " << ::testing::PrintToString(text);
            out << "\n";
        }
        const auto& selected = editing().selectedNote();
        if (!selected || selected->relativePath != ref.open)
            out << "the selected note is " << (selected ? selected->relativePath : "none") << ", not " << ref.open << "\n";
        if (!page->note() || !selected || page->note()->id() != selected->id()) out << "the page is not the selected note's\n";
        // The page shows the saved or the unsaved text, never an older one.
        if (page->text() != ref.page)
            out << "the page shows " << ::testing::PrintToString(page->text()) << ", not " << ::testing::PrintToString(ref.page) << "\n";
        if (page->text() != editing().liveContent())
            out << "the page shows " << ::testing::PrintToString(page->text()) << " but the editor's text is "
                << ::testing::PrintToString(editing().liveContent()) << "\n";
        if (!editing().isDirty() && !editing().fileChangedOnDisk() && ref.present(ref.open) && ref.listed.count(ref.open) &&
            ref.files.at(ref.open) == ref.known && page->text() != ref.files.at(ref.open))
            out << "nothing is unsaved, yet the page shows " << ::testing::PrintToString(page->text()) << " and the file holds "
                << ::testing::PrintToString(ref.files.at(ref.open)) << "\n";
        if (editing().isDirty() != ref.dirty()) out << "unsaved text: " << editing().isDirty() << ", must be " << ref.dirty() << "\n";
        if (editing().fileChangedOnDisk() != ref.banner)
            out << "the banner: " << editing().fileChangedOnDisk() << ", must be " << ref.banner << "\n";
        if (editing().isReadingPreview() != ref.reading)
            out << "reading: " << editing().isReadingPreview() << ", must be " << ref.reading << "\n";
        if (editing().switchWaiting() != ref.pending.has_value())
            out << "an operation waits: " << editing().switchWaiting() << ", must be " << ref.pending.has_value() << "\n";
        // Every text of another program's that a save replaced is in a recovery file.
        std::vector<std::string> kept;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(f.recoveryFolder(), ec))
            if (!entry.path().filename().string().starts_with(".")) kept.push_back(files::readFile(entry.path()));
        std::vector<std::string> mustKeep = ref.keptAside;
        std::sort(kept.begin(), kept.end());
        std::sort(mustKeep.begin(), mustKeep.end());
        if (kept != mustKeep)
            out << "the recovery files hold " << ::testing::PrintToString(kept) << ", not " << ::testing::PrintToString(mustKeep) << "\n";
        const std::optional<std::string> locked = ref.focused ? std::optional<std::string>(ref.open) : std::nullopt;
        if (editing().lockedPath() != locked)
            out << "the editing lock: " << editing().lockedPath().value_or("none") << ", must be " << locked.value_or("none") << "\n";
        return out.str();
    }

    // How often each kind of step comes (in the order of `step`'s cases): typing most, a whole
    // reading of the vault seldom.
    static constexpr std::size_t kWeights[] = {48, 16, 12, 8, 4, 4, 16, 6, 12, 1, 8, 12, 12, 16};
    static constexpr std::size_t kKinds = std::size(kWeights);
    static constexpr std::size_t kAnswer = 11;
    static constexpr std::size_t kRead = 13;

    // One step, chosen by `random` among those that apply, on the model and on the reference;
    // answers what it did.
    std::string step(std::mt19937_64& random) {
        auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
        const bool editorShown = !ref.reading;
        std::size_t total = 0;
        for (std::size_t w : kWeights) total += w;
        for (;;) {
            std::size_t pick = below(total), kind = 0;
            while (pick >= kWeights[kind]) pick -= kWeights[kind++];
            // While the banner shows, the user answers it often, and reads it often.
            if (ref.banner && !ref.reading) {
                const std::size_t choice = below(3);
                if (choice == 0) kind = kAnswer;
                if (choice == 1 && !ref.bannerRead()) kind = kRead;
            }
            lastKind = kind;
            switch (kind) {
                case 0: {  // the user types a word at the end
                    if (!editorShown) continue;
                    const std::string word = " w" + std::to_string(++counter);
                    page->type(word);
                    ref.focused = true;
                    ref.page += word;
                    return "type" + word;
                }
                case 1: {  // Ctrl+S in the page, or the window's Save (enabled while the text is unsaved)
                    const bool fromPage = below(2) == 0;
                    if (fromPage && !editorShown) continue;
                    if (!fromPage && !ref.dirty()) continue;
                    if (fromPage) {
                        page->save();
                    } else {
                        editing().save(editing().liveContent());
                    }
                    const std::string what = fromPage ? "save in the page" : "save from the window";
                    // The page's Ctrl+S is the window's Save: nothing while nothing is unsaved.
                    if (!ref.dirty()) return what + " (nothing unsaved)";
                    if (ref.banner) {
                        // Before the banner could be read (or while the reader hides it), nothing
                        // is written over text the editor never had, and the banner shows; after,
                        // the file's text is replaced and kept aside.
                        const bool unseen =
                            ref.present(ref.open) && ref.files.at(ref.open) != ref.known && ref.files.at(ref.open) != ref.page;
                        if (!ref.bannerRead() && unseen) {
                            ref.setReading(false);
                            return what + " (the banner not read yet)";
                        }
                        ref.adoptFile();
                        ref.write();
                        refreshed({ref.open});
                    } else if (ref.changedOnDisk()) {
                        ref.setBanner(true);
                        ref.setReading(false);
                    } else {
                        ref.write();
                        refreshed({ref.open});
                    }
                    return what;
                }
                case 2: {  // larger or smaller text, or another theme
                    Appearance appearance = m().appearance().appearance();
                    std::string what;
                    switch (below(2)) {
                        case 0:
                            appearance.fontSize += appearance.fontSize < 24 ? 1 : -1;
                            what = "text size " + std::to_string(static_cast<int>(appearance.fontSize));
                            break;
                        default: {
                            const auto& themes = Appearance::allThemes;
                            std::size_t at = 0;
                            while (themes[at] != appearance.theme) ++at;
                            appearance.theme = themes[(at + 1) % themes.size()];
                            what = "theme " + std::string(toString(appearance.theme));
                        }
                    }
                    m().appearance().setAppearance(appearance);
                    ref.focused = false;  // a fresh page
                    return what;
                }
                case 3: {  // Read, or Edit
                    if (ref.reading) {
                        editing().setReadingPreview(false);
                        ref.setReading(false);
                        return "edit";
                    }
                    page->blur();
                    editing().setReadingPreview(true);
                    ref.focused = false;
                    ref.setReading(true);
                    return "read";
                }
                case 4: {  // the window renames the open note (the naming sheet takes the keyboard)
                    page->blur();
                    ref.focused = false;
                    const Note note = *editing().selectedNote();
                    const std::string name = "r" + std::to_string(++counter);
                    const std::string folder = fs::path(note.relativePath).parent_path().generic_string();
                    const std::string to = (folder.empty() ? "" : folder + "/") + name + ".md";
                    m().notes().renameNote(note, name);
                    moveReference(to, {Reference::Pending::Kind::rename, ref.open, to});
                    return "rename " + note.relativePath + " to " + to;
                }
                case 5: {  // the window moves the open note to the other folder (its menu has the keyboard)
                    page->blur();
                    ref.focused = false;
                    const Note note = *editing().selectedNote();
                    const std::string folder = note.relativePath.starts_with("m/") ? "" : "m";
                    const std::string to = (folder.empty() ? "" : folder + "/") + note.name() + ".md";
                    m().notes().moveNote(note, folder);
                    moveReference(to, {Reference::Pending::Kind::move, ref.open, to});
                    return "move " + note.relativePath + " to " + to;
                }
                case 6: {  // an agent appends to the open note, or to another one
                    std::string path = ref.open;
                    if (below(3) == 0) {
                        for (const auto& [other, text] : ref.files)
                            if (other != ref.open) path = other;
                    }
                    if (!ref.present(path)) continue;
                    const std::string word = " a" + std::to_string(++counter);
                    const bool refused = agent([&](VaultService& service) { service.writeNote(path, word, WriteMode::append, "agent"); });
                    const bool locked = ref.focused && path == ref.open;
                    if (refused != locked) surprise = "the agent's write was " + std::string(refused ? "refused" : "taken") + "\n";
                    if (!refused) {
                        ref.files[path] += word;
                        // The window's service changes the window's own indexes: the model takes
                        // the reading made for the change as it does a watcher's. The watcher
                        // reports the write later all the same.
                        if (!settle()) surprise = "the agent's reading did not end\n";
                        refreshed({path});
                        ref.unreported.insert(path);
                    }
                    return "agent appends" + word + " to " + path + (refused ? ", refused: the user is editing" : "");
                }
                case 7: {  // an agent moves the open note
                    const std::string from = ref.open;
                    const std::string to = "x" + std::to_string(++counter) + ".md";
                    const bool refused = agent([&](VaultService& service) { service.moveNote(from, to, true, "agent"); });
                    if (refused != (ref.focused || !ref.present(from)))
                        surprise = "the agent's move was " + std::string(refused ? "refused" : "taken") + "\n";
                    if (!refused) {
                        ref.files[to] = ref.files.at(from);
                        ref.files.erase(from);
                        if (!settle()) surprise = "the agent's reading did not end\n";
                        refreshed({from, to});
                        ref.unreported.insert(from);
                        ref.unreported.insert(to);
                    }
                    return "agent moves " + from + " to " + to + (refused ? ", refused" : "");
                }
                case 8: {  // the watcher reports the agents' changes
                    if (ref.unreported.empty()) continue;
                    const std::vector<std::string> changed(ref.unreported.begin(), ref.unreported.end());
                    m().session().refresh(changed);
                    if (!settle()) surprise = "the report's reading did not end\n";
                    refreshed(changed);
                    return "the watcher reports";
                }
                case 9: {  // the whole vault is read again
                    m().reload();
                    if (!settle()) surprise = "the reload did not end\n";
                    std::vector<std::string> all(ref.listed.begin(), ref.listed.end());
                    for (const auto& [path, text] : ref.files) all.push_back(path);
                    refreshed(all);
                    return "reload";
                }
                case 10: {  // a switch to another note, and back when it went ahead
                    std::string other;
                    for (const std::string& path : ref.listed)
                        if (path != ref.open && ref.present(path)) other = path;
                    if (other.empty()) continue;
                    const std::string back = ref.open;
                    page->blur();
                    ref.focused = false;
                    editing().selectByPath(other);
                    selectReference(other);
                    if (!settle()) surprise = "the switch did not end\n";
                    if (ref.open != other || below(3) == 0) return "switch to " + other;
                    if (!ref.present(back)) return "switch to " + other + " (" + back + " is gone)";
                    editing().selectByPath(back);
                    selectReference(back);
                    return "switch to " + other + " and back";
                }
                case 11: {  // the banner's answer: "Reload" or "Keep Mine" (a click: the page loses the keyboard)
                    if (!ref.banner || ref.reading) continue;
                    page->blur();
                    ref.focused = false;
                    if (below(2) == 0) {
                        editing().reloadEditorFromDisk();
                        if (ref.present(ref.open)) {
                            ref.page = ref.known = ref.files.at(ref.open);
                            ref.knownIsOutside = false;
                            ref.setBanner(false);
                        } else if (ref.listed.count(ref.open)) {
                            return "reload from disk";  // not known to be gone yet: nothing to take
                        } else {
                            followSelection();
                        }
                        runPending();
                        return "reload from disk";
                    }
                    editing().keepMine();
                    ref.adoptFile();
                    ref.setBanner(false);
                    runPending();
                    return "keep mine";
                }
                case 13: {  // the banner's reading time passes (the user reads it)
                    if (!ref.banner || ref.reading || ref.bannerRead()) continue;
                    f.passTime(kBannerReadingTime);
                    ++ref.clock;
                    return "the banner is read";
                }
                case 12: {  // the user clicks elsewhere (the sidebar): the page loses the keyboard
                    if (!ref.focused) continue;
                    page->blur();
                    ref.focused = false;
                    return "the page loses the keyboard";
                }
            }
        }
    }

    // Runs `change` on the open vault's service on the model's worker, as an agent's request
    // would; answers whether the service refused it.
    bool agent(const std::function<void(VaultService&)>& change) {
        auto refused = std::make_shared<std::optional<bool>>();
        m().server().runService([change, refused](VaultService* service) -> std::function<void()> {
            bool no = false;
            if (!service) return [refused] { *refused = true; };  // no service: told as unexpected
            try {
                change(*service);
            } catch (const VaultServiceError&) {
                no = true;
            }
            return [refused, no] { *refused = no; };
        });
        EXPECT_TRUE(f.until([&] { return refused->has_value(); }));
        return refused->value_or(true);
    }

    ModelFixture f;
    std::unique_ptr<Page> page;
    Appearance initial;
    Reference ref;
    std::size_t counter = 0;
    std::string surprise;  // what a step found that its reference did not foresee
    std::size_t lastKind = 0;
};

TEST_F(EditingSequences, ThePageShowsTheSavedOrTheUnsavedTextAndNoSaveGoesOverTextItDidNotShow) {
    const std::uint64_t first = envNumber("WELMORA_EDIT_SEED", 20261216);
    const std::uint64_t sequences = envNumber("WELMORA_EDIT_SEQUENCES", kSequences);
    std::size_t ran[kKinds] = {};
    std::size_t banners = 0;
    for (std::uint64_t seed = first; seed < first + sequences; ++seed) {
        ASSERT_NO_FATAL_FAILURE(reset()) << "seed " << seed;
        std::mt19937_64 random(seed);
        counter = 0;
        std::vector<std::string> steps;
        const std::size_t length = 4 + std::uniform_int_distribution<std::size_t>(0, 8)(random);
        auto replay = [&] {
            std::ostringstream out;
            out << "steps:";
            for (std::size_t n = 0; n < steps.size(); ++n) out << "\n  " << n + 1 << ". " << steps[n];
            out << "\nagain: WELMORA_EDIT_SEED=" << seed << " WELMORA_EDIT_SEQUENCES=1";
            return out.str();
        };
        for (std::size_t i = 0; i < length; ++i) {
            std::string wrong;
            const bool bannerBefore = ref.banner;
            try {
                steps.push_back(step(random));
                ++ran[lastKind];
                banners += ref.banner && !bannerBefore;
                if (!settle()) wrong = "the model did not settle\n";
                if (wrong.empty()) wrong = differences();
            } catch (const std::exception& e) {
                wrong = std::string("the step threw: ") + e.what() + "\n";
            }
            if (!wrong.empty()) FAIL() << "seed " << seed << ", after step " << steps.size() << ":\n" << wrong << replay();
        }
    }
    // A run of some length has taken every kind of step, and the banner asked more than once: a
    // change to the steps that made one unreachable would otherwise pass unnoticed.
    if (sequences < 100) return;
    for (std::size_t kind = 0; kind < kKinds; ++kind) EXPECT_GT(ran[kind], 0u) << "no step of kind " << kind;
    EXPECT_GT(banners, sequences / 50) << "the banner asked too seldom";
}

}  // namespace
