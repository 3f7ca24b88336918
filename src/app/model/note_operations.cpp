// Creating, renaming, moving, duplicating and deleting notes. Every change goes through the open
// vault's service, like an agent's (confined paths, the user-editing lock, rebuilt indexes), on
// the model's worker; the model then reloads, selects the resulting note and reports the outcome
// as one status line.
#include "app/model/app_model.hpp"
#include "app/model/app_model_batch.hpp"

#include "kit/ai/llm_config.hpp"
#include "kit/ai/stub_drafter.hpp"
#include "kit/support/files.hpp"
#include "kit/support/numbered_name.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/lint_schema.hpp"
#include "kit/vault/vault.hpp"
#include "server/vault_service.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace welmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArrow = " \u2192 ";
constexpr std::string_view kDot = " \u00B7 ";

// The name a note is given: trimmed, without a ".md" ending (any letter case), with "/" and ":"
// turned into "-"; nothing when that leaves nothing.
std::optional<std::string> cleanName(std::string_view raw) {
    std::string name = text::trimWhitespace(raw);
    if (name.size() >= 3 && text::asciiLower(std::string_view(name).substr(name.size() - 3)) == ".md") name.resize(name.size() - 3);
    std::replace(name.begin(), name.end(), '/', '-');
    std::replace(name.begin(), name.end(), ':', '-');
    name = text::trimWhitespace(name);
    if (name.empty()) return std::nullopt;
    return name;
}

// A name the vault would list: not hidden (a leading "."), no control character.
bool isUsableName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (std::size_t pos = 0; pos < name.size();) {
        const char32_t c = text::decodeUTF8(name, pos);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    }
    return true;
}

// "/" and spaces trimmed at both ends; "." is the root, "".
std::string cleanFolder(std::string_view raw) {
    std::size_t begin = raw.find_first_not_of("/ ");
    if (begin == std::string_view::npos) return {};
    std::size_t end = raw.find_last_not_of("/ ");
    std::string folder(raw.substr(begin, end - begin + 1));
    return folder == "." ? std::string() : folder;
}

std::string folderPrefix(const std::string& folder) { return folder.empty() ? std::string() : folder + "/"; }

std::string folderOf(std::string_view relativePath) {
    std::size_t slash = relativePath.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(relativePath.substr(0, slash));
}

}  // namespace

std::string AppModel::describe(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const VaultServiceError*>(&error)) {
        using Kind = VaultServiceError::Kind;
        switch (failure->kind()) {
            case Kind::userEditing: return "the file is being edited";
            case Kind::invalidPath: return "invalid name";
            case Kind::notFound: return "note not found";
            case Kind::alreadyExists: return "a note with that name already exists";
            case Kind::notMarkdown: return "not a markdown file";
            default: return failure->what();  // the case's name
        }
    }
    return error.what();
}

void AppModel::setNoteNameRequest(const std::optional<NoteNameRequest>& request) {
    Batch batch(*this);
    set(Field::noteNameRequest, noteNameRequest_, request);
}

std::string AppModel::currentFolder() const {
    const std::optional<Note>& selected = editing_.selectedNote();
    return selected ? folderOf(selected->relativePath) : std::string();
}

std::vector<std::string> AppModel::folderPaths() const {
    std::set<std::string> folders{std::string()};
    if (session_.vault()) {
        for (const Note& note : session_.vault()->notes()) {
            std::string folder = folderOf(note.relativePath);
            if (!folder.empty()) folders.insert(std::move(folder));
        }
    }
    std::vector<std::string> sorted(folders.begin(), folders.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return text::naturalLess(a, b); });
    return sorted;
}

std::string AppModel::uniqueNotePath(const std::string& base, const std::string& folder) const {
    return claimNumberedName(folderPrefix(folder) + base, ".md",
                             [&](const std::string& candidate) { return !session_.vault() || !session_.vault()->note(candidate); });
}

AppModel::Leave AppModel::saveBeforeOperation(const Note& note) {
    const std::optional<Note>& selected = editing_.selectedNote();
    if (!selected || selected->relativePath != note.relativePath) return Leave::go;
    return editing_.leaveCurrentNote();  // "Save failed: ..." when it fails
}

void AppModel::finishOperation(const std::optional<std::string>& selectPath, std::string status,
                               std::optional<std::vector<std::string>> touched) {
    // The paths the operation wrote are brought up to date; an operation that cannot name them
    // reads the vault again.
    if (touched)
        session_.refresh(*touched);
    else
        reload();
    afterReload([this, selectPath, status = std::move(status)] {
        if (selectPath && session_.vault()) {
            if (const Note* note = session_.vault()->note(*selectPath)) editing_.select(*note);
        }
        setStatus(status);
    });
}

void AppModel::createThroughService(std::string path, std::function<std::pair<std::string, bool>()> content) {
    server_.runService([this, path, content = std::move(content)](VaultService* service) -> std::function<void()> {
        if (!service) return nullptr;
        std::optional<std::string> failure;
        bool drafted = false;
        try {
            auto [text, fromModel] = content();
            drafted = fromModel;
            service->writeNote(path, text, WriteMode::create);
        } catch (const std::exception& e) {
            failure = describe(e);
        }
        return [this, path, failure, drafted] {
            if (failure) {
                setStatus("Create failed: " + *failure);
                return;
            }
            finishOperation(path, "Created " + path + (drafted ? " (AI draft)" : ""), std::vector<std::string>{path});
        };
    });
}

