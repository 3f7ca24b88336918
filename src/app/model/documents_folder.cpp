/*
 * Finds where the example vault goes by trying the XDG variable, then $HOME or the password
 * database, then the temporary folder. It also decides whether a chosen folder is too broad to
 * become a vault without asking.
 */
#include "app/model/documents_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>

namespace welmora {

std::filesystem::path documentsFolder(const Environment& environment) {
    // A relative or empty value is ignored; for example, "docs" falls through to the home lookup.
    if (auto docs = environment("XDG_DOCUMENTS_DIR"); docs && !docs->empty() && (*docs)[0] == '/') return *docs;
    std::string home;
    if (auto h = environment("HOME"); h && !h->empty()) {
        home = *h;
    } else {
        struct passwd pw{};
        struct passwd* found = nullptr;
        char buf[4096];
        // A zero return with a null result means there is no entry, so home stays empty.
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) home = found->pw_dir;
    }
    if (!home.empty()) return std::filesystem::path(home) / "Documents";
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    // When even the temporary folder cannot be found, "/tmp" is used.
    return ec ? std::filesystem::path("/tmp") : temp;
}

bool needsVaultConfirmation(const std::filesystem::path& folder, const std::filesystem::path& home) {
    std::error_code error;
    const std::filesystem::path chosen = std::filesystem::weakly_canonical(folder, error);
    if (error) return false;
    // weakly_canonical resolves "..", so "/home/.." counts as the root.
    if (chosen == chosen.root_path()) return true;
    // With no home given, only the root needs asking.
    if (home.empty()) return false;
    const std::filesystem::path homeFolder = std::filesystem::weakly_canonical(home, error);
    return !error && chosen == homeFolder;
}

}  // namespace welmora
