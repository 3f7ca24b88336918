#include "kit/markdown/section_patcher.hpp"

#include "kit/markdown/yaml_loader.hpp"
#include "kit/markdown/yaml_scalar.hpp"
#include "kit/support/text.hpp"

#include <yaml.h>

#include <algorithm>
#include <vector>

namespace welmora::SectionPatcher {

namespace {

using Lines = std::vector<std::string>;

Lines splitLines(std::string_view content) {
    std::vector<std::string_view> views = text::splitLines(content);
    return Lines(views.begin(), views.end());
}

std::string joinLines(const Lines& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

void insertLines(Lines& lines, std::size_t at, std::string_view content) {
    Lines inserted = splitLines(content);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
}

bool isBlank(std::string_view line) { return text::trimView(line).empty(); }

// A line that opens or closes a fenced code block: three backquotes or tildes after trimming.
bool isFence(std::string_view line) {
    std::string_view t = text::trimView(line);
    return text::startsWith(t, "```") || text::startsWith(t, "~~~");
}

struct Heading {
    int level;
    std::string title;
};

// An ATX heading line: up to any number of leading spaces, 1-6 "#", then nothing or a space.
std::optional<Heading> parseHeading(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t run = 0;
    while (i + run < line.size() && line[i + run] == '#') ++run;
    if (run < 1 || run > 6) return std::nullopt;
    std::string_view rest = line.substr(i + run);
    if (!rest.empty() && rest[0] != ' ') return std::nullopt;
    std::string_view title = text::trimView(rest);
    while (!title.empty() && title.back() == '#') title.remove_suffix(1);
    return Heading{static_cast<int>(run), std::string(text::trimView(title))};
}

void applyAtLine(Lines& lines, std::size_t at, Op op, std::string_view content) {
    switch (op) {
        case Op::append:
            insertLines(lines, at + 1, content);
            break;
        case Op::prepend:
            insertLines(lines, at, content);
            break;
        case Op::replace:
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
            insertLines(lines, at, content);
            break;
    }
}

// ---- Frontmatter values ------------------------------------------------------------------

// Whether a YAML text loads as a mapping with string keys, as the frontmatter reader needs it.
bool loads(const std::string& yaml) {
    try {
        YAMLLoader::loadStringKeyedMap(yaml);
        return true;
    } catch (const YAMLError&) {
        return false;
    }
}

// Whether a value, written as given after "key: ", stays that key's value: the entry on its own
// loads as a map of that one key, and none of its lines would close the note's frontmatter block.
bool staysOneEntry(std::string_view writtenKey, std::string_view key, std::string_view value) {
    std::vector<std::string_view> lines = text::splitLines(value);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CR LF reads as LF
        std::string_view t = text::trimView(line);
        if (t == "---" || t == "...") return false;
    }
    try {
        auto map = YAMLLoader::loadStringKeyedMap(std::string(writtenKey) + ": " + std::string(value));
        return map && map->size() == 1 && (*map)[0].first == key;
    } catch (const YAMLError&) {
        return false;
    }
}

bool isIndented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Whether an unindented line holds the entry of `key`, written by us as `written`.
bool isEntryOf(std::string_view line, std::string_view key, std::string_view written) {
    if (isIndented(line)) return false;
    // A plain key ends at the first colon followed by a blank or the line's end: a colon inside
    // it ("tags:x: 1") belongs to the key.
    std::size_t colon = line.find(':');
    while (colon != std::string_view::npos && colon + 1 < line.size() && line[colon + 1] != ' ' && line[colon + 1] != '\t')
        colon = line.find(':', colon + 1);
    if (colon == std::string_view::npos) return false;
    std::string_view before = text::trimView(line.substr(0, colon));
    if (!before.empty() && before == key) return true;
    if (!text::startsWith(line, written)) return false;
    std::size_t i = written.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i < line.size() && line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t');
}

// Lines after a top-level entry's first that still belong to its value: indented lines, blank
// lines and comments in between, and "- item" lines of a block list written at the key's indent.
std::size_t entryEnd(const Lines& lines, std::size_t first) {
    std::size_t end = first + 1;
    std::size_t j = first + 1;
    for (; j < lines.size(); ++j) {
        std::string_view line = lines[j];
        bool listItem = !line.empty() && line[0] == '-' && (line.size() == 1 || line[1] == ' ' || line[1] == '\t');
        bool filler = isBlank(line) || line[0] == '#';
        if (!(isIndented(line) || listItem || filler)) break;
        // Trailing blank lines and comments stay with what follows.
        std::string_view t = text::trimView(line);
        if (!t.empty() && t[0] != '#') end = j + 1;
    }
    return end;
}

// Where a top-level entry lies as the YAML parser reads it, or why the line rules must decide.
struct ParsedEntry {
    enum class Kind { unknown, absent, found } kind = Kind::unknown;
    std::size_t first = 0;  // the entry's first line
    std::size_t end = 0;    // the line after its last
};

// The byte offset of the `index`-th character of a UTF-8 text (libyaml counts characters).
std::size_t byteOffset(std::string_view text, std::size_t index) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < index && pos < text.size(); ++n) text::decodeUTF8(text, pos);
    return pos;
}

