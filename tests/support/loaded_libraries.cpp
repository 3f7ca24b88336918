/*
 * Builds the environment that makes the dynamic loader write a report for each process, then reads
 * those reports back as the set of library file names that were initialised. The prefix filters
 * pick the toolkit's libraries, or the network and keyring ones, out of that set, and the last
 * function plants a file that is no library so that loading a given soname fails.
 */
#include "support/loaded_libraries.hpp"

#include <fstream>
#include <sstream>

namespace welmora::testing {

std::vector<std::string> loaderReportEnvironment(const std::filesystem::path& folder) {
    return {"LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + (folder / "ld").string()};
}

std::set<std::string> loadedLibraries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    // Reads every file in the folder, so the reports of all processes of the run merge into one
    // set.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            // "     12345:\tcalling init: /usr/lib/x86_64-linux-gnu/libfoo.so.1"
            constexpr std::string_view marker = "calling init: ";
            const auto at = line.find(marker);
            if (at == std::string::npos) continue;
            // Only the file name is kept: "/usr/lib/x86_64-linux-gnu/libfoo.so.1" gives
            // "libfoo.so.1".
            names.insert(std::filesystem::path(line.substr(at + marker.size())).filename().string());
        }
    }
    return names;
}

namespace {

std::vector<std::string> withPrefix(const std::set<std::string>& libraries, const std::vector<std::string>& prefixes) {
    std::vector<std::string> found;
    for (const auto& library : libraries) {
        for (const auto& prefix : prefixes) {
            // A library that starts with two of the prefixes is added once for each.
            if (library.starts_with(prefix)) found.push_back(library);
        }
    }
    return found;
}

}  // namespace

std::vector<std::string> toolkitLibraries(const std::set<std::string>& libraries) {
    return withPrefix(libraries, {"libgtk-4", "libadwaita-1", "libwebkitgtk-6", "libjavascriptcoregtk",
                                  "libgdk_pixbuf", "libsoup-3"});
}

std::vector<std::string> networkAndKeyringLibraries(const std::set<std::string>& libraries) {
    return withPrefix(libraries, {"libcurl", "libnghttp2", "libssh2", "libgssapi_krb5", "libldap", "libsecret-1",
                                  "libgio-2.0"});
}

std::string unloadableLibraryEnvironment(const std::filesystem::path& folder, const std::string& soname) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / soname) << "not a library\n";
    return "LD_LIBRARY_PATH=" + folder.string();
}

}  // namespace welmora::testing
