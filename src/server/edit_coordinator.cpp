#include "server/edit_coordinator.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace welmora {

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

EditCoordinator::EditCoordinator(std::size_t editCap) : editCap_(editCap) {}

void EditCoordinator::lock(const std::string& path) {
    std::lock_guard guard(mutex_);
    locks_.try_emplace(path, std::chrono::system_clock::now());  // a held lock keeps its first time
}

void EditCoordinator::unlock(const std::string& path) {
    std::lock_guard guard(mutex_);
    locks_.erase(path);
}

std::optional<Date> EditCoordinator::lockedSince(const std::string& path) const {
    std::lock_guard guard(mutex_);
    auto it = locks_.find(path);
    if (it == locks_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> EditCoordinator::lockedPaths() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> paths;
    paths.reserve(locks_.size());
    for (const auto& [path, since] : locks_) paths.push_back(path);
    return paths;
}

void EditCoordinator::record(AgentEdit edit) {
    std::lock_guard guard(mutex_);
    edits_.push_back(std::move(edit));
    if (edits_.size() > editCap_) {
        const auto excess = static_cast<std::ptrdiff_t>(edits_.size() - editCap_);
        edits_.erase(edits_.begin(), edits_.begin() + excess);  // the oldest sit at the front
    }
}

std::vector<AgentEdit> EditCoordinator::recentEdits(std::size_t limit) const {
    std::lock_guard guard(mutex_);
    const std::size_t count = std::min(limit, edits_.size());
    return std::vector<AgentEdit>(edits_.rbegin(), edits_.rbegin() + static_cast<std::ptrdiff_t>(count));
}

void EditCoordinator::markReviewed(const UUID& id) {
    std::lock_guard guard(mutex_);
    auto it = std::find_if(edits_.begin(), edits_.end(), [&](const AgentEdit& edit) { return edit.id == id; });
    if (it != edits_.end()) it->reviewed = true;
}

std::optional<AgentEdit> EditCoordinator::edit(const UUID& id) const {
    std::lock_guard guard(mutex_);
    auto it = std::find_if(edits_.begin(), edits_.end(), [&](const AgentEdit& edit) { return edit.id == id; });
    if (it == edits_.end()) return std::nullopt;
    return *it;
}

}  // namespace welmora
