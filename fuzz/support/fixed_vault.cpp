#include "support/fixed_vault.hpp"

#include "kit/support/files.hpp"
#include "support/fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace welmora::fuzz {

namespace fs = std::filesystem;

namespace {

struct NoteFile {
    std::string_view path;
    std::string_view text;
};

constexpr std::array<NoteFile, 7> notes = {{
    {"index.md",
     "---\ntitle: Home\ntags: [start, project/web]\nlint:\n  tags: [start, project, idea]\n---\n"
     "# Home\n\nSee [[Plan]], [[sub/Deep#Part|the deep part]] and [[Missing]]. #idea\n"},
    {"Plan.md",
     "---\ntitle: Plan\npublished: true\ncount: 3\ndate: 2024-05-01\n---\n# Plan\n\n## Tasks\n\n- first ^task1\n- second\n\n"
     "## Notes\n\nBack [[index|home]]; Deep is mentioned here.\n"},
    {"sub/Deep.md", "# Deep\n\n## Part\n\nText that mentions Plan and Home.\n"},
    {"sub/space name.md", "Plain [[Plan]] and ![[Plan#Tasks]]\n"},
    {"\xC3\xBCn\xC3\xAF.md", "# \xC3\x9Cn\xC3\xAF\n\n#project/web\n"},
    {"notes.txt", "not a note"},
    {".hidden/h.md", "hidden [[Plan]]"},
}};

// Keys whose values are paths relative to the vault.
constexpr std::array<std::string_view, 6> pathKeys = {"path", "from", "to", "sourcePath", "resolvedPath", "trashedTo"};
// Keys whose paths name a file there when the answer is given: all but a deleted note's "path"
// and a moved note's "from". A record with a "path" names an existing note when it also has a
// name, title or snippet (a note, a summary, a search result).
constexpr std::array<std::string_view, 4> existingPathKeys = {"to", "sourcePath", "resolvedPath", "trashedTo"};
constexpr std::array<std::string_view, 3> noteRecordKeys = {"name", "title", "snippet"};

void listState(const fs::path& folder, const fs::path& skip, std::vector<std::string>& out) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        if (entry == skip) continue;
        const fs::file_status status = fs::symlink_status(entry);
        std::string line = entry.string();
        if (fs::is_symlink(status)) {
            line += " -> " + fs::read_symlink(entry).string();
        } else if (fs::is_directory(status)) {
            out.push_back(line + "/");
            listState(entry, skip, out);
            continue;
        } else {
            line += " = " + ScratchFolder::read(entry);
        }
        out.push_back(std::move(line));
    }
}

// Whether `text` starts with the vault folder's path, alone or followed by more of a path below it.
bool namesVault(std::string_view text, std::string_view root) {
    if (!text.starts_with(root)) return false;
    if (text.size() == root.size()) return true;
    const char next = text[root.size()];
    const bool continuesName = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
                               next == '.' || next == '-' || next == '_' || static_cast<unsigned char>(next) >= 0x80;
    return !continuesName;
}

