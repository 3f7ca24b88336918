#include "app/ui/sheets/quick_open_results.hpp"

#include "kit/support/text.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace welmora::QuickOpen {

namespace {

constexpr int kConsecutiveBonus = 4;
constexpr int kWordStartBonus = 6;
constexpr int kNameBonus = 20;

// Lowercased in the root locale, then composed, so that canonically equivalent characters
// compare equal.
std::string comparable(std::string_view s) { return text::nfc(text::lowercase(s)); }

}  // namespace

namespace {

// The score of a candidate already made comparable, for the query's characters.
std::optional<int> scoreOf(const std::vector<std::string_view>& q, std::string_view candidateText) {
    if (q.empty()) return 0;
    const std::vector<std::string_view> c = text::graphemes(candidateText);

    int score = 0;
    std::size_t k = 0;
    std::ptrdiff_t last = -2;  // no match at index 0 counts as consecutive
    for (std::size_t j = 0; j < c.size() && k < q.size(); ++j) {
        if (c[j] != q[k]) continue;
        const auto index = static_cast<std::ptrdiff_t>(j);
        if (index == last + 1) score += kConsecutiveBonus;
        if (j == 0 || c[j - 1] == " " || c[j - 1] == "/") score += kWordStartBonus;
        ++k;
        last = index;
    }
    if (k < q.size()) return std::nullopt;
    return score - static_cast<int>(c.size() / 8);
}

// How a note's name or path meets the query as a whole: the query is the name (or the path,
// with or without its extension), or begins it; the fuzzy score orders the notes within each.
enum class Fit { exact = 0, prefix = 1, other = 2 };

Fit fitOf(std::string_view query, std::string_view name, std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    const std::string_view stem = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) ? path.substr(0, dot) : path;
    if (query == name || query == path || query == stem) return Fit::exact;
    if (name.starts_with(query) || path.starts_with(query)) return Fit::prefix;
    return Fit::other;
}

}  // namespace

std::optional<int> fuzzyScore(std::string_view query, std::string_view candidate) {
    const std::string queryText = comparable(query);
    return scoreOf(text::graphemes(queryText), comparable(candidate));
}

std::vector<Note> results(const std::vector<Note>& notes, std::string_view query) {
    const std::string trimmed = text::trim(query);
    if (trimmed.empty()) {
        return std::vector<Note>(notes.begin(), notes.begin() + static_cast<std::ptrdiff_t>(std::min(notes.size(), kResultLimit)));
    }

    const std::string queryText = comparable(trimmed);
    const std::vector<std::string_view> q = text::graphemes(queryText);
    struct Scored {
        Fit fit;
        int score;
        const Note* note;
    };
    std::vector<Scored> scored;
    for (const Note& note : notes) {
        const std::string name = comparable(note.name());
        const std::string path = comparable(note.relativePath);
        std::optional<int> byName = scoreOf(q, name);
        if (byName) *byName += kNameBonus;
        const std::optional<int> byPath = scoreOf(q, path);
        if (!byName && !byPath) continue;
        scored.push_back({fitOf(queryText, name, path), std::max(byName.value_or(*byPath), byPath.value_or(*byName)), &note});
    }
    // The note named exactly as typed first, then those whose name begins so, then the rest;
    // best score first within each, ties in vault order.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        if (a.fit != b.fit) return a.fit < b.fit;
        return a.score > b.score;
    });

    std::vector<Note> out;
    out.reserve(std::min(scored.size(), kResultLimit));
    for (std::size_t i = 0; i < scored.size() && i < kResultLimit; ++i) out.push_back(*scored[i].note);
    return out;
}

bool showsPath(const Note& note) { return note.relativePath != note.name() + ".md"; }

}  // namespace welmora::QuickOpen
