#pragma once
// The pictures of one slide deck, which must open from disk without any other file: each local
// src value of the deck is found as the site finds it (read from the note's folder, else by its
// file name anywhere in the vault) and put into the deck as a data: address. Only pictures and
// media the vault holds go in (SiteBuilder::imageSource): a value naming a file outside the
// vault, a hidden file or folder, or another kind of file stays as written, and the caller
// reports it. A picture above the size cap is linked by its path instead (a file: address),
// which the caller reports too.
#include "kit/publish/site_rewrite.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace welmora::SlideDeck {

class DeckPictures {
public:
    // The largest picture a deck holds.
    static constexpr std::uint64_t inlineLimit = 10u << 20;

    // A picture linked by its path, being over `limit`.
    struct Linked {
        std::filesystem::path file;
        std::uint64_t size = 0;
    };

    // The pictures of the note `noteFile` in the vault at `vaultRoot` (which holds the note; a
    // note outside it finds no pictures).
    DeckPictures(std::filesystem::path vaultRoot, const std::filesystem::path& noteFile, std::uint64_t limit = inlineLimit);

    // The address a src value of the deck takes: a data: address with the picture's bytes, a
    // file: address for a picture over the limit, nothing for a value that names no regular file
    // of the vault or cannot be read (it stays as written). Each value is looked up once. A
    // picture that cannot be looked up or read for want of descriptors or memory throws IOError
    // (isTemporary), and is looked up again by the next call.
    std::optional<std::string> address(std::string_view src);

    // The pictures linked by path so far, each once, in the order met.
    const std::vector<Linked>& linked() const { return linked_; }
    // The values refused so far, each once, in the order met.
    const std::vector<SiteBuilder::RefusedSource>& refused() const { return refused_; }

private:
    std::optional<std::string> addressOf(const std::filesystem::path& file);

    std::filesystem::path root_;
    std::optional<std::string> noteFolder_;
    std::uint64_t limit_;
    std::optional<SiteBuilder::FileIndex> index_;  // made when a value is not beside the note
    std::unordered_map<std::string, std::optional<std::string>> known_;  // src value -> address
    std::vector<Linked> linked_;
    std::vector<SiteBuilder::RefusedSource> refused_;
};

// The file: address of an absolute path, each component percent-encoded.
std::string fileAddress(const std::filesystem::path& path);

}  // namespace welmora::SlideDeck
