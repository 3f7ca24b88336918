#include "server/wire_record_writer.hpp"

#include "kit/support/hex.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace welmora {

namespace {

// The length of the UTF-8 sequence that starts at `p` (whose first byte is 0x80 or above), of
// the `n` bytes there, when it is well-formed (no overlong form, no surrogate, nothing past
// U+10FFFF, no sequence cut short); 0 when it is not.
std::size_t sequenceLength(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    const auto trailing = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && trailing(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = c == 0xED ? 0x9F : 0xBF;
        return n >= 3 && p[1] >= low && p[1] <= high && trailing(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
        return n >= 4 && p[1] >= low && p[1] <= high && trailing(p[2]) && trailing(p[3]) ? 4 : 0;
    }
    return 0;
}

// Where, from `at`, the first byte lies that is more than a copy in a JSON string (a control
// character, '"', '\\') or begins a multi-byte character; `size` when there is none. Whole
// blocks of plain ASCII, the bulk of a note, are passed over at once.
std::size_t nextByteToLookAt(const char* data, std::size_t at, std::size_t size) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    for (; size - at >= 16; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        // A byte is a control character when it is its own minimum with 0x1F (unsigned).
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                             _mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes));
        // The high bits of the bytes themselves mark those of multi-byte characters.
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(special, bytes)));
        if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#else
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    for (; size - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + at, sizeof word);
        const std::uint64_t quote = word ^ (ones * '"');
        const std::uint64_t backslash = word ^ (ones * '\\');
        // Each test is the exact "some byte is below n" on the bytes' high bits.
        if (((((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | word) & highs) != 0) break;
    }
#endif
    for (; at < size; ++at) {
        const auto c = static_cast<unsigned char>(data[at]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return at;
    }
    return size;
}

// The length `text` takes written as a JSON string, quotes included, when it is valid UTF-8;
// nothing otherwise.
std::optional<std::size_t> escapedLength(std::string_view text) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t length = size + 2;
    std::size_t i = 0;
    while ((i = nextByteToLookAt(data, i, size)) < size) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80) {
            const std::size_t sequence = sequenceLength(reinterpret_cast<const unsigned char*>(data) + i, size - i);
            if (sequence == 0) return std::nullopt;
            i += sequence;
            continue;
        }
        ++i;
        const bool shortForm = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
        length += shortForm ? 1 : 5;
    }
    return length;
}

class Writer {
public:
    explicit Writer(std::size_t expected) { out_.reserve(expected); }

    std::string take() { return std::move(out_); }

    void raw(std::string_view text) { out_ += text; }

    // A JSON string. Valid UTF-8 is escaped here as the tree writer escapes it, checked in the
    // same pass; anything else goes through the tree writer itself, so its replacement of bad
    // bytes stays the same.
    void string(std::string_view text) {
        if (!escapedUTF8(text)) {
            out_ += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }

    void integer(std::int64_t number) { out_ += std::to_string(number); }

    // One of the record's own keys (plain ASCII with nothing to escape) and its colon, after a
    // comma unless it is the first of its object: written as it stands.
    void field(std::string_view name, bool& first) {
        if (!first) out_ += ',';
        first = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
    }

    // A key and its colon, after a comma unless it is the first of its object.
    void key(std::string_view name, bool& first) {
        if (!first) out_ += ',';
        first = false;
        string(name);
        out_ += ':';
    }

    void value(const JSONValue& value) {
        std::visit([this](const auto& v) { write(v); }, value.value);
    }

private:
    // Writes `text` as a JSON string when it is valid UTF-8; otherwise writes nothing and
    // returns false.
    bool escapedUTF8(std::string_view text) {
        const std::size_t start = out_.size();
        out_ += '"';
        const char* const data = text.data();
        const std::size_t size = text.size();
        std::size_t plain = 0;  // the start of the run of bytes copied as they are
        std::size_t i = 0;
        while ((i = nextByteToLookAt(data, i, size)) < size) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (c >= 0x80) {
                const std::size_t length = sequenceLength(reinterpret_cast<const unsigned char*>(data) + i, size - i);
                if (length == 0) {
                    out_.resize(start);
                    return false;
                }
                i += length;
                continue;
            }
            out_.append(data + plain, i - plain);
            plain = ++i;
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default: {
                    const char escaped[6] = {'\\', 'u', '0', '0', hex::digit(c >> 4), hex::digit(c & 0xF)};
                    out_.append(escaped, sizeof escaped);
                }
            }
        }
        out_.append(data + plain, size - plain);
        out_ += '"';
        return true;
    }

    void write(const std::string& text) { string(text); }
    void write(std::int64_t number) { integer(number); }
    void write(double number) {
        if (!std::isfinite(number)) throw JSONWriteError("a number that is not finite has no JSON form");
        // Numbers are rare in a record; the tree writer's shortest form is used as it is.
        out_ += nlohmann::json(number).dump();
    }
    void write(bool flag) { out_ += flag ? "true" : "false"; }
    void write(std::nullptr_t) { out_ += "null"; }
    void write(const JSONValue::Array& items) {
        out_ += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out_ += ',';
            value(items[i]);
        }
        out_ += ']';
    }
    void write(const JSONValue::Object& members) {
        // The map's order is the tree writer's order: keys sorted bytewise.
        out_ += '{';
        bool first = true;
        for (const auto& [name, member] : members) {
            key(name, first);
            value(member);
        }
        out_ += '}';
    }

    std::string out_;
};

