// Creating, renaming, moving, duplicating and deleting notes. Every change goes through the open
// vault's service, like an agent's (confined paths, the user-editing lock, rebuilt indexes), on
// the model's worker; the model then reloads, selects the resulting note and reports the outcome
// as one status line.
#include "app/model/note_operations.hpp"

#include "app/model/agent_server_store.hpp"
#include "app/model/editing_session.hpp"
#include "app/model/vault_session.hpp"

#include "kit/ai/llm_provider.hpp"
#include "kit/ai/stub_drafter.hpp"
#include "kit/support/files.hpp"
#include "kit/support/numbered_name.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/lint_schema.hpp"
#include "kit/vault/vault.hpp"
#include "server/vault_service.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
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

std::string NoteOperations::describe(const std::exception& error) {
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

NoteOperations::NoteOperations(Context context) : context_(std::move(context)) {}

template <typename T>
void NoteOperations::set(Change change, T& member, T value) {
    if (member == value) return;
    member = std::move(value);
    signal_.changed(change);
}

void NoteOperations::setNoteNameRequest(const std::optional<NoteNameRequest>& request) {
    context_.owner.operation([&] { set(Change::noteNameRequest, noteNameRequest_, request); });
}

std::string NoteOperations::currentFolder() const {
    const std::optional<Note>& selected = context_.editing.selectedNote();
    return selected ? folderOf(selected->relativePath) : std::string();
}

std::vector<std::string> NoteOperations::folderPaths() const {
    std::set<std::string> folders{std::string()};
    if (const Vault* vault = context_.session.vault().get()) {
        for (const Note& note : vault->notes()) {
            std::string folder = folderOf(note.relativePath);
            if (!folder.empty()) folders.insert(std::move(folder));
        }
        // Folders that hold no note yet are places to move one to as well: the vault's folders
        // on disk, hidden ones (".trash") and what lies below them left out, links not followed.
        std::error_code ec;
        fs::recursive_directory_iterator walk(vault->root(), fs::directory_options::skip_permission_denied, ec);
        for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
            const fs::directory_entry& entry = *walk;
            std::error_code typeError;
            if (!entry.is_directory(typeError) || entry.is_symlink(typeError)) {
                if (entry.is_symlink(typeError)) walk.disable_recursion_pending();
                continue;
            }
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".")) {
                walk.disable_recursion_pending();
                continue;
            }
            const std::string relative = entry.path().lexically_relative(vault->root()).generic_string();
            if (text::isValidUTF8(relative)) folders.insert(relative);
        }
    }
    std::vector<std::string> sorted(folders.begin(), folders.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return text::naturalLess(a, b); });
    return sorted;
}

std::string NoteOperations::uniqueNotePath(const std::string& base, const std::string& folder) const {
    return claimNumberedName(folderPrefix(folder) + base, ".md",
                             [&](const std::string& candidate) { return !context_.session.vault() || !context_.session.vault()->note(candidate); });
}

bool NoteOperations::leaveBeforeOperation(const Note& note, std::function<void()> retry) {
    const std::optional<Note>& selected = context_.editing.selectedNote();
    if (!selected || selected->relativePath != note.relativePath) return true;
    // "Save failed: ..." when the save fails.
    return context_.editing.proceed(context_.editing.leaveCurrentNote(), std::move(retry));
}

void NoteOperations::createThroughService(std::string path, std::function<std::pair<std::string, bool>()> content) {
    context_.server.runService([this, path, content = std::move(content)](VaultService* service) -> std::function<void()> {
        if (!service) return nullptr;
        std::optional<std::string> failure;
        bool drafted = false;
        try {
            auto [text, fromModel] = content();
            drafted = fromModel;
            service->writeNote(path, text, WriteMode::create, VaultService::kUsersOwnChange);
        } catch (const NoteWrittenWithoutRecord&) {
            // Made: only the record the window does not use could not be.
        } catch (const std::exception& e) {
            failure = describe(e);
        }
        return [this, path, failure, drafted] {
            if (failure) {
                context_.owner.showStatus("Create failed: " + *failure);
                return;
            }
            // Reported once the note is selected, even when the same path was created before.
            context_.host.finishNoteOperation(path, "Created " + path + (drafted ? " (AI draft)" : ""),
                                              std::vector<std::string>{path}, [this, path] {
                                                  // A note just made is there to be written: it
                                                  // opens in the editor, whatever the mode was.
                                                  context_.editing.setReadingPreview(false);
                                                  createdPath_ = path;
                                                  signal_.changed(Change::noteCreated);
                                              });
        };
    });
}

void NoteOperations::newNote(const std::string& name, const std::string& folder) {
    if (!context_.server.hasService()) return;
    std::optional<std::string> cleaned = cleanName(name);
    if (!cleaned) return;
    context_.owner.operation([&] {
        if (!isUsableName(*cleaned)) {
            context_.owner.showStatus("Create failed: invalid name");
            return;
        }
        const std::string path = uniqueNotePath(*cleaned, cleanFolder(folder));
        createThroughService(path, [content = "# " + *cleaned + "\n\n"] { return std::make_pair(content, false); });
    });
}

