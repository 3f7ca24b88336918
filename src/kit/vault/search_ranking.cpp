#include "kit/vault/search_ranking.hpp"

#include "kit/vault/search_sqlite.hpp"

#include <algorithm>
#include <limits>

namespace welmora {

namespace {

// Ranking reads the rank of every hit and nothing else; the snippets are made afterwards for
// the hits kept only. kRank is SQLite's own bm25, used only when our ranking function could not
// be registered; kGather hands every hit to that function (RankGathering).
constexpr const char* kRank = "SELECT rowid, rank FROM notes WHERE notes MATCH ?;";
constexpr const char* kGather = "SELECT welmora_rank(notes, ?2) FROM notes WHERE notes MATCH ?1;";

}  // namespace

std::vector<SearchIndex::Ranked> SearchIndex::ranked(const std::string& match, int limit, std::vector<double>* frequencies) const {
    if (frequencies != nullptr) frequencies->clear();
    // Best first: lower rank, then the row's note earlier in vault order.
    auto better = [&](const Ranked& a, const Ranked& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.row != b.row && orderKey(a.row) < orderKey(b.row);
    };
    std::vector<Ranked> kept;  // a heap with the worst kept hit on top while bounded
    const std::size_t bound = limit < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(limit);
    auto keep = [&](const Ranked& hit) {
        if (kept.size() < bound) {
            kept.push_back(hit);
            if (limit >= 0) std::push_heap(kept.begin(), kept.end(), better);
        } else if (better(hit, kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), better);
            kept.back() = hit;
            std::push_heap(kept.begin(), kept.end(), better);
        }
    };
    // Our ranking when it could gather the whole pass; else (not registered, or the pass failed
    // part way, when the number of hits is not known) SQLite's own.
    bool done = false;
    RankGathering gathering;
    if (ranking_) {
        gathering.index = this;
        Statement gather(db_, kGather);
        if (gather) {
            bindText(gather.stmt, 1, match);
            sqlite3_bind_pointer(gather.stmt, 2, &gathering, kGatheringType, nullptr);
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(gather.stmt)) == SQLITE_ROW) {
            }
            if (step == SQLITE_DONE && !gathering.failed) {
                gathering.finish();
                for (std::size_t i = 0; i < gathering.hits.size(); ++i) keep({gathering.score(i), gathering.hits[i].row});
                done = true;
            }
        }
    }
    if (!done) {
        Statement rank(db_, kRank);
        if (!rank) return kept;
        bindText(rank.stmt, 1, match);
        while (sqlite3_step(rank.stmt) == SQLITE_ROW) keep({sqlite3_column_double(rank.stmt, 1), sqlite3_column_int64(rank.stmt, 0)});
    }
    std::sort(kept.begin(), kept.end(), better);
    // The kept hits' phrase counts, found among the gathered hits, which come in row order.
    if (done && frequencies != nullptr) {
        const auto byRow = [](const RankGathering::Hit& a, const RankGathering::Hit& b) { return a.row < b.row; };
        if (std::is_sorted(gathering.hits.begin(), gathering.hits.end(), byRow)) {
            const auto phrases = static_cast<std::size_t>(gathering.phrases);
            frequencies->reserve(kept.size() * phrases);
            for (const Ranked& hit : kept) {
                auto at = std::lower_bound(gathering.hits.begin(), gathering.hits.end(), RankGathering::Hit{hit.row, 0}, byRow);
                if (at == gathering.hits.end() || at->row != hit.row) {
                    frequencies->clear();
                    break;
                }
                const auto place = static_cast<std::size_t>(at - gathering.hits.begin());
                const auto first = gathering.frequencies.begin() + static_cast<std::ptrdiff_t>(place * phrases);
                frequencies->insert(frequencies->end(), first, first + static_cast<std::ptrdiff_t>(phrases));
            }
        }
    }
    return kept;
}

}  // namespace welmora