// Where the entry of one key lies in a block, in characters, as libyaml's event marks give it:
// from the key's first character to the end of its value's last scalar or flow collection.
struct EntryMarks {
    ParsedEntry::Kind kind = ParsedEntry::Kind::unknown;
    std::size_t keyStart = 0, keyEnd = 0, valueEnd = 0;
    bool emptyTail = false;  // the entry ends with an empty value, whose marks lie at the next token
};

// Follows libyaml's events through a block's root mapping to the entry of one key, and gives up
// (`unknown`) on a shape whose marks cannot be mapped onto whole lines: a root that is no block
// mapping, a list, map or alias as a key.
class EntryEvents {
public:
    explicit EntryEvents(std::string_view key) : key_(key) {}

    // Takes the next event; false once nothing more is to be learnt.
    bool take(const yaml_event_t& event) {
        switch (event.type) {
            case YAML_STREAM_END_EVENT:
                done_ = true;
                break;
            case YAML_MAPPING_START_EVENT:
            case YAML_SEQUENCE_START_EVENT:
                collectionStart(event);
                break;
            case YAML_MAPPING_END_EVENT:
            case YAML_SEQUENCE_END_EVENT:
                collectionEnd(event);
                break;
            case YAML_SCALAR_EVENT:
            case YAML_ALIAS_EVENT:
                node(event);
                break;
            default:
                break;
        }
        return ok_ && !done_;
    }

    // What the events told, once the last was taken (or the parser failed: `unknown`).
    EntryMarks marks(bool parsed) const {
        EntryMarks marks = marks_;
        marks.kind = !parsed || !ok_ ? ParsedEntry::Kind::unknown : inMatch_ ? ParsedEntry::Kind::found : ParsedEntry::Kind::absent;
        return marks;
    }

private:
    void collectionStart(const yaml_event_t& event) {
        const bool isFlow = event.type == YAML_MAPPING_START_EVENT ? event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                                                   : event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        if (flow_.empty()) {
            if (rootSeen_ || event.type != YAML_MAPPING_START_EVENT || isFlow) ok_ = false;
            rootSeen_ = true;
        } else if (flow_.size() == 1 && atKey_) {
            ok_ = false;  // a list or map as key
        }
        flow_.push_back(isFlow);
    }

    void collectionEnd(const yaml_event_t& event) {
        if (flow_.back() && inMatch_) {
            marks_.valueEnd = std::max(marks_.valueEnd, event.end_mark.index);
            marks_.emptyTail = false;
        }
        flow_.pop_back();
        if (flow_.size() == 1) {
            if (inMatch_) done_ = true;
            atKey_ = true;
        }
    }

