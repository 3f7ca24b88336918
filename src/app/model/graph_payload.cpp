/*
 * Builds the graph page's JSON by hand. graphPayload collects note-to-note edges once per ordered
 * pair from the link index and, in local scope, trims them to the selected note's neighbourhood.
 * It then writes note nodes, tag nodes and all edges in a fixed order, passing every string
 * through graphString. AppModel::graphJSON feeds it the session's vault, link and tag indexes and
 * the current selection. A finished text that is not valid UTF-8 is swapped for an empty object.
 */
#include "app/model/graph_payload.hpp"

#include "app/model/app_model.hpp"

#include "kit/support/text.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_set>
#include <vector>

namespace welmora {

namespace {

// Returned when there is nothing to draw: no vault or link index, or local scope without a
// selection. It differs from the "{}" given for text that is not UTF-8.
constexpr const char* kEmpty = R"({"nodes":[],"edges":[]})";

struct Edge {
    std::string source;
    std::string target;
};

void appendEscape(std::string& out, unsigned code) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
    out += buffer;
}

}  // namespace

std::string graphString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            // Escaping "/" keeps a name holding "</script>" from closing the element around the
            // payload.
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<':
            case '>':
            case '&': appendEscape(out, c); break;
            default:
                if (c < 0x20) {
                    appendEscape(out, c);
                } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                    // U+2028 and U+2029 end a line inside a script.
                    appendEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
                    i += 2;
                } else {
                    // Bytes from 0x80 up pass through raw; their validity is checked only once, on
                    // the whole text at the end.
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string graphPayload(const Vault* vault, const LinkIndex* links, const TagIndex* tags,
                         const std::optional<Note>& selected, bool localToSelection, bool includeTags) {
    if (!vault || !links) return kEmpty;

    // Note-to-note edges, each pair once, in the order first found.
    std::unordered_set<std::string> seen;
    std::vector<Edge> edges;
    for (const Note& note : vault->notes()) {
        for (const Wikilink& link : links->outgoingLinks(note)) {
            std::optional<Note> target = links->resolve(link.target, &note);
            if (!target || target->relativePath == note.relativePath) continue;
            // The \x01 separator keeps "a"+"bc" and "ab"+"c" apart. Because the key is ordered,
            // a→b and b→a are two edges.
            std::string key = note.relativePath + '\x01' + target->relativePath;
            if (seen.insert(std::move(key)).second) edges.push_back({note.relativePath, target->relativePath});
        }
    }

    std::unordered_set<std::string> kept;
    if (localToSelection) {
        if (!selected) return kEmpty;
        const std::string& centre = selected->relativePath;
        kept.insert(centre);
        for (const Edge& edge : edges)
            if (edge.source == centre) kept.insert(edge.target);
        for (const Edge& edge : edges)
            if (edge.target == centre) kept.insert(edge.source);
        // Drops every edge with an end outside the neighbourhood. An edge between two neighbours
        // of the centre stays.
        std::erase_if(edges, [&](const Edge& edge) { return !kept.count(edge.source) || !kept.count(edge.target); });
    }
    auto isKept = [&](const Note& note) { return !localToSelection || kept.count(note.relativePath) > 0; };

    std::string out = R"({"nodes":[)";
    bool first = true;
    auto comma = [&] {
        if (!first) out += ',';
        first = false;
    };
    for (const Note& note : vault->notes()) {
        if (!isKept(note)) continue;
        comma();
        out += R"({"id":)" + graphString(note.relativePath) + R"(,"title":)" + graphString(note.name()) +
               R"(,"tags":[]})";
    }

    std::set<std::string> tagSet;  // byte order is code-point order for UTF-8
    std::vector<Edge> tagEdges;
    if (includeTags && tags) {
        for (const Note& note : vault->notes()) {
            if (!isKept(note)) continue;
            for (std::string& tag : tags->tags(note)) {
                // Each note-tag pair gives an edge, while the set gives one node per tag however
                // many notes carry it.
                tagEdges.push_back({note.relativePath, "tag:" + tag});
                tagSet.insert(std::move(tag));
            }
        }
    }
    for (const std::string& tag : tagSet) {
        comma();
        out += R"({"id":)" + graphString("tag:" + tag) + R"(,"title":)" + graphString("#" + tag) +
               R"(,"tags":[],"kind":"tag"})";
    }

    out += R"(],"edges":[)";
    // Reset so the first edge of the edges list gets no leading comma; link edges and tag edges
    // then share one JSON array.
    first = true;
    for (const std::vector<Edge>* list : {&edges, &tagEdges}) {
        for (const Edge& edge : *list) {
            comma();
            out += R"({"source":)" + graphString(edge.source) + R"(,"target":)" + graphString(edge.target) + "}";
        }
    }
    out += ']';
    // The selected note, which the page marks; a selection the vault no longer holds (deleted
    // under unsaved text) has no node to mark.
    if (selected && isKept(*selected) && vault->note(selected->relativePath))
        out += R"(,"current":)" + graphString(selected->relativePath);
    out += '}';
    // Names are read from the file system and may not be UTF-8; such a text is not handed on.
    if (!text::isValidUTF8(out)) return "{}";
    return out;
}

std::string AppModel::graphJSON(bool localToSelection, bool includeTags) const {
    return graphPayload(session_.vault().get(), session_.links().get(), session_.tags().get(), editing_.selectedNote(), localToSelection, includeTags);
}

}  // namespace welmora
