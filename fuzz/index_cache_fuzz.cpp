// A vault's kept indexes as a damaged or hand-made file would give them, then every read route of
// the local API over the service that opened the vault from them. The input is the file of notes
// after its header: the links' table of target keys and the notes' records (paths, stamps, links
// as kept, backlinks, tags). The target puts this build's header in front of it (its identity,
// the vault's path, the full-text database it saved with that database's checksum) and seals it
// with a checksum that holds, so the bytes are read as a kept file is, not refused at the door.
// Each record that names a note of the vault gets that note's file stamp as it is now, so that
// the cache is trusted for the note and its kept parts are used as they are.
//
// Properties: opening never fails (a file that cannot be used only costs a whole reading);
// every read route answers with a status below 500 and a JSON body; no answer names or shows
// anything outside the vault.
#include "kit/support/parallel.hpp"
#include "kit/vault/file_stamp.hpp"
#include "kit/vault/index_cache.hpp"
#include "server/api_keys.hpp"
#include "server/rest_router.hpp"
#include "support/fixed_vault.hpp"
#include "support/fuzz_check.hpp"
#include "support/scratch_folder.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace welmora {

// Seals a file of notes with the checksum the cache reads it with.
struct IndexCacheTestAccess {
    static std::string sealed(std::string body) { return IndexCache::sealed(std::move(body)); }
};

}  // namespace welmora

namespace {

namespace fs = std::filesystem;
using namespace welmora;
using fuzz::require;

constexpr std::string_view key = "fuzz-key";

// The kept indexes of the fixed vault as this build saves them: the header of the file of notes
// (everything before the links' table), the rest of it (a seed), and the full-text database.
struct SavedCache {
    fs::path folder;
    std::string header;
    std::string rest;
    fs::path database;
    std::string databaseBytes;
    // Each note's path as the records write it (its length, then its bytes) and its file.
    std::vector<std::pair<std::string, fs::path>> notes;
};

std::uint64_t u64At(std::string_view bytes, std::size_t at) {
    std::uint64_t value = 0;
    if (at + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

SavedCache saveCache(const fuzz::FixedVault& vault, const fs::path& folder) {
    // Stamps are trusted once the clock has moved past them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    { VaultService(vault.root(), nullptr, VaultService::Indexing::atOnce, folder); }
    SavedCache saved;
    saved.folder = folder;
    const std::string file = fuzz::ScratchFolder::read(folder / "notes");
    // The header: the magic text, the format's version, the program's identity, the vault's
    // path, the database's name, its size and checksum.
    std::size_t at = 0;
    const auto text = [&] {
        const std::uint64_t size = u64At(file, at);
        at += 8;
        std::string value = file.substr(at, static_cast<std::size_t>(size));
        at += static_cast<std::size_t>(size);
        return value;
    };
    text();
    at += 4;
    text();
    text();
    const std::string database = text();
    at += 16;
    require(at + 8 <= file.size(), "the saved cache has a header");
    saved.header = file.substr(0, at);
    saved.rest = file.substr(at, file.size() - at - 8);
    saved.database = folder / database;
    saved.databaseBytes = fuzz::ScratchFolder::read(saved.database);
    const Vault notes(vault.root());
    for (const Note& note : notes.notes()) {
        std::string written(8, '\0');
        const std::uint64_t size = note.relativePath.size();
        std::memcpy(written.data(), &size, sizeof size);
        saved.notes.emplace_back(written + note.relativePath, note.url);
    }
    return saved;
}

// Gives every record that names a note the note's stamp as it is now: the five fields after its
// path (size, modification and change times, inode, device).
void stampNotes(std::string& rest, const SavedCache& saved) {
    for (const auto& [written, url] : saved.notes) {
        const FileStamp now = FileStamp::of(url);
        const std::uint64_t fields[5] = {now.size, static_cast<std::uint64_t>(now.modifiedNs), static_cast<std::uint64_t>(now.changedNs),
                                         now.inode, now.device};
        for (std::size_t at = rest.find(written); at != std::string::npos; at = rest.find(written, at + 1)) {
            const std::size_t stampAt = at + written.size();
            if (stampAt + sizeof fields > rest.size()) break;
            std::memcpy(rest.data() + stampAt, fields, sizeof fields);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ParallelWidthLimit oneThread(1);
    static fuzz::FixedVault vault;
    static fuzz::ScratchFolder scratch;
    static const SavedCache saved = saveCache(vault, scratch.path() / "cache");

    std::string rest(reinterpret_cast<const char*>(data), size);
    stampNotes(rest, saved);
    fuzz::ScratchFolder::write(saved.database, saved.databaseBytes);
    fuzz::ScratchFolder::write(saved.folder / "notes", IndexCacheTestAccess::sealed(saved.header + rest));

    auto service = std::make_shared<VaultService>(vault.root(), nullptr, VaultService::Indexing::atOnce, saved.folder);
    const Router router = WelmoraRouterBuilder::make(
        service, Authenticator::bearer({APIKey{std::string(key), "fuzz", {APIScope::read, APIScope::write}, {}}}));
    std::vector<std::string> targets = {"/api/v1/vault", "/api/v1/notes", "/api/v1/search?q=plan", "/api/v1/search?q=deep",
                                        "/api/v1/tags",  "/api/v1/lint",  "/api/v1/tags/project",  "/api/v1/agent-edits"};
    const Vault notes(vault.root());
    for (const Note& note : notes.notes()) {
        for (const char* route : {"/api/v1/notes/", "/api/v1/backlinks/", "/api/v1/links/", "/api/v1/suggest-links/"}) {
            std::string target = route;
            for (const char c : note.relativePath) {
                if (c == ' ') {
                    target += "%20";
                } else {
                    target += c;
                }
            }
            targets.push_back(std::move(target));
        }
    }
    for (const std::string& target : targets) {
        const HTTPResponse answer = router.handle(HTTPRequest{"GET", target, {{"Authorization", "Bearer " + std::string(key)}}, ""});
        const std::string body = answer.wholeBody();
        const std::string context = target + " -> " + std::to_string(answer.status) + " " + fuzz::excerpt(body);
        require(answer.status >= 200 && answer.status < 500, "every read route answers over a kept index", context);
        require(!nlohmann::json::parse(body, nullptr, false).is_discarded(), "every read route answers JSON", context);
        vault.checkAnswer(body, target);
    }
    return 0;
}
