#pragma once
// Starter content: the example vault and the welcome note of a new, empty vault.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace welmora::SampleVault {

// The example vault's files in the order they are written: six notes, then diagram.svg.
const std::vector<std::pair<std::string, std::string>>& exampleFiles();

// The example vault's note that welcomes its reader and leads through the others: where the
// window opens the example.
inline constexpr const char* kExampleWelcome = "index.md";

// The text of "Welcome.md".
const std::string& welcomeNote();

// Fills `folder` (created with any missing parents) with the example vault. Only files that are
// missing are written, so opening the example again keeps every change the user made. Throws
// IOError when the folder cannot be created or a file cannot be written; files written before
// the failure stay.
void create(const std::filesystem::path& folder);

// Writes "Welcome.md" into `folder` when its top level holds no note; never fails (a missing
// or unwritable folder gets nothing).
void seedWelcomeIfEmpty(const std::filesystem::path& folder) noexcept;

}  // namespace welmora::SampleVault
