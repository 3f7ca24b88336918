#pragma once
// The full-text index's ranking: FTS5's bm25() worked out from one pass over a query's hits,
// with the sizes of the rows kept in memory. SearchIndex::ranked (search_ranking.cpp) runs it.
#include "kit/vault/search_index.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace welmora {

// The type under which a query's gathering is handed to the ranking function.
inline constexpr const char* kGatheringType = "welmora_rank_gathering";

// What ranking gathers from one pass over a query's hits, to score them afterwards exactly as
// FTS5's bm25() does (k1 = 1.2, b = 0.75, its IDF floor), with the same operations in the same
// order so that every score is the same double. bm25() reads each hit's size from the table's
// %_docsize rows, a B-tree lookup per hit that makes a word found in every note cost ten times
// its match; the index keeps those sizes in memory instead (tokensByRow_). The phrases' IDF needs
// the number of rows holding each phrase: for a query of one phrase that is the number of hits,
// counted by the pass itself; for more, each phrase is run alone once, as bm25() does.
struct SearchIndex::RankGathering {
    const SearchIndex* index = nullptr;
    bool started = false;
    bool failed = false;
    int phrases = 0;
    sqlite3_int64 rows = 0;
    double averageTokens = 0;
    std::vector<double> idf;  // per phrase; for one phrase, worked out after the pass
    struct Hit {
        std::int64_t row;
        double tokens;
    };
    std::vector<Hit> hits;
    std::vector<double> frequencies;  // `phrases` per hit

    static double inverseFrequency(sqlite3_int64 rows, sqlite3_int64 holding) {
        double idf = std::log((rows - holding + 0.5) / (holding + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        return idf;
    }

    // bm25() of hit `i`: the same expression, term by term, as SQLite's.
    double score(std::size_t i) const {
        const double k1 = 1.2;
        const double b = 0.75;
        const double D = hits[i].tokens;
        double score = 0.0;
        for (int p = 0; p < phrases; ++p) {
            const double frequency = frequencies[i * static_cast<std::size_t>(phrases) + static_cast<std::size_t>(p)];
            score += idf[static_cast<std::size_t>(p)] *
                     ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * D / averageTokens)));
        }
        return -1.0 * score;
    }

    static int countRow(const Fts5ExtensionApi*, Fts5Context*, void* count) {
        ++*static_cast<sqlite3_int64*>(count);
        return SQLITE_OK;
    }

    // Called by FTS5 for each hit of kGather.
    static void gather(const Fts5ExtensionApi* api, Fts5Context* context, sqlite3_context* result, int count, sqlite3_value** values) {
        sqlite3_result_null(result);
        auto* self = count == 1 ? static_cast<RankGathering*>(sqlite3_value_pointer(values[0], kGatheringType)) : nullptr;
        if (self == nullptr) {
            sqlite3_result_error(result, "welmora_rank: no gathering", -1);
            return;
        }
        if (self->failed) return;
        if (!self->started && !self->start(api, context)) {
            self->failed = true;
            return;
        }
        const std::int64_t row = api->xRowid(context);
        double tokens = 0;
        const std::vector<int>& sizes = self->index->tokensByRow_;
        if (row >= 0 && static_cast<std::uint64_t>(row) < sizes.size() && sizes[static_cast<std::size_t>(row)] >= 0) {
            tokens = static_cast<double>(sizes[static_cast<std::size_t>(row)]);
        } else {
            int size = 0;
            if (api->xColumnSize(context, -1, &size) != SQLITE_OK) {
                self->failed = true;
                return;
            }
            tokens = static_cast<double>(size);
        }
        self->hits.push_back({row, tokens});
        for (int p = 0; p < self->phrases; ++p) {
            // The phrase's instances in this row, each of weight 1 as bm25() counts them without
            // weights; a sum of ones is exact, in any order.
            double frequency = 0;
            Fts5PhraseIter iterator;
            int column = 0, offset = 0;
            if (api->xPhraseFirst(context, p, &iterator, &column, &offset) != SQLITE_OK) {
                self->failed = true;
                return;
            }
            for (; column >= 0; api->xPhraseNext(context, &iterator, &column, &offset)) frequency += 1.0;
            self->frequencies.push_back(frequency);
        }
    }

    bool start(const Fts5ExtensionApi* api, Fts5Context* context) {
        started = true;
        phrases = api->xPhraseCount(context);
        sqlite3_int64 tokens = 0;
        if (api->xRowCount(context, &rows) != SQLITE_OK || api->xColumnTotalSize(context, -1, &tokens) != SQLITE_OK) return false;
        averageTokens = static_cast<double>(tokens) / static_cast<double>(rows);
        if (phrases > 1) {
            for (int p = 0; p < phrases; ++p) {
                sqlite3_int64 holding = 0;
                if (api->xQueryPhrase(context, p, &holding, countRow) != SQLITE_OK) return false;
                idf.push_back(inverseFrequency(rows, holding));
            }
        }
        return true;
    }

    // Once the pass is over: the IDF of a query of one phrase, from the number of its hits.
    void finish() {
        if (started && phrases == 1) idf.assign(1, inverseFrequency(rows, static_cast<sqlite3_int64>(hits.size())));
    }
};

}  // namespace welmora
