/*
 * Keeps the state that agents' edits share behind one mutex, which every method takes: locks on
 * notes keyed by path and vault root, a log of recent edits bounded by count and by text size, and
 * two logs of link rewrites and note moves. Each rewrite and each move gets the next number of its
 * own sequence. A caller keeps the last number it saw (lastLinkRewrite, lastMove) and later asks
 * only for what came after it. Both logs keep only their newest 512 entries, so a caller that
 * waits longer misses the oldest.
 */
#include "server/edit_coordinator.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace welmora {

// Absent texts leave their keys out rather than writing null.
void to_json(nlohmann::json& json, const AgentEdit& edit) {
    json = nlohmann::json::object();
    json["id"] = edit.id.string();
    json["path"] = edit.path;
    if (edit.before) json["before"] = *edit.before;
    if (edit.after) json["after"] = *edit.after;
    json["agentLabel"] = edit.agentLabel;
    json["timestamp"] = iso8601(edit.timestamp);
    json["reviewed"] = edit.reviewed;
}

namespace {

// Rewrites are looked up shortly after they are made (at the window's next reload); a few
// hundred cover any burst of moves.
constexpr std::size_t kLinkRewriteCap = 512;
constexpr std::size_t kMoveCap = 512;

// The bytes an edit holds in both texts; record weighs the log against textBudget_ with this.
std::size_t textSize(const AgentEdit& edit) {
    return (edit.before ? edit.before->size() : 0) + (edit.after ? edit.after->size() : 0);
}

}  // namespace

EditCoordinator::EditCoordinator(std::size_t editCap, std::size_t textBudget) : editCap_(editCap), textBudget_(textBudget) {}

void EditCoordinator::lock(const std::string& path, const std::string& vaultRoot) {
    std::lock_guard guard(mutex_);
    locks_.try_emplace({path, vaultRoot}, std::chrono::system_clock::now());  // a held lock keeps its first time
}

void EditCoordinator::unlock(const std::string& path, const std::string& vaultRoot) {
    std::lock_guard guard(mutex_);
    locks_.erase({path, vaultRoot});
}

std::optional<Date> EditCoordinator::lockedSince(const std::string& path, const std::string& vaultRoot) const {
    std::lock_guard guard(mutex_);
    std::optional<Date> since;
    // The locks of one path sit together, ordered by root.
    for (auto it = locks_.lower_bound({path, std::string()}); it != locks_.end() && it->first.first == path; ++it) {
        const std::string& root = it->first.second;
        // An empty root on either side matches any root, and the earliest time wins: with locks
        // (a.md, "") at 10 and (a.md, "/v") at 5, asking for "/w" gives 10.
        if (vaultRoot.empty() || root.empty() || root == vaultRoot) {
            if (!since || it->second < *since) since = it->second;
        }
    }
    return since;
}

std::vector<std::string> EditCoordinator::lockedPaths() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> paths;
    paths.reserve(locks_.size());
    for (const auto& [key, since] : locks_) {
        // Keys sort by path first, so a path's locks are adjacent and each path is listed once.
        if (paths.empty() || paths.back() != key.first) paths.push_back(key.first);
    }
    return paths;
}

void EditCoordinator::record(AgentEdit edit) {
    std::lock_guard guard(mutex_);
    textBytes_ += textSize(edit);
    edits_.push_back(std::move(edit));
    // The oldest sit at the front.
    std::size_t drop = edits_.size() > editCap_ ? edits_.size() - editCap_ : 0;
    std::size_t bytes = textBytes_;
    for (std::size_t i = 0; i < drop; ++i) bytes -= textSize(edits_[i]);
    while (bytes > textBudget_ && drop + 1 < edits_.size()) bytes -= textSize(edits_[drop++]);
    edits_.erase(edits_.begin(), edits_.begin() + static_cast<std::ptrdiff_t>(drop));
    textBytes_ = bytes;
}

std::vector<AgentEdit> EditCoordinator::recentEdits(std::size_t limit) const {
    std::lock_guard guard(mutex_);
    const std::size_t count = std::min(limit, edits_.size());
    // Newest first.
    return std::vector<AgentEdit>(edits_.rbegin(), edits_.rbegin() + static_cast<std::ptrdiff_t>(count));
}

std::vector<AgentEdit> EditCoordinator::recentEdits(std::size_t limit, const std::string& vaultRoot) const {
    std::lock_guard guard(mutex_);
    std::vector<AgentEdit> found;
    // Newest first, stopping once limit matches are found.
    for (auto it = edits_.rbegin(); it != edits_.rend() && found.size() < limit; ++it) {
        if (it->vaultRoot == vaultRoot) found.push_back(*it);
    }
    return found;
}

void EditCoordinator::markReviewed(const UUID& id) {
    std::lock_guard guard(mutex_);
    // Only the first edit with this id is marked; an id already trimmed from the log changes
    // nothing.
    auto it = std::find_if(edits_.begin(), edits_.end(), [&](const AgentEdit& edit) { return edit.id == id; });
    if (it != edits_.end()) it->reviewed = true;
}

std::optional<AgentEdit> EditCoordinator::edit(const UUID& id) const {
    std::lock_guard guard(mutex_);
    auto it = std::find_if(edits_.begin(), edits_.end(), [&](const AgentEdit& edit) { return edit.id == id; });
    if (it == edits_.end()) return std::nullopt;
    return *it;
}

void EditCoordinator::recordLinkRewrite(LinkRewrite rewrite) {
    std::lock_guard guard(mutex_);
    rewrite.sequence = ++lastLinkRewrite_;
    linkRewrites_.push_back(std::move(rewrite));
    if (linkRewrites_.size() > kLinkRewriteCap) linkRewrites_.pop_front();
}

std::uint64_t EditCoordinator::lastLinkRewrite() const {
    std::lock_guard guard(mutex_);
    return lastLinkRewrite_;
}

std::vector<LinkRewrite> EditCoordinator::linkRewritesAfter(std::uint64_t sequence, const std::string& path,
                                                            const std::string& vaultRoot) const {
    std::lock_guard guard(mutex_);
    std::vector<LinkRewrite> found;
    for (const LinkRewrite& rewrite : linkRewrites_) {
        if (rewrite.sequence > sequence && rewrite.path == path && rewrite.vaultRoot == vaultRoot) found.push_back(rewrite);
    }
    return found;
}

void EditCoordinator::recordMove(NoteMove move) {
    std::lock_guard guard(mutex_);
    move.sequence = ++lastMove_;
    moves_.push_back(std::move(move));
    if (moves_.size() > kMoveCap) moves_.pop_front();
}

std::uint64_t EditCoordinator::lastMove() const {
    std::lock_guard guard(mutex_);
    return lastMove_;
}

std::vector<NoteMove> EditCoordinator::movesAfter(std::uint64_t sequence, const std::string& vaultRoot) const {
    std::lock_guard guard(mutex_);
    std::vector<NoteMove> found;
    for (const NoteMove& move : moves_) {
        if (move.sequence > sequence && move.vaultRoot == vaultRoot) found.push_back(move);
    }
    return found;
}

}  // namespace welmora