    // A scalar or an alias: a key of the root mapping, or (a part of) a value.
    void node(const yaml_event_t& event) {
        if (flow_.size() == 1 && atKey_) {
            if (event.type == YAML_ALIAS_EVENT) {
                ok_ = false;
                return;
            }
            const std::string_view text(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
            if (text == key_) {
                inMatch_ = true;
                marks_.keyStart = event.start_mark.index;
                marks_.keyEnd = event.end_mark.index;
            }
            atKey_ = false;
            return;
        }
        if (inMatch_) {
            const bool empty = event.type == YAML_SCALAR_EVENT && event.data.scalar.length == 0 &&
                               event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
            if (!empty) marks_.valueEnd = std::max(marks_.valueEnd, event.end_mark.index);
            marks_.emptyTail = empty;
        }
        if (flow_.size() == 1) {
            atKey_ = true;
            if (inMatch_) done_ = true;
        }
    }

    std::string_view key_;
    std::vector<bool> flow_;  // open collections, whether each is a flow one
    bool rootSeen_ = false, atKey_ = true, inMatch_ = false, ok_ = true, done_ = false;
    EntryMarks marks_;
};

// The marks of the entry of `key` in a block, from libyaml's events.
EntryMarks entryMarks(const std::string& yaml, std::string_view key) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return {};
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
    EntryEvents events(key);
    bool parsed = true;
    for (bool more = true; more;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            parsed = false;
            break;
        }
        more = events.take(event);
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return events.marks(parsed);
}

// The whole lines an entry found takes, or `unknown` when it shares a line with anything but
// blanks and a comment.
ParsedEntry entryLines(const std::string& yaml, const EntryMarks& marks) {
    ParsedEntry result;
    const std::size_t from = byteOffset(yaml, marks.keyStart);
    std::size_t to = byteOffset(yaml, std::max(marks.valueEnd, marks.keyEnd));
    const std::size_t lineStart = from == 0 ? 0 : yaml.rfind('\n', from - 1) + 1;  // npos + 1 is 0
    if (!text::trimView(std::string_view(yaml).substr(lineStart, from - lineStart)).empty()) return result;
    // A value that ends with its line break (a block text) ends on the line before.
    if (to > from && yaml[to - 1] == '\n') --to;
    const std::size_t lineEnd = std::min(yaml.find('\n', to), yaml.size());
    std::string_view rest = text::trimView(std::string_view(yaml).substr(to, lineEnd - to));
    // After an empty value only its key's colon follows.
    if (marks.emptyTail && !rest.empty() && rest[0] == ':') rest = text::trimView(rest.substr(1));
    if (!rest.empty() && rest[0] != '#') return result;
    result.first = static_cast<std::size_t>(std::count(yaml.begin(), yaml.begin() + static_cast<std::ptrdiff_t>(from), '\n'));
    result.end = static_cast<std::size_t>(std::count(yaml.begin(), yaml.begin() + static_cast<std::ptrdiff_t>(to), '\n')) + 1;
    result.kind = ParsedEntry::Kind::found;
    return result;
}

// The entry of `key` in a block that loads as a mapping with string keys, from libyaml's event
// marks: the key's first character to the end of its value's last scalar or flow collection, so
// a value continued on any line (an unindented flow list, a block text) is taken whole. `unknown`
// where the marks cannot be mapped onto whole lines: a flow mapping at the root, a complex key,
// an alias key, or an entry sharing a line with anything but blanks and a comment.
ParsedEntry parsedEntry(const std::string& yaml, std::string_view key) {
    if (text::startsWith(yaml, "\xEF\xBB\xBF") || !loads(yaml)) return {};
    const EntryMarks marks = entryMarks(yaml, key);
    if (marks.kind != ParsedEntry::Kind::found) return {marks.kind};
    return entryLines(yaml, marks);
}

}  // namespace

std::string_view rawValue(Op op) {
    switch (op) {
        case Op::append: return "append";
        case Op::prepend: return "prepend";
        case Op::replace: return "replace";
    }
    return "";
}

std::optional<Op> opFromRawValue(std::string_view raw) {
    for (Op op : {Op::append, Op::prepend, Op::replace})
        if (raw == rawValue(op)) return op;
    return std::nullopt;
}

PatchError::PatchError(Kind kind)
    : Error(kind == Kind::targetNotFound ? "The target was not found in the note."
                                         : "This operation is not supported for the target."),
      kind_(kind) {}

