#pragma once
// One set of a vault's note list and indexes, as one owner made it for others to read: none of it
// changes once the set is made (but the full-text index, which locks itself and is brought up to
// date in place), so any number of readers may hold it while a newer set is made beside it.
#include <chrono>
#include <cstdint>
#include <memory>

namespace welmora {

class Vault;
class LinkIndex;
class TagIndex;
class SearchIndex;

struct IndexSet {
    std::shared_ptr<const Vault> vault;
    std::shared_ptr<const LinkIndex> links;
    std::shared_ptr<const TagIndex> tags;
    std::shared_ptr<SearchIndex> search;
    // Moves on with every set its maker makes: a set of a later number is a later reading.
    std::uint64_t sequence = 0;
    // When the set was made.
    std::chrono::system_clock::time_point madeAt;

    explicit operator bool() const { return vault && links && tags && search; }
};

}  // namespace welmora