void writeStrings(Writer& writer, const std::vector<std::string>& items) {
    writer.raw("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) writer.raw(",");
        writer.string(items[i]);
    }
    writer.raw("]");
}

void writeStat(Writer& writer, const StatDTO& stat) {
    bool first = true;
    writer.raw("{");
    if (stat.created) {
        writer.field("created", first);
        writer.string(iso8601(*stat.created));
    }
    if (stat.modified) {
        writer.field("modified", first);
        writer.string(iso8601(*stat.modified));
    }
    writer.field("size", first);
    writer.integer(stat.size);
    writer.raw("}");
}

// A link's object, its fields in name order; the heading and the resolved path only when known.
void writeLinkObject(Writer& writer, std::string_view displayText, std::optional<std::string_view> heading, std::string_view kind,
                     const std::string* resolvedPath, std::string_view target) {
    bool first = true;
    writer.raw("{");
    writer.field("displayText", first);
    writer.string(displayText);
    if (heading) {
        writer.field("heading", first);
        writer.string(*heading);
    }
    writer.field("kind", first);
    writer.string(kind);
    if (resolvedPath != nullptr) {
        writer.field("resolvedPath", first);
        writer.string(*resolvedPath);
    }
    writer.field("target", first);
    writer.string(target);
    writer.raw("}");
}

void writeLink(Writer& writer, const LinkDTO& link) {
    writeLinkObject(writer, link.displayText, link.heading, link.kind, link.resolvedPath ? &*link.resolvedPath : nullptr, link.target);
}

// The same, for a link as the record cache keeps it.
void writeLink(Writer& writer, const NoteLinkList::Link& link, const std::string* resolvedPath) {
    writeLinkObject(writer, link.displayText, link.heading, "wikilink", resolvedPath, link.target);
}

void writeSummary(Writer& writer, const NoteSummaryDTO& note) {
    bool first = true;
    writer.raw("{");
    if (note.modified) {
        writer.field("modified", first);
        writer.string(iso8601(*note.modified));
    }
    writer.field("name", first);
    writer.string(note.name);
    writer.field("path", first);
    writer.string(note.path);
    if (note.size) {
        writer.field("size", first);
        writer.integer(*note.size);
    }
    writer.field("tags", first);
    writeStrings(writer, note.tags);
    if (note.title) {
        writer.field("title", first);
        writer.string(*note.title);
    }
    writer.raw("}");
}

