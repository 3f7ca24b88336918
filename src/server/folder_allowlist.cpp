/*
 * Decides a key's folder access: the path is first put in the vault service's standard form, then
 * matched against each allowlist entry (with its trailing slashes removed), either exactly or as a
 * folder above it.
 */
#include "server/folder_allowlist.hpp"

#include "server/vault_service.hpp"

#include <optional>
#include <string>

namespace welmora {

bool pathAllowed(const APIIdentity& identity, std::string_view path) {
    if (identity.folderAllowlist.empty()) return true;
    // Tested on the path the service will use, never on its spelling.
    std::optional<std::string> standardized = VaultService::standardizedPath(path);
    if (!standardized) return false;
    for (const std::string& entry : identity.folderAllowlist) {
        std::string_view folder = entry;
        while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
        // An entry made only of slashes is empty once stripped, and it is skipped, so it admits no
        // path.
        if (folder.empty()) continue;
        if (*standardized == folder) return true;
        // The '/' test keeps a folder from admitting a mere prefix: with "Projects",
        // "Projects/a.md" passes, but "ProjectsOld/a.md" fails because its character at index 8 is
        // 'O'.
        if (standardized->size() > folder.size() && standardized->starts_with(folder) && (*standardized)[folder.size()] == '/') return true;
    }
    return false;
}

}  // namespace welmora
