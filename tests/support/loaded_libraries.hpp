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

}  // namespace welmora::testing