// `written`, when given, is the note's text, freed once it is in the answer. `links`, when
// given, are the outgoing links instead of the record's.
std::string encodeNote(const NoteDTO& record, std::string* written, const ResolvedLinks* links = nullptr) {
    // Room for the content with some escapes, and the rest of the record, so that the string
    // is not grown (and copied) on the way.
    std::size_t linkRoom = 192 * record.outgoingLinks.size();
    const NoteLinkList* list = links != nullptr ? &*links->parts->links : nullptr;
    if (list != nullptr) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const NoteLinkList::Link link = (*list)[i];
            linkRoom += 96 + link.target.size() + link.displayText.size() + (link.heading ? link.heading->size() + 12 : 0);
            if (links->resolved[i] != ResolvedLinks::none) linkRoom += 18 + links->paths[links->resolved[i]].size();
        }
    }
    Writer writer(record.content.size() + record.content.size() / 8 + 1024 + linkRoom);
    bool first = true;
    writer.raw("{");
    writer.field("content", first);
    writer.string(record.content);
    if (written) std::string().swap(*written);
    if (record.frontmatter) {
        writer.field("frontmatter", first);
        writer.value(*record.frontmatter);
    }
    writer.field("name", first);
    writer.string(record.name);
    writer.field("outgoingLinks", first);
    writer.raw("[");
    if (list != nullptr) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (i > 0) writer.raw(",");
            const std::uint32_t resolved = links->resolved[i];
            writeLink(writer, (*list)[i], resolved == ResolvedLinks::none ? nullptr : &links->paths[resolved]);
        }
    } else {
        for (std::size_t i = 0; i < record.outgoingLinks.size(); ++i) {
            if (i > 0) writer.raw(",");
            writeLink(writer, record.outgoingLinks[i]);
        }
    }
    writer.raw("]");
    writer.field("path", first);
    writer.string(record.path);
    writer.field("stat", first);
    writeStat(writer, record.stat);
    writer.field("tags", first);
    writeStrings(writer, record.tags);
    if (record.title) {
        writer.field("title", first);
        writer.string(*record.title);
    }
    writer.raw("}");
    return writer.take();
}

}  // namespace

std::string encodeRecord(const NoteDTO& record) { return encodeNote(record, nullptr); }

std::string encodeRecord(NoteDTO&& record) { return encodeNote(record, &record.content); }

std::string encodeRecord(NoteDTO&& record, const ResolvedLinks& links) { return encodeNote(record, &record.content, &links); }

std::string encodeString(std::string_view text) {
    // Measured first, so that a big text (a note's whole answer) is written into a string of
    // exactly its size, never grown and copied on the way.
    const std::optional<std::size_t> length = escapedLength(text);
    Writer writer(length.value_or(text.size() + 2));
    writer.string(text);
    return writer.take();
}

std::string encodeResponse(const JSONRPCResponse& response) {
    // The members in the tree writer's order: "error", "id", "jsonrpc", "result".
    std::size_t room = 128;
    if (response.result) {
        // A tool's text is most of a big answer.
        if (const JSONValue* content = response.result->member("content"); content && content->array()) {
            for (const JSONValue& item : *content->array()) {
                if (const JSONValue* text = item.member("text"); text && text->string()) room += text->string()->size() + text->string()->size() / 8;
            }
        }
    }
    Writer writer(room);
    bool first = true;
    writer.raw("{");
    if (response.error) {
        writer.field("error", first);
        bool inner = true;
        writer.raw("{");
        writer.field("code", inner);
        writer.integer(response.error->code);
        writer.field("message", inner);
        writer.string(response.error->message);
        writer.raw("}");
    }
    writer.field("id", first);
    if (!response.id) {
        writer.raw("null");
    } else if (const auto* number = std::get_if<std::int64_t>(&response.id->value)) {
        writer.integer(*number);
    } else {
        writer.string(std::get<std::string>(response.id->value));
    }
    writer.field("jsonrpc", first);
    writer.raw("\"2.0\"");
    if (!response.error) {
        writer.field("result", first);
        if (response.result)
            writer.value(*response.result);
        else
            writer.raw("null");
    }
    writer.raw("}");
    return writer.take();
}

std::string encodeRecord(const VaultInfoDTO& record) {
    Writer writer(record.root.size() + 96);
    bool first = true;
    writer.raw("{");
    writer.field("indexedAt", first);
    writer.string(iso8601(record.indexedAt));
    writer.field("noteCount", first);
    writer.integer(record.noteCount);
    writer.field("root", first);
    writer.string(record.root);
    writer.raw("}");
    return writer.take();
}

std::string encodeRecord(const PageDTO<NoteSummaryDTO>& page) {
    Writer writer(page.items.size() * 160 + 64);
    bool first = true;
    writer.raw("{");
    writer.field("items", first);
    writer.raw("[");
    for (std::size_t i = 0; i < page.items.size(); ++i) {
        if (i > 0) writer.raw(",");
        writeSummary(writer, page.items[i]);
    }
    writer.raw("]");
    writer.field("limit", first);
    writer.integer(page.limit);
    writer.field("offset", first);
    writer.integer(page.offset);
    writer.field("total", first);
    writer.integer(page.total);
    writer.raw("}");
    return writer.take();
}

}  // namespace welmora
