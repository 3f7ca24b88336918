/*
 * Drives one seeded random change to a vault per call to step, which either goes through the
 * VaultService and its EditCoordinator or changes the files under the vault directly. The notes
 * the service currently lists are the pool the step picks its target from. Each step returns a
 * line that names what it did or why it did nothing. Paths changed directly on disk are appended
 * to the caller's outside list; the service itself never hears of them.
 */
#pragma once
// A seeded random run of changes to a vault for the differential tests of the vault service:
// creates, writes, patches, moves, deletes, reverts through the service, and writes, deletes,
// moves and folder moves or removals from outside.
#include "server/vault_service.hpp"
#include "support/random_notes.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace welmora::testing {

namespace fs = std::filesystem;

// The random choices (number, pick, chance, path, text) come from RandomNotes, seeded here, so the
// same seed replays the same run.
class RandomRun : public RandomNotes {
public:
    RandomRun(const fs::path& vault, std::uint32_t seed) : RandomNotes(seed), vault_(vault) {}

    // Paths of every note the service lists, read fresh on each call, so they include changes it
    // has already noticed.
    std::vector<std::string> notes(VaultService& service) {
        std::vector<std::string> paths;
        for (const NoteSummaryDTO& note : service.listNotes(std::nullopt, true, 0, 0).items) paths.push_back(note.path);
        return paths;
    }

    // One random step; the paths it changed behind the service's back go to `outside`.
    std::string step(VaultService& service, EditCoordinator& coordinator, std::vector<std::string>& outside) {
        const std::vector<std::string> existing = notes(service);
        const bool any = !existing.empty();
        // Kind 11 has no case of its own, so it falls to the default batch; kind 0 creates a note.
        const int kind = number(0, 13);
        try {
            // With no note listed, every kind becomes a create, because the other kinds need an
            // existing target.
            if (kind == 0 || !any) {
                const std::string at = path();
                service.writeNote(at, text(), WriteMode::create);
                return "create " + at;
            }
            // A reference into existing, which stays alive for the rest of this call.
            const std::string& note = pick(existing);
            switch (kind) {
                case 1: service.writeNote(note, text(), WriteMode::overwrite); return "overwrite " + note;
                case 2: service.writeNote(note, text(), WriteMode::append); return "append " + note;
                case 3: service.writeNote(note, text(), WriteMode::prepend); return "prepend " + note;
                case 4: service.patchSection(note, "heading", "Heading", "append", text()); return "patch " + note;
                case 5: {
                    const std::string to = path();
                    const bool links = chance(60);
                    service.moveNote(note, to, links);
                    return "move " + note + " -> " + to + (links ? " with links" : "");
                }
                case 6: {
                    const bool hard = chance(50);
                    service.deleteNote(note, true, hard);
                    return std::string(hard ? "delete " : "trash ") + note;
                }
                case 7: {
                    // Reverts one of the coordinator's five most recent agent edits.
                    const std::vector<AgentEdit> edits = coordinator.recentEdits(5);
                    if (edits.empty()) return "no revert";
                    const AgentEdit& edit = pick(edits);
                    service.revertAgentEdit(edit.id);
                    return "revert " + edit.path;
                }
                case 8: {
                    // Written from outside: a new note or a changed one, now and then not UTF-8.
                    const std::string at = chance(50) ? path() : note;
                    fs::create_directories((vault_ / at).parent_path());
                    // The written path may be new, so its folders are created first.
                    std::ofstream(vault_ / at, std::ios::binary) << (chance(10) ? std::string("bad \xff\xfe bytes") : text());
                    outside.push_back(at);
                    return "outside write " + at;
                }
                case 9:
                    fs::remove(vault_ / note);
                    outside.push_back(note);
                    return "outside delete " + note;
                case 10: {
                    const std::string to = path();
                    // The move is skipped rather than replacing a file that already exists.
                    if (fs::exists(vault_ / to)) return "no outside move";
                    fs::create_directories((vault_ / to).parent_path());
                    fs::rename(vault_ / note, vault_ / to);
                    // Both ends of the move are reported, because the old path disappears and the
                    // new one appears.
                    outside.push_back(note);
                    outside.push_back(to);
                    return "outside move " + note + " -> " + to;
                }
                case 12:
                case 13: {
                    // A folder moved or removed from outside, told by the folder's path alone.
                    const std::string folder = pick(std::vector<std::string>{"a", "b", "a/c", "B"});
                    // The folder may already be gone after an earlier removal or move.
                    if (!fs::is_directory(vault_ / folder)) return "no folder " + folder;
                    if (kind == 13) {
                        fs::remove_all(vault_ / folder);
                        outside.push_back(folder);
                        return "outside folder delete " + folder;
                    }
                    // For example "moved" plus 2 gives "moved2".
                    const std::string to = pick(std::vector<std::string>{"a", "b", "B", "b/moved", "moved"}) + std::to_string(number(0, 3));
                    // A folder cannot move inside itself: folder "b" to "b/moved1" is refused
                    // here.
                    if (fs::exists(vault_ / to) || to.starts_with(folder + "/")) return "no folder move";
                    fs::create_directories((vault_ / to).parent_path());
                    fs::rename(vault_ / folder, vault_ / to);
                    outside.push_back(folder);
                    outside.push_back(to);
                    return "outside folder move " + folder + " -> " + to;
                }
                default: {
                    // Several notes rewritten at once, told as one batch.
                    std::string what = "outside batch";
                    // The same note may be picked more than once, so outside can receive it twice.
                    for (int i = number(1, 4); i > 0; --i) {
                        const std::string& at = pick(existing);
                        std::ofstream(vault_ / at, std::ios::binary) << text();
                        outside.push_back(at);
                        what += " " + at;
                    }
                    return what;
                }
            }
        } catch (const VaultServiceError& error) {
            // Any refusal from the service becomes a described step. Other exceptions, such as
            // filesystem errors, still propagate.
            return std::string("refused: ") + error.what();
        }
    }

private:
    fs::path vault_;
};

}  // namespace welmora::testing
