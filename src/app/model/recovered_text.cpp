#include "app/model/recovered_text.hpp"

#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/numbered_name.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace welmora::RecoveredText {

namespace fs = std::filesystem;

namespace {

// The list of files not reported yet, one path a line.
constexpr const char* kUnreported = ".unreported";

// `raw` as part of a file name: "/" becomes " - ", control characters and a leading "." go.
std::string namePart(std::string_view raw) {
    std::string out;
    for (char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/') {
            out += " - ";
        } else if (u >= 0x20 && u != 0x7F) {
            out += c;
        }
    }
    while (!out.empty() && out.front() == '.') out.erase(out.begin());
    return out;
}

std::string timeStamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H.%M.%S", &local);
    return buffer;
}

}  // namespace

fs::path standardFolder() { return files::userFolder("XDG_DATA_HOME", ".local/share") / "recovered"; }

fs::path keep(const fs::path& folder, std::string_view vaultName, std::string_view notePath, std::string_view text,
              std::chrono::system_clock::time_point when) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw IOError("cannot make " + folder.string() + ": " + ec.message());
    std::string note(notePath);
    if (note.size() > 3 && note.ends_with(".md")) note.resize(note.size() - 3);
    const std::string stem = namePart(std::string(vaultName)) + " - " + namePart(note) + " " + timeStamp(when);
    fs::path kept;
    // The name is taken by creating the file, so two endings at once never share one.
    claimNumberedName(stem, ".md", [&](const std::string& name) {
        const fs::path candidate = folder / name;
        FileDescriptor fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno != EEXIST) throw IOError("cannot write " + candidate.string() + ": " + std::strerror(errno));
            return false;
        }
        kept = candidate;
        return true;
    });
    try {
        files::writeAtomically(kept, text);
    } catch (...) {
        ::unlink(kept.c_str());
        throw;
    }
    // Listed for the next start; a list that cannot be written leaves the file unreported only.
    const fs::path list = folder / kUnreported;
    FileDescriptor fd(::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd) {
        const std::string line = kept.string() + "\n";
        [[maybe_unused]] const ssize_t written = ::write(fd.get(), line.data(), line.size());
    }
    return kept;
}

std::vector<fs::path> takeUnreported(const fs::path& folder) {
    const fs::path list = folder / kUnreported;
    std::string text;
    try {
        text = files::readFile(list);
    } catch (const IOError&) {
        return {};
    }
    ::unlink(list.c_str());
    std::vector<fs::path> kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::error_code ec;
        if (!line.empty() && fs::is_regular_file(line, ec)) kept.emplace_back(line);
    }
    return kept;
}

}  // namespace welmora::RecoveredText