void AppModel::newNote(const std::string& name, const std::string& folder) {
    if (!server_.hasService()) return;
    std::optional<std::string> cleaned = cleanName(name);
    if (!cleaned) return;
    Batch batch(*this);
    if (!isUsableName(*cleaned)) {
        setStatus("Create failed: invalid name");
        return;
    }
    const std::string path = uniqueNotePath(*cleaned, cleanFolder(folder));
    createThroughService(path, [content = "# " + *cleaned + "\n\n"] { return std::make_pair(content, false); });
}

void AppModel::createUnresolved(const std::string& target, bool draft) {
    std::shared_ptr<const LLMProvider> provider;
    if (draft) {
        try {
            provider = llmConfig().makeProvider();
        } catch (const std::exception&) {
            // A setting that names no usable service: the note is made without a draft.
        }
    }
    if (!provider || !server_.hasService() || !session_.vault()) {
        newNote(target, currentFolder());
        return;
    }
    std::optional<std::string> cleaned = cleanName(target);
    if (!cleaned) return;
    Batch batch(*this);
    if (!isUsableName(*cleaned)) {
        setStatus("Create failed: invalid name");
        return;
    }
    const std::string path = uniqueNotePath(*cleaned, cleanFolder(currentFolder()));
    std::optional<fs::path> contextFile;
    if (editing_.selectedNote()) contextFile = editing_.selectedNote()->url;
    // The model is asked on the worker; the referencing note's text and the vault's vocabulary
    // are read there too.
    createThroughService(path, [name = *cleaned, contextFile, vault = session_.vault(), provider] {
        std::optional<std::string> context;
        if (contextFile) context = files::tryReadTextFile(*contextFile);
        const LintSchema schema = LintSchema::fromVault(*vault);
        std::optional<StubDraft> drafted = StubDrafter::draft(name, context.value_or(std::string()), schema, *provider);
        return std::make_pair(StubDrafter::noteContent(name, drafted), drafted.has_value());
    });
}

void AppModel::renameNote(const Note& note, const std::string& newName) {
    std::optional<std::string> cleaned = cleanName(newName);
    if (!cleaned || *cleaned == note.name() || !server_.hasService()) return;
    Batch batch(*this);
    if (!isUsableName(*cleaned)) {
        setStatus("Renamed failed: invalid name");
        return;
    }
    if (!editing_.proceed(saveBeforeOperation(note), [this, note, newName] { renameNote(note, newName); })) return;
    performMove(note.relativePath, folderPrefix(cleanFolder(folderOf(note.relativePath))) + *cleaned + ".md", "Renamed");
}

void AppModel::moveNote(const Note& note, const std::string& folder) {
    const std::string path = folderPrefix(cleanFolder(folder)) + note.name() + ".md";
    if (path == note.relativePath || !server_.hasService()) return;
    Batch batch(*this);
    if (!editing_.proceed(saveBeforeOperation(note), [this, note, folder] { moveNote(note, folder); })) return;
    performMove(note.relativePath, path, "Moved");
}

void AppModel::performMove(const std::string& from, const std::string& to, const std::string& verb) {
    server_.runService([this, from, to, verb](VaultService* service) -> std::function<void()> {
        if (!service) return nullptr;
        try {
            MoveResultDTO moved = service->moveNote(from, to, true);
            std::string status = verb + std::string(kArrow) + moved.to;
            if (moved.updatedLinks > 0) status += std::string(kDot) + std::to_string(moved.updatedLinks) + " link(s) updated";
            // The notes that still link to the old name are named, so the user can mend them.
            for (std::size_t i = 0; i < moved.linksNotUpdated.size(); ++i)
                status += (i == 0 ? std::string(kDot) + "links not updated in " : std::string(", ")) + moved.linksNotUpdated[i];
            // The window's indexes take the old and new paths and every note whose links were
            // rewritten (a rewrite of very many notes makes the session read the whole vault).
            return [this, from = moved.from, path = moved.to, status, touched = std::move(moved.changedPaths)] {
                editing_.followMovedNote(from, path);
                finishOperation(path, status, touched);
            };
        } catch (const std::exception& e) {
            return [this, status = verb + " failed: " + describe(e)] { setStatus(status); };
        }
    });
}

void AppModel::duplicateNote(const Note& note) {
    if (!server_.hasService()) return;
    Batch batch(*this);
    if (!editing_.proceed(saveBeforeOperation(note), [this, note] { duplicateNote(note); })) return;
    const std::string path = uniqueNotePath(note.name() + " copy", cleanFolder(folderOf(note.relativePath)));
    server_.runService([this, url = note.url, path](VaultService* service) -> std::function<void()> {
        if (!service) return nullptr;
        std::optional<std::string> text = files::tryReadTextFile(url);
        if (!text) return nullptr;  // an unreadable note is not copied, and nothing is said
        try {
            service->writeNote(path, *text, WriteMode::create);
            return [this, path] {
                finishOperation(path, "Duplicated" + std::string(kArrow) + path, std::vector<std::string>{path});
            };
        } catch (const std::exception& e) {
            return [this, status = "Duplicate failed: " + describe(e)] { setStatus(status); };
        }
    });
}

void AppModel::deleteNote(const Note& note) {
    if (!server_.hasService()) return;
    Batch batch(*this);
    if (!editing_.proceed(saveBeforeOperation(note), [this, note] { deleteNote(note); })) return;
    server_.runService([this, path = note.relativePath, name = note.name()](VaultService* service) -> std::function<void()> {
        if (!service) return nullptr;
        try {
            // An older copy in the trash stays; the service gives this one a numbered name.
            service->deleteNote(path, true, false);
            return [this, path, status = "Moved " + name + " to trash"] {
                finishOperation(std::nullopt, status, std::vector<std::string>{path});
            };
        } catch (const std::exception& e) {
            return [this, status = "Delete failed: " + describe(e)] { setStatus(status); };
        }
    });
}

}  // namespace welmora
