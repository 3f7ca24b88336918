/*
 * Turns the src values of a slide deck's pictures into addresses that need no other file: a data:
 * address holding the picture's bytes, or a file: address for a picture over the size limit.
 * address caches each value's outcome, looks beside the note first, and builds the vault-wide file
 * index only on the first miss. addressOf opens and sizes the file, records each linked picture
 * once, and turns read errors into no address, except temporary ones, which it rethrows.
 */
#include "kit/publish/deck_pictures.hpp"

#include "kit/publish/media_types.hpp"
#include "kit/publish/site_paths.hpp"
#include "kit/support/base64.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/vault/vault.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace welmora::SlideDeck {

std::string fileAddress(const fs::path& path) {
    std::string address = "file://";
    for (const fs::path& part : path.relative_path()) {
        address += '/';
        address += SiteBuilder::percentEncodeSegment(part.native());
    }
    return address;
}

// noteFolder_ stays empty when the note has no path inside the vault; address then gives nothing
// for every value.
DeckPictures::DeckPictures(fs::path vaultRoot, const fs::path& noteFile, std::uint64_t limit)
    : root_(std::move(vaultRoot)), noteFolder_(Vault::relativePath(noteFile.parent_path(), root_)), limit_(limit) {}

std::optional<std::string> DeckPictures::address(std::string_view src) {
    const std::string key(src);
    // A cached nothing is returned as well, so a value that failed once is not searched again.
    if (auto known = known_.find(key); known != known_.end()) return known->second;
    SiteBuilder::SourceLookup found;
    if (noteFolder_) {
        // Beside the note first, which needs no walk of the vault; then by name in the vault.
        static const SiteBuilder::FileIndex none;
        found = SiteBuilder::imageSource(src, noteFolder_, root_, index_ ? *index_ : none);
        // The index is built at most once per deck, and only for a value that was neither found
        // nor refused.
        if (!found.file && !found.refused && !index_) {
            index_ = SiteBuilder::buildFileIndex(root_);
            found = SiteBuilder::imageSource(src, noteFolder_, root_, *index_);
        }
    }
    std::optional<std::string> address = found.file ? addressOf(*found.file) : std::nullopt;
    if (found.refused) refused_.push_back({SiteBuilder::htmlUnescape(src), *found.refused});
    // If addressOf throws, this line is never reached, so a temporary failure is looked up afresh
    // on the next call.
    known_.emplace(key, address);
    return address;
}

std::optional<std::string> DeckPictures::addressOf(const fs::path& file) {
    const FileDescriptor fd(files::openRegularFile(file));
    // Out of descriptors or memory, nothing is known of the picture: the deck is not made
    // without it.
    if (const int err = errno; !fd && TemporaryFailure::is(err)) {
        throw TemporaryFailure("cannot read " + file.string() + " now: " + std::strerror(err) + "; try again shortly");
    }
    struct stat facts{};
    if (!fd || ::fstat(fd.get(), &facts) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(facts.st_size);
    if (size > limit_) {
        bool listed = false;
        // A linear scan keeps linked_ free of duplicates when different src values name the same
        // file.
        for (const Linked& linked : linked_) listed = listed || linked.file == file;
        if (!listed) linked_.push_back({file, size});
        return fileAddress(file);
    }
    try {
        const std::string bytes = files::readOpenFile(fd.get(), file, facts);
        // A file the lookup gave is of a known type.
        const std::string_view type = MediaTypes::of(file.filename().native()).value_or("application/octet-stream");
        return "data:" + std::string(type) + ";base64," + base64Encode(bytes);
    } catch (const IOError& error) {
        // Only temporary read errors propagate; any other error leaves the value as written.
        if (error.isTemporary()) throw;
        return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace welmora::SlideDeck
