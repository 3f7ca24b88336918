#pragma once
// The edit coordinator: which notes the user is editing now (locks), and the journal of the
// recent writes, patches and deletes the vault service made for agents, for review and revert.
// Memory only; paths are vault-relative. One mutex guards each whole operation.
#include "kit/support/random.hpp"
#include "server/request_context.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace welmora {

struct AgentEdit {
    UUID id;
    std::string path;
    std::optional<std::string> before;  // absent: no file before a write, or an unreadable deleted file
    std::optional<std::string> after;   // absent for a delete
    std::string agentLabel;
    Date timestamp;
    bool reviewed = false;
    // The folder of the vault the change was made in, as its service names it. Kept for the
    // revert only (an entry of another vault is never applied here); not part of the JSON form.
    std::string vaultRoot{};
};

// {"id", "path", "before"?, "after"?, "agentLabel", "timestamp", "reviewed"}.
void to_json(nlohmann::json& json, const AgentEdit& edit);

// A move rewrote the wikilinks of one note: every link whose trimmed, lowercased target was one
// of `oldTargets` now reads `newTarget`. The window applies the same rewrite to unsaved text of
// that note, so a move never sets the user's typing against the file.
struct LinkRewrite {
    std::uint64_t sequence = 0;  // given by the coordinator, rising from 1
    std::string path;            // the rewritten note, vault-relative
    std::set<std::string, std::less<>> oldTargets;
    std::string newTarget;
    std::string vaultRoot{};  // as the vault's service names it
};

// A note moved (renamed, or into another folder) from `from` to `to`, by an agent or the window:
// the window's pinned and recent lists follow it.
struct NoteMove {
    std::uint64_t sequence = 0;  // given by the coordinator, rising from 1
    std::string from;            // vault-relative
    std::string to;
    std::string vaultRoot{};  // as the vault's service names it
};

class EditCoordinator {
public:
    // Room for the before and after texts of all entries together; beyond it the oldest go.
    static constexpr std::size_t kDefaultTextBudget = 64u << 20;

    explicit EditCoordinator(std::size_t editCap, std::size_t textBudget = kDefaultTextBudget);

    // Locks are kept per vault: `vaultRoot` names the vault folder as its service names it.
    // A lock taken without a root holds in every vault, and a question asked without one sees the
    // locks of every vault; one coordinator thus serves vault after vault without a note of one
    // blocking the same path in another.

    // Marks the path as being edited; an earlier lock keeps its time.
    void lock(const std::string& path, const std::string& vaultRoot = {});
    // Releases the lock taken with exactly that path and root.
    void unlock(const std::string& path, const std::string& vaultRoot = {});
    std::optional<Date> lockedSince(const std::string& path, const std::string& vaultRoot = {}) const;
    std::vector<std::string> lockedPaths() const;

    // Appends the entry, then drops the oldest entries beyond the cap, and then more of the
    // oldest while the texts of all entries exceed the budget (the newest entry always stays,
    // however large, unless the cap is 0).
    void record(AgentEdit edit);
    // Newest first, at most `limit`.
    std::vector<AgentEdit> recentEdits(std::size_t limit) const;
    // The same, of the entries made in the vault `vaultRoot` only.
    std::vector<AgentEdit> recentEdits(std::size_t limit, const std::string& vaultRoot) const;
    // Marks the first entry with the id reviewed; an unknown id changes nothing.
    void markReviewed(const UUID& id);
    std::optional<AgentEdit> edit(const UUID& id) const;

    // The link rewrites of moves, the newest few hundred; memory only, like the journal.
    void recordLinkRewrite(LinkRewrite rewrite);
    // The sequence number of the newest rewrite recorded; 0 before the first.
    std::uint64_t lastLinkRewrite() const;
    // The rewrites of `path` in the vault `vaultRoot` recorded after `sequence`, oldest first.
    std::vector<LinkRewrite> linkRewritesAfter(std::uint64_t sequence, const std::string& path,
                                               const std::string& vaultRoot) const;

    // The moves of notes, the newest few hundred; memory only.
    void recordMove(NoteMove move);
    // The sequence number of the newest move recorded; 0 before the first.
    std::uint64_t lastMove() const;
    // The moves in the vault `vaultRoot` recorded after `sequence`, oldest first.
    std::vector<NoteMove> movesAfter(std::uint64_t sequence, const std::string& vaultRoot) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Date> locks_;  // (path, vault root) -> since
    std::vector<AgentEdit> edits_;  // oldest first
    std::size_t editCap_;
    std::size_t textBudget_;
    std::size_t textBytes_ = 0;  // before + after of every entry in edits_
    std::deque<LinkRewrite> linkRewrites_;  // oldest first
    std::uint64_t lastLinkRewrite_ = 0;
    std::deque<NoteMove> moves_;  // oldest first
    std::uint64_t lastMove_ = 0;
};

}  // namespace welmora
