#pragma once
// The fixed vault the server targets answer requests over: a few notes (links, tags, headings,
// a block id, a folder, names with spaces and accents, a hidden folder, a file that is no note)
// and symbolic links that lead out of it, into a folder beside the vault whose files carry a
// marker text. Whatever a request asks, nothing of that folder may reach an answer, and
// nothing beside the vault may change.
#include "server/vault_service.hpp"
#include "support/scratch_folder.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace welmora::fuzz {

class FixedVault {
public:
    // In the files outside the vault only.
    static constexpr std::string_view marker = "OUTSIDE-THE-VAULT-5c1e";

    FixedVault();

    const std::filesystem::path& root() const { return root_; }
    const std::shared_ptr<VaultService>& service() const { return service_; }

    // Whether any file, folder or link of the vault differs from how it was made.
    bool changed() const;
    // Puts the vault back as it was made and rebuilds the service's indexes: after a request
    // that wrote, moved or deleted.
    void restore();

    // Fails unless the answer stays in the vault: no marker; every absolute path in it is the
    // vault or below it; every relative path it names ("path", "from", "to", "sourcePath",
    // "resolvedPath", "trashedTo") is in its standard form and leads inside the vault, and those
    // it names as files (a note's, a link's, a move's destination, a trashed copy) are there.
    // JSON inside JSON strings (the MCP tools' result texts) is read too.
    void checkAnswer(std::string_view answer, std::string_view request) const;

    // Fails when anything beside the vault changed: the folder outside and its files, and the
    // entries of the scratch folder itself.
    void checkOutside(std::string_view request) const;

private:
    void populate() const;
    std::string outsideState() const;
    std::string vaultState() const;

    ScratchFolder scratch_;
    std::filesystem::path root_;
    std::filesystem::path outside_;
    std::string outsideState_;
    std::string vaultState_;
    std::shared_ptr<VaultService> service_;
};

}  // namespace welmora::fuzz
