#pragma once
// The full-text index's excerpts: each kept hit's snippet made from its row's text by the
// table's own tokenizer, as FTS5's snippet() would make it. SearchIndex::excerpts
// (search_excerpts.cpp) makes them.
#include "kit/support/text.hpp"
#include "kit/vault/search_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

// The snippets of the kept hits, made without running the match a second time. FTS5's
// snippet(notes, 2, '', '', '…', 12) needs the instances of the query's phrases in the body,
// which only a pass over the match provides; for a prefix found in most notes that pass costs as
// much as the ranking. Yet the snippet depends on nothing but the body's tokens (their byte
// offsets, which of them start a sentence) and which tokens are instances, so for queries whose
// every phrase is one prefix token (what ftsQuery makes, whenever the table's tokenizer reads
// each piece as one token), the rows are read by their row ids and their bodies tokenized here by
// the table's own tokenizer: a token is an instance of a phrase when it starts with the phrase's
// token, as the table's prefix lookup matches its terms. The snippet is then chosen by the same
// rules as snippet() (below). As a check, the instances found in each row's title and body must
// number what the ranking pass counted; when they do not, or anything else is out of the
// ordinary, the table's snippet() is asked instead.
struct SearchIndex::Excerpts {
    fts5_tokenizer api{};
    Fts5Tokenizer* tokenizer = nullptr;

    static std::unique_ptr<Excerpts> make(fts5_api* fts5) {
        if (fts5 == nullptr) return nullptr;
        auto made = std::make_unique<Excerpts>();
        void* context = nullptr;
        if (fts5->xFindTokenizer(fts5, "unicode61", &context, &made->api) != SQLITE_OK || made->api.xCreate == nullptr) return nullptr;
        if (made->api.xCreate(context, nullptr, 0, &made->tokenizer) != SQLITE_OK || made->tokenizer == nullptr) return nullptr;
        return made;
    }
    ~Excerpts() {
        if (tokenizer != nullptr) api.xDelete(tokenizer);
    }

