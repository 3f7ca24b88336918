// The frontmatter writers on any note: the window's key set (Frontmatter::setValue) and the API's
// section patch of one frontmatter key (VaultService::patchSection, written to a real file).
// The input is KEY, a NUL byte, VALUE, a NUL byte, then the note's text.
//
// Properties: a key set that is refused (the note is then left as it was) is one in a block that
// loads; the written note reads back with the same body and, when its block loaded
// before, a block that still loads, every other key as it was and the key present; a value
// with a line break reads back as exactly that text; a patch that is refused leaves the file
// as it was.
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/yaml_loader.hpp"
#include "kit/support/parallel.hpp"
#include "kit/support/text.hpp"
#include "server/vault_service.hpp"
#include "support/fuzz_check.hpp"
#include "support/scratch_folder.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace welmora;
using fuzz::require;

// Equal values, a NaN being equal to itself: the same text written twice reads the same.
bool same(const YAMLValue& a, const YAMLValue& b) {
    if (a.value.index() != b.value.index()) return false;
    if (const double* x = a.real()) return *x == *b.real() || (std::isnan(*x) && std::isnan(*b.real()));
    if (const auto* list = a.list()) {
        const auto& other = *b.list();
        if (list->size() != other.size()) return false;
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (!same((*list)[i], other[i])) return false;
        }
        return true;
    }
    if (const auto* map = a.map()) {
        const auto& other = *b.map();
        if (map->size() != other.size()) return false;
        for (std::size_t i = 0; i < map->size(); ++i) {
            if ((*map)[i].first != other[i].first || !same((*map)[i].second, other[i].second)) return false;
        }
        return true;
    }
    return a == b;
}

bool sameExcept(const YAMLMap& a, const YAMLMap& b, std::string_view key) {
    YAMLMap restA, restB;
    for (const auto& entry : a) {
        if (entry.first != key) restA.push_back(entry);
    }
    for (const auto& entry : b) {
        if (entry.first != key) restB.push_back(entry);
    }
    return same(YAMLValue(restA), YAMLValue(restB));
}

// The text with every run of CRs before an LF dropped. The reader makes a CRLF line end LF in the
// body of a note with a block and keeps a note without one as it is, so a block added in front
// of a body changes how its line ends read, not what they say.
std::string withLFLineEnds(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            std::size_t next = text.find_first_not_of('\r', i);
            if (next != std::string_view::npos && text[next] == '\n') {
                i = next - 1;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A note as the vault reads it: its keys (an empty map without a block, nothing when the block
// does not load) and its body, line ends as LF.
struct Reading {
    std::optional<YAMLMap> keys;
    std::string body;
};

Reading readBack(std::string_view note) {
    Frontmatter::Split parts = Frontmatter::split(note);
    Reading reading{YAMLMap{}, withLFLineEnds(parts.body)};
    if (parts.yaml) {
        try {
            reading.keys = YAMLLoader::loadStringKeyedMap(*parts.yaml).value_or(YAMLMap{});
        } catch (const Error&) {
            reading.keys = std::nullopt;
        }
    }
    return reading;
}

void checkWritten(std::string_view writer, std::string_view note, std::string_view written, std::string_view key,
                  std::string_view value, bool exactValue, const std::string& context) {
    const std::string detail = context + "\nwritten: " + fuzz::excerpt(written);
    const Reading before = readBack(note);
    const Reading after = readBack(written);
    require(after.body == before.body, std::string(writer) + " keeps the body", detail);
    if (!before.keys) return;  // a block that did not load cannot be compared
    require(after.keys.has_value(), std::string(writer) + " leaves a block that loaded loading", detail);
    require(sameExcept(*before.keys, *after.keys, key), std::string(writer) + " keeps every other key", detail);
    const YAMLValue* set = lookup(*after.keys, key);
    require(set != nullptr, std::string(writer) + " sets the key", detail);
    if (exactValue) require(same(*set, YAMLValue(std::string(value))), std::string(writer) + " writes the text as given", detail);
}

struct PatchVault {
    fuzz::ScratchFolder folder;
    std::filesystem::path note = folder.path() / "note.md";
    std::unique_ptr<VaultService> service;

    PatchVault() {
        fuzz::ScratchFolder::write(note, "");
        service = std::make_unique<VaultService>(folder.path());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Index rebuilds stay on this thread: one core per fuzzing process, and no thread start-up
    // (costly under the sanitizers) on every request.
    const ParallelWidthLimit oneThread(1);
    static PatchVault vault;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    if (first == std::string_view::npos) return 0;
    const std::size_t second = input.find('\0', first + 1);
    if (second == std::string_view::npos) return 0;
    const std::string_view key = input.substr(0, first);
    const std::string_view value = input.substr(first + 1, second - first - 1);
    const std::string_view note = input.substr(second + 1);
    // Notes, keys and values all arrive as UTF-8 (files are read as UTF-8, requests are JSON).
    if (!text::isValidUTF8(input)) return 0;
    const std::string context = "key " + fuzz::excerpt(key) + ", value " + fuzz::excerpt(value) + ", note " + fuzz::excerpt(note);

    if (const std::optional<std::string> written = Frontmatter::setValue(note, key, value)) {
        checkWritten("setting a key", note, *written, key, value, false, context);
    } else {
        require(readBack(note).keys.has_value(), "a key set is refused only in a block that loads", context);
    }

    fuzz::ScratchFolder::write(vault.note, note);
    try {
        vault.service->patchSection("note.md", "frontmatter", key, "replace", value);
    } catch (const VaultServiceError& error) {
        require(error.kind() == VaultServiceError::Kind::unsupported, "a frontmatter patch is refused only as unsupported", context);
        require(fuzz::ScratchFolder::read(vault.note) == note, "a refused patch leaves the note as it was", context);
        return 0;
    }
    const bool multiLine = value.find_first_of("\r\n") != std::string_view::npos;
    checkWritten("a frontmatter patch", note, fuzz::ScratchFolder::read(vault.note), key, value, multiLine, context);
    return 0;
}
