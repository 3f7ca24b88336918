#include "app/model/recovered_text.hpp"

#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/numbered_name.hpp"
#include "kit/support/sha256.hpp"

#include <array>
#include <cerrno>
#include <optional>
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
constexpr std::string_view kExtension = ".md";
// Room kept for the number a taken name gets (" 2" … " 9999999").
constexpr std::size_t kNumberRoom = 8;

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

// The stem of the file's name: "<subject> <date time>", with `subject` cut when the whole name
// (numbered, with its extension) would not fit in kLongestName bytes.
std::string stemOf(const std::string& subject, const std::string& when) {
    const std::size_t room = kLongestName - kExtension.size() - kNumberRoom;
    std::string stem = subject + " " + when;
    if (stem.size() <= room) return stem;
    // "<start>… <hash> <date time>": the start cut where a character begins (never inside one
    // of UTF-8's sequences), the hash that of the whole subject.
    static constexpr char kHex[] = "0123456789abcdef";
    const std::array<std::uint8_t, 32> digest = sha256(subject);
    std::string hash;
    for (std::size_t i = 0; i < 4; ++i) {
        hash += kHex[digest[i] >> 4];
        hash += kHex[digest[i] & 0xf];
    }
    const std::string tail = "\u2026 " + hash + " " + when;
    std::size_t cut = room - tail.size();
    while (cut > 0 && (static_cast<unsigned char>(subject[cut]) & 0xC0) == 0x80) --cut;
    return subject.substr(0, cut) + tail;
}

// The file kept in `folder`; throws IOError when it cannot be.
fs::path keepIn(const fs::path& folder, const std::string& stem, std::string_view text) {
    files::makePrivateFolder(folder);
    fs::path kept;
    // The name is taken by creating the file, so two endings at once never share one.
    claimNumberedName(stem, std::string(kExtension), [&](const std::string& name) {
        const fs::path candidate = folder / name;
        FileDescriptor fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno != EEXIST) throw IOError("cannot write " + candidate.string() + ": " + std::strerror(errno));
            return false;
        }
        kept = candidate;
        return true;
    });
    try {
        files::writePrivateFile(kept, text);
    } catch (...) {
        ::unlink(kept.c_str());
        throw;
    }
    // Listed for the next start; a list that cannot be written leaves the file unreported only.
    const fs::path list = folder / kUnreported;
    FileDescriptor fd(::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        const std::string line = kept.string() + "\n";
        [[maybe_unused]] const ssize_t written = ::write(fd.get(), line.data(), line.size());
    }
    return kept;
}

}  // namespace

fs::path standardFolder() { return files::userFolder("XDG_DATA_HOME", ".local/share") / "recovered"; }

std::vector<fs::path> fallbackFolders(const Environment& environment) {
    std::vector<fs::path> folders;
    auto absolute = [&](std::string_view name) -> std::optional<fs::path> {
        std::optional<std::string> value = environment(name);
        if (!value || value->empty() || value->front() != '/') return std::nullopt;
        return fs::path(*value);
    };
    if (auto runtime = absolute("XDG_RUNTIME_DIR")) folders.push_back(*runtime / "welmora" / "recovered");
    if (auto cache = absolute("XDG_CACHE_HOME")) {
        folders.push_back(*cache / "welmora" / "recovered");
    } else if (auto home = absolute("HOME")) {
        folders.push_back(*home / ".cache" / "welmora" / "recovered");
    }
    return folders;
}

bool goesWithTheSession(const fs::path& file, const Environment& environment) {
    std::optional<std::string> runtime = environment("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty() || runtime->front() != '/') return false;
    const fs::path folder = fs::path(*runtime).lexically_normal();
    const fs::path relative = file.lexically_normal().lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

fs::path keep(const std::vector<fs::path>& folders, std::string_view vaultName, std::string_view notePath, std::string_view text,
              std::chrono::system_clock::time_point when) {
    std::string note(notePath);
    if (note.size() > 3 && note.ends_with(".md")) note.resize(note.size() - 3);
    const std::string stem = stemOf(namePart(std::string(vaultName)) + " - " + namePart(note), timeStamp(when));
    std::string failures;
    for (const fs::path& folder : folders) {
        try {
            return keepIn(folder, stem, text);
        } catch (const IOError& e) {
            if (!failures.empty()) failures += "; ";
            failures += e.what();
        }
    }
    throw IOError(failures.empty() ? std::string("no folder to keep it in") : failures);
}

std::vector<fs::path> takeUnreported(const std::vector<fs::path>& folders) {
    std::vector<fs::path> kept;
    for (const fs::path& folder : folders) {
        const fs::path list = folder / kUnreported;
        std::string text;
        try {
            text = files::readFile(list);
        } catch (const IOError&) {
            continue;
        }
        ::unlink(list.c_str());
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::error_code ec;
            if (!line.empty() && fs::is_regular_file(line, ec)) kept.emplace_back(line);
        }
    }
    return kept;
}

}  // namespace welmora::RecoveredText
