#include "support/welmora_run.hpp"

#include <string_view>

namespace welmora::testing {

namespace {

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

process::Result runWelmora(const std::vector<std::string>& args, const std::filesystem::path& home,
                           const std::vector<std::string>& environment,
                           std::optional<std::filesystem::path> workingDirectory) {
    std::vector<std::string> merged{"HOME=" + (home / "home").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_DOCUMENTS_DIR=" + (home / "documents").string()};
    for (const auto& entry : environment) {
        bool replaced = false;
        for (auto& existing : merged) {
            if (nameOf(existing) == nameOf(entry)) {
                existing = entry;
                replaced = true;
            }
        }
        if (!replaced) merged.push_back(entry);
    }
    process::Options options;
    options.environment = std::move(merged);
    options.workingDirectory = std::move(workingDirectory);
    return process::run(WELMORA_EXE, args, options);
}

}  // namespace welmora::testing
