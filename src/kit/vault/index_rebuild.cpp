#include "kit/vault/index_rebuild.hpp"

#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"

#include <exception>
#include <thread>

namespace welmora {

void rebuildIndexes(const VaultSnapshot& snapshot, LinkIndex& links, TagIndex& tags, SearchIndex& search) {
    std::exception_ptr searchFailure;
    {
        std::jthread fullText([&] {
            try {
                search.rebuild(snapshot);
            } catch (...) {
                searchFailure = std::current_exception();
            }
        });
        links.rebuild(snapshot);
        tags.rebuild(snapshot);
    }
    if (searchFailure) std::rethrow_exception(searchFailure);
}

void rebuildIndexes(const Vault& vault, LinkIndex& links, TagIndex& tags, SearchIndex& search) {
    rebuildIndexes(VaultSnapshot::read(vault), links, tags, search);
}

}  // namespace welmora
