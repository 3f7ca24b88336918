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

std::optional<int> fuzzyScore(std::string_view query, std::string_view candidate) {
    const std::string queryText = comparable(query);
    const std::string candidateText = comparable(candidate);
    const std::vector<std::string_view> q = text::graphemes(queryText);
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

std::vector<Note> results(const std::vector<Note>& notes, std::string_view query) {
    const std::string trimmed = text::trim(query);
    if (trimmed.empty()) {
        return std::vector<Note>(notes.begin(), notes.begin() + static_cast<std::ptrdiff_t>(std::min(notes.size(), kResultLimit)));
    }

    std::vector<std::pair<int, const Note*>> scored;
    for (const Note& note : notes) {
        std::optional<int> byName = fuzzyScore(trimmed, note.name());
        if (byName) *byName += kNameBonus;
        const std::optional<int> byPath = fuzzyScore(trimmed, note.relativePath);
        if (!byName && !byPath) continue;
        scored.emplace_back(std::max(byName.value_or(*byPath), byPath.value_or(*byName)), &note);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    std::vector<Note> out;
    out.reserve(std::min(scored.size(), kResultLimit));
    for (std::size_t i = 0; i < scored.size() && i < kResultLimit; ++i) out.push_back(*scored[i].second);
    return out;
}

bool showsPath(const Note& note) { return note.relativePath != note.name() + ".md"; }

}  // namespace welmora::QuickOpen
