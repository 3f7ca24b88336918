#pragma once
// What a move that rewrites links is about to do, kept in the vault (".welmora-moves/<id>.json")
// from before its rename until its rewrites are written. A move interrupted between the two (a
// crash, a kill, a shutdown) leaves its record behind, and the next opening of the vault finishes
// the rewrites from it (VaultService). A move holds a lock on its record while it runs, so that
// another process opening the vault meanwhile leaves the record alone.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

class PendingMove {
public:
    struct Plan {
        std::string from;                // the note's vault-relative path before the move
        std::string to;                  // and after it
        std::vector<std::string> forms;  // the link targets that name the note at `from`
        std::string newTarget;           // what they become
        std::vector<std::string> notes;  // the notes that link to it, by their paths before the move

        friend bool operator==(const Plan&, const Plan&) = default;
    };

    // Writes the record of `plan` in the vault at `root`, durably, and holds it. Nothing when it
    // cannot be written (a full disk, a read-only vault): the move then goes on without one.
    // When it cannot be made for want of descriptors or memory, throws IOError (isTemporary):
    // the move is then not made, rather than made with rewrites that could not be finished later.
    static std::optional<PendingMove> record(const std::filesystem::path& root, const Plan& plan);

    // The records that interrupted moves left in the vault at `root`, each held (records that
    // other processes' moves hold now are passed over), and those whose rewrites a move could
    // not make (they stay until their rewrites are made). How what cannot be used is treated:
    //  - at an opening of the vault, the leftovers of records never written whole are removed, a
    //    record that cannot be read as one (damaged) is kept aside under its name + ".unreadable",
    //    never read again, and named in `unreadable`, and one that cannot be read just now (a
    //    failing disk, no descriptor) waits for the next opening;
    //  - for a move, which must pass no record of its note over, a record (or the folder) that
    //    cannot be looked at for want of descriptors or memory fails the scan (TemporaryFailure),
    //    and leftovers and damaged records are left as they are.
    // `passedOver`, when given, is set when a record was passed over that may still lead a note
    // on (one a move under way holds, or one that cannot be looked at just now): the records
    // found are then not all there are.
    enum class Scan { opening, move };
    struct Left;
    struct Unreadable {
        std::string record;  // the record's vault-relative path
        std::string keptAs;  // where it is kept aside, or "" when it could not be moved there
    };
    static std::vector<Left> leftBehind(const std::filesystem::path& root, Scan scan, std::vector<Unreadable>* unreadable = nullptr,
                                        bool* passedOver = nullptr);

    PendingMove(PendingMove&& other) noexcept;
    PendingMove& operator=(PendingMove&&) = delete;
    PendingMove(const PendingMove&) = delete;
    ~PendingMove();  // lets go of the record, which stays unless done

    // The move is over: its record goes (and the records' folder, once empty).
    void done();
    // The note moved on (moved again) before the rewrites could be made: the record is replaced,
    // durably, by one of `plan` (same rewrites, the note's new place and name), still held. False,
    // with the record as it was, when it cannot be written.
    bool repoint(const Plan& plan);

    // The folder of the records in a vault.
    static std::filesystem::path folderIn(const std::filesystem::path& root);

private:
    PendingMove(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
    std::filesystem::path path_;
    int lock_ = -1;
};

struct PendingMove::Left {
    Plan plan;
    PendingMove record;
};

}  // namespace welmora