    // The tokens of a query piece, folded as the table folds them; false when the tokenizer fails.
    bool queryTokens(std::string_view piece, std::vector<std::string>& tokens) const {
        tokens.clear();
        if (piece.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
        auto add = [](void* out, int, const char* token, int bytes, int, int) -> int {
            static_cast<std::vector<std::string>*>(out)->emplace_back(token, static_cast<std::size_t>(bytes));
            return SQLITE_OK;
        };
        return api.xTokenize(tokenizer, &tokens, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, piece.data(),
                             static_cast<int>(piece.size()), add) == SQLITE_OK;
    }

    // The phrases of a match expression made by ftsQuery (pieces "word*" apart by spaces), each
    // as the one token the tokenizer makes of it; nothing when a piece is not one token.
    std::optional<std::vector<std::string>> phrases(const std::string& match) const {
        std::vector<std::string> out;
        std::vector<std::string> tokens;
        for (std::size_t at = 0; at < match.size();) {
            std::size_t end = match.find(' ', at);
            if (end == std::string::npos) end = match.size();
            const std::string_view piece(match.data() + at, end - at);
            if (piece.size() < 2 || piece.back() != '*') return std::nullopt;
            if (!queryTokens(piece.substr(0, piece.size() - 1), tokens) || tokens.size() != 1 || tokens[0].empty()) return std::nullopt;
            out.push_back(std::move(tokens[0]));
            at = end + 1;
        }
        if (out.empty()) return std::nullopt;
        return out;
    }

    struct Instance {
        int phrase;
        int token;
    };
    struct Span {
        int start, end;  // a token's byte offsets in the text
    };
    // What one tokenization of a row's column gathers: every phrase's count of instances, and
    // for the body the instances (in the table's order: by position, then phrase) and each
    // token's place in the text.
    struct Scan {
        const std::vector<std::string>* phrases = nullptr;
        std::vector<double>* counts = nullptr;
        std::vector<Instance>* found = nullptr;
        std::vector<Span>* spans = nullptr;
        int position = 0;
    };
    // Counts (and for the body records) the instances of the phrases at the next position, whose
    // token `matches(phrase)` tells whether it starts with a phrase.
    template <typename Matches>
    static void add(Scan& scan, const Matches& matches, int start, int end) {
        const int position = scan.position++;
        for (std::size_t p = 0; p < scan.phrases->size(); ++p) {
            if (matches((*scan.phrases)[p])) {
                (*scan.counts)[p] += 1.0;
                if (scan.found != nullptr) scan.found->push_back({static_cast<int>(p), position});
            }
        }
        if (scan.spans != nullptr) scan.spans->push_back({start, end});
    }

    // Tokenizes `text` into `scan`; false when the tokenizer fails or gives what the table would
    // not have counted as one position each (colocated tokens). A text all in ASCII is cut here
    // as the tokenizer cuts it, without its calls: its tokens are the runs of ASCII letters and
    // digits (the only ASCII characters of the categories it keeps: letters, numbers, private
    // use), folded to lower case.
    bool tokenize(std::string_view text, Scan& scan) const {
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
        if (text::isASCII(text)) {
            const auto letterOrDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
            const char* data = text.data();
            for (std::size_t at = 0; at < text.size();) {
                if (!letterOrDigit(data[at])) {
                    ++at;
                    continue;
                }
                const std::size_t start = at;
                while (at < text.size() && letterOrDigit(data[at])) ++at;
                const std::size_t length = at - start;
                add(
                    scan,
                    [&](const std::string& phrase) {
                        if (length < phrase.size()) return false;
                        for (std::size_t i = 0; i < phrase.size(); ++i) {
                            const char c = data[start + i];
                            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != phrase[i]) return false;
                        }
                        return true;
                    },
                    static_cast<int>(start), static_cast<int>(at));
            }
            return true;
        }
        auto each = [](void* context, int flags, const char* token, int bytes, int start, int end) -> int {
            if ((flags & FTS5_TOKEN_COLOCATED) != 0 || bytes < 0) return SQLITE_ERROR;
            const auto length = static_cast<std::size_t>(bytes);
            add(
                *static_cast<Scan*>(context),
                [&](const std::string& phrase) { return length >= phrase.size() && std::memcmp(token, phrase.data(), phrase.size()) == 0; },
                start, end);
            return SQLITE_OK;
        };
        return api.xTokenize(tokenizer, &scan, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), each) == SQLITE_OK;
    }

    static constexpr int kTokens = 12;  // the snippet's length in tokens

    // The first token of the snippet snippet() picks: every instance is tried as the start of a
    // window (centred on the instances it holds), and so is the start of the sentence holding it;
    // a window scores 1000 for each phrase it holds and 1 for each further instance, a sentence's
    // start 100 more (120 for the body's first token); the first best window wins.
    // `sentences` and `seen` (one per phrase) are room for the work, kept from row to row.
    static int bestStart(const std::vector<Span>& tokens, std::string_view body, const std::vector<Instance>& found,
                         std::vector<int>& sentences, std::vector<unsigned char>& seen) {
        if (found.empty()) return 0;
        const int size = static_cast<int>(tokens.size());
        // The tokens that start a sentence: the first, and any after white space that follows a
        // full stop or a colon.
        sentences.clear();
        for (int t = 0; t < size; ++t) {
            if (t == 0) {
                sentences.push_back(0);
                continue;
            }
            int i = tokens[static_cast<std::size_t>(t)].start - 1;
            char c = 0;
            for (; i >= 0; --i) {
                c = body[static_cast<std::size_t>(i)];
                if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            }
            if (i != tokens[static_cast<std::size_t>(t)].start - 1 && (c == '.' || c == ':')) sentences.push_back(t);
        }
        // The score of the window of kTokens tokens from `from`, and where snippet() would start it
        // to centre its instances. The instances go by position, so the window's are the ones from
        // the first at or after `from`.
        auto score = [&](int from, int* adjusted) {
            std::fill(seen.begin(), seen.end(), 0);
            auto it = std::lower_bound(found.begin(), found.end(), from, [](const Instance& a, int at) { return a.token < at; });
            const std::int64_t end = static_cast<std::int64_t>(from) + kTokens;
            int total = 0, first = -1, last = 0;
            for (; it != found.end() && it->token < end; ++it) {
                unsigned char& phraseSeen = seen[static_cast<std::size_t>(it->phrase)];
                total += phraseSeen ? 1 : 1000;
                phraseSeen = 1;
                if (first < 0) first = it->token;
                last = it->token + 1;
            }
            if (adjusted != nullptr) {
                std::int64_t start = first - (kTokens - (last - first)) / 2;
                if (start + kTokens > size) start = size - kTokens;
                if (start < 0) start = 0;
                *adjusted = static_cast<int>(start);
            }
            return total;
        };
        int best = 0, bestScore = 0;
        // The sentence holding each instance: the instances go by position, so the search for it
        // goes on from the previous instance's.
        std::size_t j = 0;
        for (const Instance& instance : found) {
            const int at = instance.token;
            int adjusted = 0;
            if (const int s = score(at, &adjusted); s > bestScore) bestScore = s, best = adjusted;
            if (!sentences.empty() && size > kTokens) {
                while (j + 1 < sentences.size() && sentences[j + 1] <= at) ++j;
                if (sentences[j] < at) {
                    const int s = score(sentences[j], nullptr) + (sentences[j] == 0 ? 120 : 100);
                    if (s > bestScore) bestScore = s, best = sentences[j];
                }
            }
        }
        return best;
    }

    // The snippet from token `start`: the body's text from that token (from the body's first byte
    // when it is the first) to the end of the last token of the window, with an ellipsis where
    // text was left out before or after; to the body's end when the window reaches its last token.
    static std::string snippet(const std::vector<Span>& tokens, std::string_view body, int start) {
        static constexpr std::string_view ellipsis = "\u2026";
        const int size = static_cast<int>(tokens.size());
        const std::size_t from = start > 0 ? static_cast<std::size_t>(tokens[static_cast<std::size_t>(start)].start) : 0;
        const int last = start + kTokens - 1;
        std::string out;
        if (start > 0) out += ellipsis;
        if (last >= size - 1) {
            out += body.substr(from);
        } else {
            out += body.substr(from, static_cast<std::size_t>(tokens[static_cast<std::size_t>(last)].end) - from);
            out += ellipsis;
        }
        return out;
    }
};

}  // namespace welmora
