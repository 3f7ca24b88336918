#pragma once
// Which shared libraries a program loaded, as the dynamic loader itself reports them: run the
// program with loaderReportEnvironment(folder) added to its environment, then read the report.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace welmora::testing {

// "LD_DEBUG=libs" and "LD_DEBUG_OUTPUT=<folder>/ld": every process of the run writes its report
// to a file of its own in `folder` (which must exist).
std::vector<std::string> loaderReportEnvironment(const std::filesystem::path& folder);

// The file names of the libraries the reports in `folder` say were loaded and initialised.
std::set<std::string> loadedLibraries(const std::filesystem::path& folder);

// Those of `libraries` that belong to the window's toolkit: GTK 4, libadwaita, WebKitGTK and its
// JavaScript engine, or the GDK pixbuf and libsoup libraries they bring.
std::vector<std::string> toolkitLibraries(const std::set<std::string>& libraries);

// Those of `libraries` that the command line loads only when a command needs them: libcurl (and
// the HTTP/2 and Kerberos libraries only it brings), libsecret and GIO.
std::vector<std::string> networkAndKeyringLibraries(const std::set<std::string>& libraries);

// "LD_LIBRARY_PATH=<folder>", with a file named `soname` in `folder` that is no library: a
// program run with it finds that file first and cannot load the library of that name.
std::string unloadableLibraryEnvironment(const std::filesystem::path& folder, const std::string& soname);

}  // namespace welmora::testing
