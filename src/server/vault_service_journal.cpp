#include "server/vault_service.hpp"
#include "server/vault_service_detail.hpp"

#include "kit/support/files.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>

namespace fs = std::filesystem;

namespace welmora {

using namespace vault_service_detail;

void VaultService::ensureUnlocked(const std::string& relativePath) const {
    if (!coordinator_) return;
    if (std::optional<Date> since = coordinator_->lockedSince(relativePath, root_.native())) {
        throw VaultServiceError(VaultServiceError::Kind::userEditing, since);
    }
}

void VaultService::journal(const std::string& relativePath, std::optional<std::string> before, std::optional<std::string_view> after,
                           const std::optional<std::string>& agent) const {
    if (!coordinator_ || agent == kUsersOwnChange) return;
    try {
        coordinator_->record(AgentEdit{UUID::random(), relativePath, std::move(before),
                                       after ? std::optional<std::string>(std::in_place, *after) : std::nullopt, agent.value_or("agent"),
                                       std::chrono::system_clock::now(), false, root_.native()});
    } catch (const std::exception& error) {
        std::cerr << "welmora: the change to " << relativePath << " was made, but it could not be journaled for review (" << error.what()
                  << ")\n";
    }
}

RevertResultDTO VaultService::revertAgentEdit(const UUID& id) try {
    ensureIndexed();
    std::lock_guard lock(writeMutex_);
    if (!coordinator_) throw VaultServiceError(VaultServiceError::Kind::notFound);
    std::optional<AgentEdit> entry = coordinator_->edit(id);
    // The coordinator outlives vault switches: an entry made in another vault is not this
    // vault's to apply.
    if (!entry || entry->vaultRoot != root_.native()) throw VaultServiceError(VaultServiceError::Kind::notFound);
    // With neither text there is nothing to restore, and removing what now stands at the path
    // would destroy a file the journal never saw.
    if (!entry->before && !entry->after) throw VaultServiceError(VaultServiceError::Kind::unsupported);
    // The journal holds standardized paths: they are looked up as they stand, since standardizing
    // " x.md" again would name another note ("x.md").
    const Located standard = locateStandard(entry->path);
    const Located located = entryAt(standard);
    if (located.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    ensureUnlocked(located.relativePath);

    if (entry->before) {
        const fs::path url = standard.url;
        if (existsOnDisk(url) && !isRegularFile(url)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
        MadeFolders made = createFolders(url.parent_path());
        files::writeAtomically(url, *entry->before, root_);
        // Written: from here on the revert is made, and nothing below fails it.
        made.kept = true;
        if (afterWriteRenameForTests) afterWriteRenameForTests();
    } else if (entryExists(located.url)) {
        if (!isRegularFile(located.url)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
        if (::unlink(located.url.c_str()) != 0) throwIOError("cannot delete", located.url, errno);
    }
    coordinator_->markReviewed(id);
    std::vector<std::string> paths;
    touched(paths, located.url, located.relativePath);
    touched(paths, standard.url, located.relativePath);
    updateIndexes(std::move(paths));
    return RevertResultDTO{entry->path, entry->before.has_value()};
} catch (const IOError& error) {
    throw relativeError(error);
}

std::vector<AgentEdit> VaultService::recentAgentEdits(std::size_t limit) const {
    const SharedHold lock(mutex_);
    if (!coordinator_) return {};
    return coordinator_->recentEdits(limit);
}

void VaultService::markAgentEditReviewed(const UUID& id) {
    std::lock_guard lock(writeMutex_);
    if (coordinator_) coordinator_->markReviewed(id);
}

}  // namespace welmora