std::string patchHeading(std::string_view body, std::string_view heading, Op op, std::string_view content) {
    Lines lines = splitLines(body);
    const std::string target = text::foldKey(text::trim(heading));

    std::optional<std::size_t> match;
    int level = 0;
    bool inFence = false;
    for (std::size_t i = 0; i < lines.size() && !match; ++i) {
        if (isFence(lines[i])) {
            inFence = !inFence;
            continue;
        }
        if (inFence) continue;
        if (auto h = parseHeading(lines[i]); h && text::foldKey(h->title) == target) {
            match = i;
            level = h->level;
        }
    }
    if (!match) throw PatchError(PatchError::Kind::targetNotFound);

    std::size_t end = lines.size();
    inFence = false;
    for (std::size_t i = *match + 1; i < lines.size(); ++i) {
        if (isFence(lines[i])) {
            inFence = !inFence;
            continue;
        }
        if (inFence) continue;
        if (auto h = parseHeading(lines[i]); h && h->level <= level) {
            end = i;
            break;
        }
    }

    const std::size_t first = *match + 1;
    switch (op) {
        case Op::prepend:
            insertLines(lines, first, content);
            break;
        case Op::replace:
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(end));
            insertLines(lines, first, content);
            break;
        case Op::append: {
            std::size_t at = end;
            while (at > first && isBlank(lines[at - 1])) --at;
            insertLines(lines, at, content);
            break;
        }
    }
    return joinLines(lines);
}

std::string patchBlock(std::string_view body, std::string_view blockId, Op op, std::string_view content) {
    Lines lines = splitLines(body);
    const std::string marker = "^" + std::string(blockId);
    const std::string spaced = " " + marker;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view t = text::trimView(lines[i]);
        if (t == marker || text::endsWith(t, spaced)) {
            applyAtLine(lines, i, op, content);
            return joinLines(lines);
        }
    }
    throw PatchError(PatchError::Kind::targetNotFound);
}

namespace {

// The frontmatter's lines with the entry of `key` taken out, and where a new entry goes: in the
// old entry's place, or after the last line.
struct EntrySlot {
    Lines lines;
    std::size_t at;
    std::string writtenKey;

    std::string with(std::string entry) const {
        Lines out = lines;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
        return joinLines(out);
    }
};

EntrySlot entrySlot(std::optional<std::string_view> yaml, std::string_view key, Op op) {
    if (op != Op::replace) throw PatchError(PatchError::Kind::unsupported);
    EntrySlot slot{yaml ? splitLines(*yaml) : Lines{}, 0, YAMLScalar::writeKey(key)};
    slot.at = slot.lines.size();
    // Where the block loads, the parser says where the entry lies; the line rules below serve
    // a block that does not, or an entry the parser's marks cannot place on whole lines.
    if (yaml) {
        const ParsedEntry parsed = parsedEntry(std::string(*yaml), key);
        if (parsed.kind == ParsedEntry::Kind::absent) return slot;
        if (parsed.kind == ParsedEntry::Kind::found) {
            slot.lines.erase(slot.lines.begin() + static_cast<std::ptrdiff_t>(parsed.first),
                             slot.lines.begin() + static_cast<std::ptrdiff_t>(parsed.end));
            slot.at = parsed.first;
            return slot;
        }
    }
    for (std::size_t i = 0; i < slot.lines.size(); ++i) {
        if (!isEntryOf(slot.lines[i], key, slot.writtenKey)) continue;
        const std::size_t end = entryEnd(slot.lines, i);
        slot.lines.erase(slot.lines.begin() + static_cast<std::ptrdiff_t>(i), slot.lines.begin() + static_cast<std::ptrdiff_t>(end));
        slot.at = i;
        break;
    }
    return slot;
}

}  // namespace

std::string patchFrontmatter(std::optional<std::string_view> yaml, std::string_view key, Op op,
                             std::string_view value) {
    const EntrySlot slot = entrySlot(yaml, key, op);
    // The value is written as given (a list, a number, a quoted text) when it stays the key's
    // value and the whole block still loads; anything else is written as a quoted text.
    if (staysOneEntry(slot.writtenKey, key, value)) {
        std::string plain = slot.with(slot.writtenKey + ": " + std::string(value));
        if (loads(plain)) return plain;
    }
    return slot.with(slot.writtenKey + ": " + YAMLScalar::doubleQuoted(value));
}

std::string patchFrontmatterText(std::optional<std::string_view> yaml, std::string_view key, Op op,
                                 std::string_view value) {
    const EntrySlot slot = entrySlot(yaml, key, op);
    return slot.with(slot.writtenKey + ": " + YAMLScalar::doubleQuoted(value));
}

}  // namespace welmora::SectionPatcher
