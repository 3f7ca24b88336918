#include "kit/markdown/frontmatter.hpp"

#include "kit/markdown/section_patcher.hpp"
#include "kit/markdown/yaml_loader.hpp"
#include "kit/support/text.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <atomic>
#include <memory>

namespace welmora {

namespace {

// The text with each CRLF line end made LF; a lone CR stays.
std::string withLFLineEnds(std::string_view text) {
    if (text.find('\r') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// A date in the current locale's medium style. A date-only value names a calendar day and is
// formatted in UTC, so it shows as that day in every time zone; an instant is shown in the
// local time zone (read afresh, so a changed TZ is honoured).
std::string formatDate(const YAMLDate& date) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
    if (!format) return date.isoString();
    icu::TimeZone* zone = date.hasTime ? icu::TimeZone::detectHostTimeZone() : icu::TimeZone::createTimeZone("UTC");
    if (zone) format->adoptTimeZone(zone);
    icu::UnicodeString out;
    format->format(static_cast<UDate>(date.epochSeconds()) * 1000.0, out, status);
    if (U_FAILURE(status)) return date.isoString();
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

// The UTF-8 byte order mark some editors write at the start of a file; it is no part of the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::optional<std::string> nonEmpty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}


}  // namespace

Frontmatter::Split Frontmatter::split(std::string_view text) {
    Split split;
    std::string_view body = splitInto(text, split.yaml);
    // Only a block's lines and the body after it have their line ends made LF.
    split.body = split.yaml ? withLFLineEnds(body) : std::string(body);
    return split;
}

std::string_view Frontmatter::body(std::string_view text, std::string& storage) {
    std::optional<std::string> yaml;
    const std::string_view body = splitInto(text, yaml, false);
    if (!yaml || body.find("\r\n") == std::string_view::npos) return body;
    storage = withLFLineEnds(body);
    return storage;
}

std::string_view Frontmatter::splitInto(std::string_view text, std::optional<std::string>& yamlOut, bool wantYAML) {
    if (text::startsWith(text, kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    // Only the block's own lines are read; a line that ends in CRLF is read without its CR.
    // `contentEnd` is where a line's text ends, `next` where the following line starts (npos
    // after the last line).
    struct Line {
        std::string_view content;
        std::size_t contentEnd;
        std::size_t next;
    };
    auto lineAt = [&](std::size_t start) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) return Line{text.substr(start), text.size(), std::string_view::npos};
        const std::size_t end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
        return Line{text.substr(start, end - start), end, lf + 1};
    };
    const Line first = lineAt(0);
    if (text::trimView(first.content) != "---" || first.next == std::string_view::npos) return text;
    const std::size_t yamlStart = first.next;
    std::size_t yamlEnd = yamlStart;  // the end of the last line before the closing one
    for (std::size_t start = yamlStart; start != std::string_view::npos;) {
        const Line line = lineAt(start);
        const std::string_view trimmed = text::trimView(line.content);
        if (trimmed == "---" || trimmed == "...") {
            yamlOut = wantYAML ? withLFLineEnds(text.substr(yamlStart, yamlEnd - yamlStart)) : std::string();
            return line.next == std::string_view::npos ? std::string_view() : text.substr(line.next);
        }
        yamlEnd = line.contentEnd;
        start = line.next;
    }
    return text;
}

Frontmatter::Parsed Frontmatter::parse(std::string_view text) {
    Split parts = split(text);
    if (!parts.yaml) return Parsed{std::nullopt, std::move(parts.body)};
    Frontmatter fm;
    fm.values = parseYAML(*parts.yaml);
    fm.raw = std::move(*parts.yaml);
    return Parsed{std::move(fm), std::move(parts.body)};
}

Frontmatter::Parsed Frontmatter::parseOwned(std::string text) {
    std::optional<std::string> yaml;
    const std::string_view body = splitInto(text, yaml);
    if (yaml && body.find('\r') != std::string_view::npos) return parse(text);
    // The body is the text's tail, as split() would copy it: the text is cut down to it.
    const std::size_t start = body.empty() ? text.size() : static_cast<std::size_t>(body.data() - text.data());
    text.erase(0, start);
    if (!yaml) return Parsed{std::nullopt, std::move(text)};
    Frontmatter fm;
    fm.values = parseYAML(*yaml);
    fm.raw = std::move(*yaml);
    return Parsed{std::move(fm), std::move(text)};
}

std::optional<Frontmatter> Frontmatter::read(std::string_view text) {
    std::optional<std::string> yaml;
    splitInto(text, yaml);
    if (!yaml) return std::nullopt;
    Frontmatter fm;
    fm.values = parseYAML(*yaml);
    fm.raw = std::move(*yaml);
    return fm;
}

namespace {
std::atomic<std::uint64_t> decodedSoFar{0};
}  // namespace

std::uint64_t Frontmatter::blocksDecoded() { return decodedSoFar.load(std::memory_order_relaxed); }

YAMLMap Frontmatter::parseYAML(std::string_view yaml) {
    decodedSoFar.fetch_add(1, std::memory_order_relaxed);
    try {
        return YAMLLoader::loadStringKeyedMap(yaml).value_or(YAMLMap{});
    } catch (const Error&) {
        return {};
    }
}

std::vector<std::string> Frontmatter::stringList(const YAMLValue* value) {
    std::vector<std::string> out;
    if (!value || value->isNull()) return out;
    if (const auto* list = value->list()) {
        for (const YAMLValue& item : *list) out.push_back(textForm(item));
        return out;
    }
    if (const std::string* s = value->string()) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= s->size(); ++i) {
            if (i == s->size() || (*s)[i] == ',' || (*s)[i] == ' ') {
                std::string piece = text::trim(std::string_view(*s).substr(start, i - start));
                if (!piece.empty()) out.push_back(std::move(piece));
                start = i + 1;
            }
        }
        return out;
    }
    out.push_back(textForm(*value));
    return out;
}

bool Frontmatter::boolean(const YAMLValue* value) {
    if (!value) return false;
    if (const bool* b = value->boolean()) return *b;
    if (const std::int64_t* i = value->integer()) return *i != 0;
    if (const std::string* s = value->string()) {
        std::string lower = text::lowercase(*s);
        return lower == "true" || lower == "yes" || lower == "1" || lower == "on";
    }
    return false;
}

std::optional<std::string> Frontmatter::displayString(const YAMLValue* value) {
    if (!value || value->isNull()) return std::nullopt;
    if (const std::string* s = value->string()) return nonEmpty(text::trim(*s));
    if (const YAMLDate* d = value->date()) return nonEmpty(formatDate(*d));
    return nonEmpty(text::trim(textForm(*value)));
}

std::optional<YAMLMap> Frontmatter::loadedKeys(const std::optional<std::string>& yaml) {
    if (!yaml) return YAMLMap{};
    try {
        return YAMLLoader::loadStringKeyedMap(*yaml).value_or(YAMLMap{});
    } catch (const Error&) {
        return std::nullopt;
    }
}

YAMLMap Frontmatter::without(const YAMLMap& map, std::string_view key) {
    YAMLMap rest;
    for (const auto& entry : map) {
        if (entry.first != key) rest.push_back(entry);
    }
    return rest;
}

std::optional<std::string> Frontmatter::setValue(std::string_view noteText, std::string_view key, std::string_view value) {
    Split parts = split(noteText);
    std::string yaml;
    try {
        yaml = SectionPatcher::patchFrontmatter(parts.yaml ? std::optional<std::string_view>(*parts.yaml) : std::nullopt,
                                                key, SectionPatcher::Op::replace, value);
    } catch (const SectionPatcher::PatchError&) {
        yaml = parts.yaml.value_or("");
    }
    // A block that loaded (or no block, which reads as no keys) must still load afterwards, with
    // every other key as it was and the key present; a block the writer cannot place the key in
    // that way is left as it was rather than broken.
    if (const std::optional<YAMLMap> before = loadedKeys(parts.yaml)) {
        const std::optional<YAMLMap> after = loadedKeys(yaml);
        if (!after || without(*after, key) != without(*before, key) || !lookup(*after, key)) return std::nullopt;
    }
    // A file that began with a byte order mark keeps it, in front of the block.
    const std::string_view mark = text::startsWith(noteText, kByteOrderMark) ? kByteOrderMark : std::string_view();
    return std::string(mark) + "---\n" + yaml + "\n---\n" + parts.body;
}

std::optional<std::string> Frontmatter::title() const {
    const YAMLValue* v = lookup(values, "title");
    if (v && v->string()) return *v->string();
    return std::nullopt;
}

std::vector<std::string> Frontmatter::tags() const {
    std::vector<std::string> out = stringList(lookup(values, "tags"));
    for (std::string& tag : out) {
        if (!tag.empty() && tag.front() == '#') tag.erase(0, 1);
    }
    return out;
}

std::vector<std::string> Frontmatter::aliases() const { return stringList(lookup(values, "aliases")); }
bool Frontmatter::published() const { return boolean(lookup(values, "published")); }
bool Frontmatter::enhance() const { return boolean(lookup(values, "enhance")); }
bool Frontmatter::dropCap() const { return boolean(lookup(values, "dropcap")); }

EnhanceMode Frontmatter::enhanceMode() const {
    const YAMLValue* v = lookup(values, "enhance");
    if (v && v->string() && text::lowercase(*v->string()) == "ai") return EnhanceMode::ai;
    return boolean(v) ? EnhanceMode::structure : EnhanceMode::off;
}

std::optional<std::string> Frontmatter::date() const { return displayString(lookup(values, "date")); }
std::optional<std::string> Frontmatter::author() const { return displayString(lookup(values, "author")); }

std::optional<std::string> Frontmatter::updated() const {
    const YAMLValue* v = lookup(values, "updated");
    return displayString(v ? v : lookup(values, "modified"));
}

std::optional<std::string> Frontmatter::description() const {
    const YAMLValue* v = lookup(values, "description");
    return displayString(v ? v : lookup(values, "summary"));
}

}  // namespace welmora