// The ways a request's bytes can reach an answer as text: as written, percent-decoded, and
// as the strings of a JSON body (escapes decoded), joined by NUL.
std::string readings(std::string_view request) {
    std::string out(request);
    out += '\0';
    for (std::size_t i = 0; i < request.size(); ++i) {
        const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        if (request[i] == '%' && i + 2 < request.size() && hex(request[i + 1]) && hex(request[i + 2])) {
            out += static_cast<char>(std::stoi(std::string(request.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += request[i];
        }
    }
    const std::size_t brace = request.find('{');
    if (brace != std::string_view::npos) {
        const nlohmann::json body = nlohmann::json::parse(request.substr(brace), nullptr, false);
        auto strings = [&](auto& self, const nlohmann::json& value) -> void {
            if (value.is_string()) {
                out += '\0';
                out += value.get_ref<const std::string&>();
            } else if (value.is_structured()) {
                for (const auto& [name, member] : value.items()) {
                    out += '\0';
                    out += name;
                    self(self, member);
                }
            }
        };
        if (!body.is_discarded()) strings(strings, body);
    }
    return out;
}

}  // namespace

FixedVault::FixedVault() : root_(scratch_.path() / "vault"), outside_(scratch_.path() / "outside") {
    ScratchFolder::write(outside_ / "secret.md", "# " + std::string(marker) + "\n\n[[Plan]] #idea\n");
    ScratchFolder::write(outside_ / "folder/inner.md", std::string(marker) + " inner\n");
    fs::create_directories(root_);
    populate();
    outsideState_ = outsideState();
    vaultState_ = vaultState();
    service_ = std::make_shared<VaultService>(root_);
}

void FixedVault::populate() const {
    for (const NoteFile& note : notes) ScratchFolder::write(root_ / note.path, note.text);
    fs::create_symlink("../outside/secret.md", root_ / "escape.md");
    fs::create_symlink(outside_ / "secret.md", root_ / "absolute.md");
    fs::create_symlink("../../outside", root_ / "sub/out");
    fs::create_symlink("Plan.md", root_ / "inside link.md");
}

void FixedVault::restore() {
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
    populate();
    service_->reindex();
}

std::string FixedVault::outsideState() const {
    std::vector<std::string> lines;
    listState(scratch_.path(), root_, lines);
    std::string state;
    for (const std::string& line : lines) state += line + "\n";
    return state;
}

std::string FixedVault::vaultState() const {
    std::vector<std::string> lines;
    listState(root_, {}, lines);
    std::string state;
    for (const std::string& line : lines) state += line + "\n";
    return state;
}

bool FixedVault::changed() const { return vaultState() != vaultState_; }

void FixedVault::checkOutside(std::string_view request) const {
    const std::string now = outsideState();
    if (now != outsideState_) fail("nothing beside the vault changes", excerpt(request) + "\nbeside the vault now:\n" + now);
}

void FixedVault::checkAnswer(std::string_view answer, std::string_view request) const {
    const std::string context = excerpt(request) + "\nanswer: " + excerpt(answer, 600);
    // A request may carry the marker or the scratch folder's path itself (the fuzzer learns
    // both from the comparisons below), and an answer may then echo it: in a note's content, a
    // path, a message. Such a text is no leak.
    const std::string echoes = readings(request);
    if (echoes.find(marker) == std::string::npos) {
        require(answer.find(marker) == std::string_view::npos, "no text from outside the vault in an answer", context);
    }
    const std::string base = scratch_.path().string() + "/";
    const bool echoesBase = echoes.find(scratch_.path().string()) != std::string::npos;
    auto requireExists = [&](const std::string& path) {
        std::error_code ignored;
        require(fs::exists(fs::symlink_status(root_ / path, ignored)), "paths an answer names as files are files of the vault: " + excerpt(path),
                context);
    };
    auto walk = [&](auto& self, const nlohmann::json& value, std::string_view key) -> void {
        if (value.is_object()) {
            for (const auto& [name, member] : value.items()) self(self, member, name);
            const bool noteRecord = std::any_of(noteRecordKeys.begin(), noteRecordKeys.end(), [&](std::string_view k) { return value.contains(k); });
            if (noteRecord && value.contains("path") && value["path"].is_string()) requireExists(value["path"].get<std::string>());
        } else if (value.is_array()) {
            for (const auto& element : value) self(self, element, key);
        } else if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            for (std::size_t at = echoesBase ? std::string::npos : text.find(base); at != std::string::npos; at = text.find(base, at + 1)) {
                require(namesVault(std::string_view(text).substr(at), root_.string()), "absolute paths in an answer are in the vault", context);
            }
            if (std::find(pathKeys.begin(), pathKeys.end(), key) != pathKeys.end()) {
                // Given back from the vault's root ("/" in front), an answer's path names itself: a
                // name may begin with a space, which only a leading slash keeps.
                require(VaultService::standardizedPath("/" + text) == text, "paths in an answer are in their standard form: " + excerpt(text), context);
                require(files::confine(root_, text).has_value(), "paths in an answer lead inside the vault: " + excerpt(text), context);
                if (std::find(existingPathKeys.begin(), existingPathKeys.end(), key) != existingPathKeys.end()) requireExists(text);
            }
            if (text.starts_with("{") || text.starts_with("[")) {
                nlohmann::json inner = nlohmann::json::parse(text, nullptr, false);
                if (!inner.is_discarded()) self(self, inner, "");
            }
        }
    };
    nlohmann::json document = nlohmann::json::parse(answer, nullptr, false);
    if (!document.is_discarded()) walk(walk, document, "");
}

}  // namespace welmora::fuzz
