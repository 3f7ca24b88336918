#include "kit/vault/search_excerpts.hpp"

#include "kit/vault/search_sqlite.hpp"

namespace welmora {

namespace {

// One row by its id, without the match: what the excerpts are made from.
constexpr const char* kRowText = "SELECT path, title, body FROM notes WHERE rowid = ?;";

}  // namespace

bool SearchIndex::excerpts(const std::string& match, const std::vector<Ranked>& kept, const std::vector<double>& frequencies,
                           std::vector<SearchResult>& hits) const {
    if (excerpts_ == nullptr || kept.empty()) return false;
    const std::optional<std::vector<std::string>> phrases = excerpts_->phrases(match);
    if (!phrases || frequencies.size() != kept.size() * phrases->size()) return false;
    Statement select(db_, kRowText);
    if (!select) return false;
    std::vector<SearchResult> made;
    made.reserve(kept.size());
    std::vector<Excerpts::Span> spans;
    std::vector<Excerpts::Instance> found;
    std::vector<double> counts(phrases->size());
    std::vector<int> sentences;
    std::vector<unsigned char> seen(phrases->size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        sqlite3_reset(select.stmt);
        sqlite3_bind_int64(select.stmt, 1, kept[k].row);
        if (sqlite3_step(select.stmt) != SQLITE_ROW) return false;
        SearchResult hit{columnText(select.stmt, 0), columnText(select.stmt, 1), {}};
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, 2));
        const std::string_view body =
            text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(select.stmt, 2)));
        // SQLite's snippet() stops its text at a zero byte; such a body is left to it.
        if (body.find('\0') != std::string_view::npos) return false;
        std::fill(counts.begin(), counts.end(), 0.0);
        spans.clear();
        found.clear();
        Excerpts::Scan titleScan{&*phrases, &counts, nullptr, nullptr, 0};
        Excerpts::Scan bodyScan{&*phrases, &counts, &found, &spans, 0};
        if (!excerpts_->tokenize(hit.title, titleScan) || !excerpts_->tokenize(body, bodyScan)) return false;
        // The table counted each phrase's instances in the row while ranking it: the same here, or
        // the table is asked.
        if (!std::equal(counts.begin(), counts.end(), frequencies.begin() + static_cast<std::ptrdiff_t>(k * phrases->size())))
            return false;
        const int start = Excerpts::bestStart(spans, body, found, sentences, seen);
        hit.snippet = Excerpts::snippet(spans, body, start);
        made.push_back(std::move(hit));
    }
    hits = std::move(made);
    return true;
}

}  // namespace welmora
