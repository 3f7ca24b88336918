#include "server/wire_record_writer.hpp"

#include "kit/support/text.hpp"

#include <cmath>
#include <cstdio>

namespace welmora {

namespace {

class Writer {
public:
    explicit Writer(std::size_t expected) { out_.reserve(expected); }

    std::string take() { return std::move(out_); }

    void raw(std::string_view text) { out_ += text; }

    // A JSON string. Valid UTF-8 is escaped here as the tree writer escapes it; anything else
    // goes through the tree writer itself, so its replacement of bad bytes stays the same.
    void string(std::string_view text) {
        if (!text::isValidUTF8(text)) {
            out_ += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
        out_ += '"';
        std::size_t plain = 0;  // the start of the run of bytes copied as they are
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(text.data() + plain, i - plain);
            plain = i + 1;
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default: {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out_ += escaped;
                }
            }
        }
        out_.append(text.data() + plain, text.size() - plain);
        out_ += '"';
    }

    void integer(std::int64_t number) { out_ += std::to_string(number); }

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
        writer.key("created", first);
        writer.string(iso8601(*stat.created));
    }
    if (stat.modified) {
        writer.key("modified", first);
        writer.string(iso8601(*stat.modified));
    }
    writer.key("size", first);
    writer.integer(stat.size);
    writer.raw("}");
}

void writeLink(Writer& writer, const LinkDTO& link) {
    bool first = true;
    writer.raw("{");
    writer.key("displayText", first);
    writer.string(link.displayText);
    if (link.heading) {
        writer.key("heading", first);
        writer.string(*link.heading);
    }
    writer.key("kind", first);
    writer.string(link.kind);
    if (link.resolvedPath) {
        writer.key("resolvedPath", first);
        writer.string(*link.resolvedPath);
    }
    writer.key("target", first);
    writer.string(link.target);
    writer.raw("}");
}

void writeSummary(Writer& writer, const NoteSummaryDTO& note) {
    bool first = true;
    writer.raw("{");
    if (note.modified) {
        writer.key("modified", first);
        writer.string(iso8601(*note.modified));
    }
    writer.key("name", first);
    writer.string(note.name);
    writer.key("path", first);
    writer.string(note.path);
    if (note.size) {
        writer.key("size", first);
        writer.integer(*note.size);
    }
    writer.key("tags", first);
    writeStrings(writer, note.tags);
    if (note.title) {
        writer.key("title", first);
        writer.string(*note.title);
    }
    writer.raw("}");
}

}  // namespace

std::string encodeRecord(const NoteDTO& record) {
    Writer writer(record.content.size() + 512);
    bool first = true;
    writer.raw("{");
    writer.key("content", first);
    writer.string(record.content);
    if (record.frontmatter) {
        writer.key("frontmatter", first);
        writer.value(*record.frontmatter);
    }
    writer.key("name", first);
    writer.string(record.name);
    writer.key("outgoingLinks", first);
    writer.raw("[");
    for (std::size_t i = 0; i < record.outgoingLinks.size(); ++i) {
        if (i > 0) writer.raw(",");
        writeLink(writer, record.outgoingLinks[i]);
    }
    writer.raw("]");
    writer.key("path", first);
    writer.string(record.path);
    writer.key("stat", first);
    writeStat(writer, record.stat);
    writer.key("tags", first);
    writeStrings(writer, record.tags);
    if (record.title) {
        writer.key("title", first);
        writer.string(*record.title);
    }
    writer.raw("}");
    return writer.take();
}

std::string encodeRecord(const VaultInfoDTO& record) {
    Writer writer(record.root.size() + 96);
    bool first = true;
    writer.raw("{");
    writer.key("indexedAt", first);
    writer.string(iso8601(record.indexedAt));
    writer.key("noteCount", first);
    writer.integer(record.noteCount);
    writer.key("root", first);
    writer.string(record.root);
    writer.raw("}");
    return writer.take();
}

std::string encodeRecord(const PageDTO<NoteSummaryDTO>& page) {
    Writer writer(page.items.size() * 160 + 64);
    bool first = true;
    writer.raw("{");
    writer.key("items", first);
    writer.raw("[");
    for (std::size_t i = 0; i < page.items.size(); ++i) {
        if (i > 0) writer.raw(",");
        writeSummary(writer, page.items[i]);
    }
    writer.raw("]");
    writer.key("limit", first);
    writer.integer(page.limit);
    writer.key("offset", first);
    writer.integer(page.offset);
    writer.key("total", first);
    writer.integer(page.total);
    writer.raw("}");
    return writer.take();
}

}  // namespace welmora
