#include "app/ui/application.hpp"

#include "kit/pages/sample_vault.hpp"
#include "kit/support/error.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace welmora {

namespace {

namespace fs = std::filesystem;

// The user's documents folder: $XDG_DOCUMENTS_DIR when it is an absolute path, else
// ~/Documents.
fs::path documentsFolder() {
    if (const char* docs = std::getenv("XDG_DOCUMENTS_DIR"); docs && docs[0] == '/') return docs;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] != '\0') {
        home = h;
    } else {
        struct passwd pw{};
        struct passwd* found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) home = found->pw_dir;
    }
    if (home.empty()) throw IOError("cannot find your home folder");
    return fs::path(home) / "Documents";
}

}  // namespace

int runApplication(const std::vector<std::string>& args) {
    (void)args;
    // There is no window yet: set up the example vault (missing files only, so nothing the
    // user changed is overwritten) and say where it is.
    try {
        fs::path folder = documentsFolder() / "Welmora Example";
        SampleVault::create(folder);
        std::cout << "Example vault: " << folder.string() << "\n"
                  << "The Welmora window is not available yet.\n";
        return 0;
    } catch (const Error& e) {
        std::cerr << "welmora: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace welmora