void NoteOperations::createUnresolved(const std::string& target, bool draft) {
    std::shared_ptr<const LLMProvider> provider;
    if (draft) {
        try {
            provider = context_.languageModels.languageModel();
        } catch (const std::exception&) {
            // A setting that names no usable service: the note is made without a draft.
        }
    }
    if (!provider || !context_.server.hasService() || !context_.session.vault()) {
        newNote(target, currentFolder());
        return;
    }
    std::optional<std::string> cleaned = cleanName(target);
    if (!cleaned) return;
    context_.owner.operation([&] {
        if (!isUsableName(*cleaned)) {
            context_.owner.showStatus("Create failed: invalid name");
            return;
        }
        const std::string path = uniqueNotePath(*cleaned, cleanFolder(currentFolder()));
        std::optional<fs::path> contextFile;
        if (context_.editing.selectedNote()) contextFile = context_.editing.selectedNote()->url;
        // The model is asked on the worker; the referencing note's text and the vault's vocabulary
        // are read there too.
        createThroughService(path, [name = *cleaned, contextFile, vault = context_.session.vault(), provider] {
            std::optional<std::string> context;
            // A note that cannot be read for want of descriptors or memory fails the creation.
            if (contextFile) context = files::readTextFileIfReadable(*contextFile);
            const LintSchema schema = LintSchema::fromVault(*vault);
            std::optional<StubDraft> drafted = StubDrafter::draft(name, context.value_or(std::string()), schema, *provider);
            return std::make_pair(StubDrafter::noteContent(name, drafted), drafted.has_value());
        });
    });
}

void NoteOperations::renameNote(const Note& note, const std::string& newName) {
    std::optional<std::string> cleaned = cleanName(newName);
    if (!cleaned || *cleaned == note.name() || !context_.server.hasService()) return;
    context_.owner.operation([&] {
        if (!isUsableName(*cleaned)) {
            context_.owner.showStatus("Renamed failed: invalid name");
            return;
        }
        if (!leaveBeforeOperation(note, [this, note, newName] { renameNote(note, newName); })) return;
        performMove(note.relativePath, folderPrefix(cleanFolder(folderOf(note.relativePath))) + *cleaned + ".md", "Renamed");
    });
}

void NoteOperations::moveNote(const Note& note, const std::string& folder) {
    const std::string path = folderPrefix(cleanFolder(folder)) + note.name() + ".md";
    if (path == note.relativePath || !context_.server.hasService()) return;
    context_.owner.operation([&] {
        if (!leaveBeforeOperation(note, [this, note, folder] { moveNote(note, folder); })) return;
        performMove(note.relativePath, path, "Moved");
    });
}

void NoteOperations::performMove(const std::string& from, const std::string& to, const std::string& verb) {
    context_.server.runService([this, from, to, verb](VaultService* service) -> std::function<void()> {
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
                context_.editing.followMovedNote(from, path);
                context_.host.finishNoteOperation(path, status, touched, nullptr);
            };
        } catch (const std::exception& e) {
            return [this, status = verb + " failed: " + describe(e)] { context_.owner.showStatus(status); };
        }
    });
}

void NoteOperations::duplicateNote(const Note& note) {
    if (!context_.server.hasService()) return;
    context_.owner.operation([&] {
        if (!leaveBeforeOperation(note, [this, note] { duplicateNote(note); })) return;
        const std::string path = uniqueNotePath(note.name() + " copy", cleanFolder(folderOf(note.relativePath)));
        context_.server.runService([this, url = note.url, path](VaultService* service) -> std::function<void()> {
            if (!service) return nullptr;
            try {
                // One that cannot be read for want of descriptors or memory fails, and says so.
                std::optional<std::string> text = files::readTextFileIfReadable(url);
                if (!text) return nullptr;  // an unreadable note is not copied, and nothing is said
                try {
                    service->writeNote(path, *text, WriteMode::create, VaultService::kUsersOwnChange);
                } catch (const NoteWrittenWithoutRecord&) {
                    // Made: only the record the window does not use could not be.
                }
                return [this, path] {
                    context_.host.finishNoteOperation(path, "Duplicated" + std::string(kArrow) + path,
                                                      std::vector<std::string>{path}, nullptr);
                };
            } catch (const std::exception& e) {
                return [this, status = "Duplicate failed: " + describe(e)] { context_.owner.showStatus(status); };
            }
        });
    });
}

void NoteOperations::deleteNote(const Note& note) {
    if (!context_.server.hasService()) return;
    context_.owner.operation([&] {
        if (!leaveBeforeOperation(note, [this, note] { deleteNote(note); })) return;
        context_.server.runService([this, path = note.relativePath, name = note.name()](VaultService* service) -> std::function<void()> {
            if (!service) return nullptr;
            try {
                // An older copy in the trash stays; the service gives this one a numbered name.
                // The user's own change: no agent's edit to review or revert.
                service->deleteNote(path, true, false, VaultService::kUsersOwnChange);
                return [this, path, status = "Moved " + name + " to trash"] {
                    context_.host.finishNoteOperation(std::nullopt, status, std::vector<std::string>{path}, nullptr);
                };
            } catch (const std::exception& e) {
                return [this, status = "Delete failed: " + describe(e)] { context_.owner.showStatus(status); };
            }
        });
    });
}

}  // namespace welmora
