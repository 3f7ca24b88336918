/*
 * Loads YAML text into a YAMLValue through libyaml's event parser. Composer pulls events one at a
 * time and builds lists and maps recursively. Along the way it resolves scalars by YAML 1.1 rules
 * (null, booleans, integers in several bases and base 60, floats, timestamps), honours anchors and
 * aliases, and rejects repeated keys. It enforces the depth and alias-weight limits from Limits
 * and throws YAMLError on any malformed input. Only a single document is accepted.
 * loadStringKeyedMap first tries a hand-written reader for flat "key: value" lines, and gives the
 * text to Composer when that reader declines.
 */
#include "kit/markdown/yaml_loader.hpp"

#include "kit/support/hex.hpp"
#include "kit/support/text.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace welmora {

namespace {

// Standard tags carry this prefix; scalar() strips it to get the kind, such as "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- Scalar resolution (YAML 1.1) ----------------------------------------------------------

bool isNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> boolean(std::string_view s) {
    // Every form is two to five letters long, starting with one of "yYtToOnNfF".
    if (s.size() < 2 || s.size() > 5) return std::nullopt;
    switch (s.front()) {
        case 'y': case 'Y': case 't': case 'T': case 'o': case 'O': case 'n': case 'N': case 'f': case 'F': break;
        default: return std::nullopt;
    }
    static const std::map<std::string_view, bool> forms{
        {"yes", true},   {"Yes", true},   {"YES", true},   {"true", true},   {"True", true},   {"TRUE", true},
        {"on", true},    {"On", true},    {"ON", true},    {"no", false},    {"No", false},    {"NO", false},
        {"false", false}, {"False", false}, {"FALSE", false}, {"off", false}, {"Off", false}, {"OFF", false}};
    auto it = forms.find(s);
    if (it == forms.end()) return std::nullopt;
    return it->second;
}

// Digits of one base with "_" allowed anywhere; at least one digit. Accumulates into an unsigned
// 128-bit value, failing beyond the int64 range.
bool accumulate(std::string_view digits, int base, unsigned __int128& value) {
    // A digit's value comes from hex::value, and one at or above the base is rejected, such as "8"
    // in octal. The cap of int64 max + 1 is checked after every digit, which lets
    // "-9223372036854775808" fit and keeps the 128-bit value from overflowing. Input made only of
    // "_" has no digit and fails.
    bool any = false;
    for (char c : digits) {
        if (c == '_') continue;
        const int d = hex::value(c);
        if (d < 0 || d >= base) return false;
        value = value * base + d;
        if (value > (unsigned __int128)std::numeric_limits<std::int64_t>::max() + 1) return false;
        any = true;
    }
    return any;
}

std::optional<std::int64_t> applySign(bool negative, unsigned __int128 magnitude) {
    constexpr auto max = (unsigned __int128)std::numeric_limits<std::int64_t>::max();
    if (negative) {
        // The magnitude 2^63 fits only as a negative number, where it becomes INT64_MIN directly,
        // since it cannot be negated as an int64.
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t)magnitude;
    }
    if (magnitude > max) return std::nullopt;
    return (std::int64_t)magnitude;
}

// Base-60 parts after the first: ":" followed by one or two digits, the first of them 0-5.
bool sexagesimalParts(std::string_view rest, std::vector<int>& parts) {
    // Each part is ":" followed by one or two digits, and a two-digit part may not start above 5.
    // For example, ":5" and ":59" pass, while ":60" and ":075" fail.
    while (!rest.empty()) {
        if (rest[0] != ':') return false;
        rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && isDigit(rest[n])) ++n;
        if (n == 0 || n > 2 || (n == 2 && rest[0] > '5')) return false;
        parts.push_back(n == 1 ? rest[0] - '0' : (rest[0] - '0') * 10 + (rest[1] - '0'));
        rest.remove_prefix(n);
    }
    return !parts.empty();
}

// The forms are tried in this order: a "0b", "0x" or "0o" prefix, a lone "0", a leading 0 meaning
// octal ("017" is 15), plain decimal, then base 60. For example, "08" fails as octal and resolves
// to no integer. A bare "0x" is too short for the prefix branch and then fails as octal.
std::optional<std::int64_t> integer(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !isDigit(s[0])) return std::nullopt;
    unsigned __int128 value = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'x' || s[1] == 'o')) {
        int base = s[1] == 'b' ? 2 : (s[1] == 'x' ? 16 : 8);
        if (!accumulate(s.substr(2), base, value)) return std::nullopt;
        return applySign(negative, value);
    }
    if (s == "0") return 0;
    if (s[0] == '0') {
        if (!accumulate(s.substr(1), 8, value)) return std::nullopt;
        return applySign(negative, value);
    }
    auto colon = s.find(':');
    if (colon == std::string_view::npos) {
        if (!accumulate(s, 10, value)) return std::nullopt;
        return applySign(negative, value);
    }
    std::vector<int> parts;
    if (!accumulate(s.substr(0, colon), 10, value) || !sexagesimalParts(s.substr(colon), parts)) return std::nullopt;
    for (int p : parts) {
        // Base 60 folds the parts left to right. For example, "1:30" is 1*60 + 30 = 90, and
        // "-1:00:00" is -3600. The cap is checked after every part.
        value = value * 60 + p;
        if (value > (unsigned __int128)std::numeric_limits<std::int64_t>::max() + 1) return std::nullopt;
    }
    return applySign(negative, value);
}

std::optional<double> parseDecimal(std::string_view s) {
    // Underscores are dropped, and from_chars must consume the whole rest or the text is no
    // number. Signs are stripped by the callers first.
    std::string clean;
    for (char c : s)
        if (c != '_') clean += c;
    double v = 0;
    auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
    return v;
}

std::optional<double> floating(std::string_view s) {
    // Only the unsigned ".nan" forms count. "-.nan" reaches the mantissa checks below, finds no
    // digit and fails.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    double sign = negative ? -1.0 : 1.0;
    if (s == ".inf" || s == ".Inf" || s == ".INF") return sign * std::numeric_limits<double>::infinity();
    if (s.empty() || !(isDigit(s[0]) || s[0] == '.')) return std::nullopt;

    // Mantissa: digits and "_" (starting with a digit), then an optional "." and more.
    std::size_t i = 0;
    while (i < s.size() && (isDigit(s[i]) || (i > 0 && s[i] == '_'))) ++i;
    std::string_view whole = s.substr(0, i);
    // For example, "190:20:30.15" gives (190*60 + 20)*60 + 30 = 685230, plus 0.15. An unreadable
    // or empty fraction counts as 0. Base 60 without a dot is left to integer().
    if (i < s.size() && s[i] == ':') {
        // Base 60 with a fraction: 190:20:30.15
        auto dot = s.find('.', i);
        if (whole.empty() || dot == std::string_view::npos) return std::nullopt;
        std::vector<int> parts;
        unsigned __int128 head = 0;
        if (!accumulate(whole, 10, head) || !sexagesimalParts(s.substr(i, dot - i), parts)) return std::nullopt;
        std::string_view frac = s.substr(dot + 1);
        for (char c : frac)
            if (!isDigit(c) && c != '_') return std::nullopt;
        double value = static_cast<double>(head);
        for (int p : parts) value = value * 60 + p;
        auto fraction = parseDecimal(std::string("0.") + std::string(frac));
        return sign * (value + fraction.value_or(0));
    }
    bool hasDot = i < s.size() && s[i] == '.';
    if (hasDot) {
        ++i;
        while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
    }
    bool anyDigit = false;
    for (std::size_t k = 0; k < i; ++k) anyDigit = anyDigit || isDigit(s[k]);
    if (!anyDigit) return std::nullopt;
    bool hasExponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
        std::size_t exponentDigits = j;
        while (j < s.size() && isDigit(s[j])) ++j;
        if (j == exponentDigits) return std::nullopt;
        hasExponent = true;
        i = j;
    }
    // A float needs a dot or an exponent, so "12" is left to integer() and "1e5" is a float.
    if (i != s.size() || (!hasDot && !hasExponent)) return std::nullopt;
    std::string number(s);
    // A leading "." gets a "0" before it, so ".5" is read as "0.5".
    if (number[0] == '.') number.insert(number.begin(), '0');
    auto value = parseDecimal(number);
    if (!value) return std::nullopt;
    return sign * *value;
}

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The Gregorian leap-year rule applies: 2000 and 2024 have 29 days in February, and 1900 has
    // 28. month must be 1 to 12, which timestamp() checks before calling.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

// Reads 1 to `max` digits (at least `min`) into `out`.
bool digits(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
    // At most `max` digits are read, and the reading stops there without failing. For example,
    // "20245-" with max 4 reads "2024", and the next expect() then fails on "5".
    std::size_t n = 0;
    out = 0;
    while (pos + n < s.size() && n < max && isDigit(s[pos + n])) out = out * 10 + (s[pos + n++] - '0');
    pos += n;
    return n >= min;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Accepts "YYYY-M[M]-D[D]" with an optional time, and checks the month and day against the
// calendar, so "2023-02-29" fails.
std::optional<YAMLDate> timestamp(std::string_view s) {
    YAMLDate d;
    std::size_t pos = 0;
    if (!digits(s, pos, 4, 4, d.year) || !expect(s, pos, '-') || !digits(s, pos, 1, 2, d.month) ||
        !expect(s, pos, '-')) {
        return std::nullopt;
    }
    std::size_t monthEnd = pos;
    if (!digits(s, pos, 1, 2, d.day)) return std::nullopt;
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > daysInMonth(d.year, d.month)) return std::nullopt;
    if (pos == s.size()) {
        // The date-only form has two-digit month and day.
        if (monthEnd != 8 || pos != 10) return std::nullopt;
        return d;
    }
    // The date and time are separated by "T", "t" or one or more spaces or tabs.
    if (s[pos] == 'T' || s[pos] == 't') {
        ++pos;
    } else {
        std::size_t blanks = pos;
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
        if (pos == blanks) return std::nullopt;
    }
    d.hasTime = true;
    // The hour takes one or two digits; the minute and second take exactly two.
    if (!digits(s, pos, 1, 2, d.hour) || !expect(s, pos, ':') || !digits(s, pos, 2, 2, d.minute) ||
        !expect(s, pos, ':') || !digits(s, pos, 2, 2, d.second)) {
        return std::nullopt;
    }
    if (d.hour > 23 || d.minute > 59 || d.second > 59) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
        std::size_t start = pos;
        ++pos;
        while (pos < s.size() && isDigit(s[pos])) ++pos;
        // For example, ".5" becomes 0.5. A "." with no digits after it is stepped over and leaves
        // fraction unset.
        if (pos - start > 1) d.fraction = parseDecimal("0" + std::string(s.substr(start, pos - start))).value_or(0);
    }
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    if (pos == s.size()) return d;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int hours = 0, minutes = 0;
        if (!digits(s, pos, 1, 2, hours)) return std::nullopt;
        if (expect(s, pos, ':') && !digits(s, pos, 2, 2, minutes)) return std::nullopt;
        if (hours > 23 || minutes > 59) return std::nullopt;
        d.offsetMinutes = sign * (hours * 60 + minutes);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    return d;
}

// ---- Composer ------------------------------------------------------------------------------

class Event {
public:
    // Owns at most one libyaml event. live_ is set only after a successful parse, so a failed
    // parse is never deleted, and reset() frees the previous event before the parser writes the
    // next one. Copying is deleted to avoid a double free.
    Event() = default;
    ~Event() {
        if (live_) yaml_event_delete(&event_);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t* reset() {
        if (live_) yaml_event_delete(&event_);
        live_ = false;
        return &event_;
    }
    void markLive() { live_ = true; }
    const yaml_event_t& operator*() const { return event_; }
    const yaml_event_t* operator->() const { return &event_; }

private:
    yaml_event_t event_{};
    bool live_ = false;
};

std::string_view view(const yaml_char_t* s) {
    // A null pointer, which stands for an absent anchor or tag, reads as an empty view.
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The weight of a value: one per value plus the bytes of its strings and keys.
std::size_t weightOf(const YAMLValue& v) {
    // For example, the list ["ab", "c"] weighs 1 + (1+2) + (1+1) = 6. Every use of an alias adds
    // the full weight of its value, which bounds how far aliases can expand.
    std::size_t w = 1;
    if (const std::string* s = v.string()) w += s->size();
    if (const auto* list = v.list())
        for (const auto& item : *list) w += weightOf(item);
    if (const auto* map = v.map())
        for (const auto& [k, item] : *map) w += k.size() + weightOf(item);
    return w;
}

// A composed value with whether it came from a key-able string (for the string-key test).
struct Composed {
    YAMLValue value;
    // isString and isScalar let a map check its keys: a key must be a scalar, and
    // rootKeysAreStrings reports whether every root key was a string.
    bool isString = false;
    bool isScalar = false;
    int height = 0;  // levels of lists and maps inside, the value's own included
};

class Composer {
public:
    Composer(std::string_view text, const YAMLLoader::Limits& limits) : limits_(limits) {
        if (!yaml_parser_initialize(&parser_)) throw YAMLError("The YAML parser could not be started.");
        // libyaml reads the string in place, so `text` must outlive the Composer.
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Composer() { yaml_parser_delete(&parser_); }
    Composer(const Composer&) = delete;
    Composer& operator=(const Composer&) = delete;

    // The root and whether every root key was a string (when the root is a map).
    std::optional<Composed> document(bool* rootKeysAreStrings) {
        // The events must come in this order: stream start, document start, root, document end,
        // stream end. An empty stream returns nothing, and a second document fails.
        next();  // stream start
        next();
        if (event_->type == YAML_STREAM_END_EVENT) return std::nullopt;
        if (event_->type != YAML_DOCUMENT_START_EVENT) fail("expected a document");
        next();
        Composed root = node(0, rootKeysAreStrings);
        next();
        if (event_->type != YAML_DOCUMENT_END_EVENT) fail("expected the end of the document");
        next();
        if (event_->type != YAML_STREAM_END_EVENT) fail("expected a single document");
        return root;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        // The line is the current event's start, counted from 1.
        throw YAMLError("Invalid YAML: " + what + " (line " + std::to_string(event_->start_mark.line + 1) + ").");
    }

    void next() {
        yaml_event_t* e = event_.reset();
        // On failure the event stays not live, so it is not deleted, and the error names libyaml's
        // problem and line.
        if (!yaml_parser_parse(&parser_, e)) {
            std::string problem = parser_.problem ? parser_.problem : "syntax error";
            throw YAMLError("Invalid YAML: " + problem + " (line " + std::to_string(parser_.problem_mark.line + 1) + ").");
        }
        event_.markLive();
    }

    void remember(const yaml_char_t* anchor, const Composed& c) {
        // A later anchor of the same name replaces the earlier one, so an alias refers to the most
        // recent definition.
        if (anchor) anchors_[std::string(view(anchor))] = c;
    }

    // Composes the node whose first event is current; leaves its last event current.
    Composed node(int depth, bool* mapKeysAreStrings = nullptr) {
        // depth counts the enclosing collections, and the root is at 0.
        switch (event_->type) {
            case YAML_ALIAS_EVENT: {
                auto it = anchors_.find(std::string(view(event_->data.alias.anchor)));
                if (it == anchors_.end()) fail("unknown alias");
                // An alias adds its stored height to the current depth, so one pointing at a deep
                // structure cannot get past maxDepth. The weight adds up over every alias in the
                // document.
                if (depth + it->second.height > limits_.maxDepth) fail("nested too deeply");
                aliasWeight_ += weightOf(it->second.value);
                if (aliasWeight_ > limits_.maxAliasWeight) fail("aliases expand too far");
                return it->second;
            }
            case YAML_SCALAR_EVENT: {
                Composed c = scalar();
                remember(event_->data.scalar.anchor, c);
                return c;
            }
            case YAML_SEQUENCE_START_EVENT: {
                // With maxDepth 1, a root collection at depth 0 passes, but a collection inside
                // it, at depth 1, fails.
                if (depth >= limits_.maxDepth) fail("nested too deeply");
                // The anchor is copied before the children are read, because next() frees the
                // current event and its anchor with it.
                std::string anchor(view(event_->data.sequence_start.anchor));
                YAMLValue::List list;
                int height = 0;
                for (next(); event_->type != YAML_SEQUENCE_END_EVENT; next()) {
                    Composed item = node(depth + 1);
                    height = std::max(height, item.height);
                    list.push_back(std::move(item.value));
                }
                Composed c{YAMLValue(std::move(list)), false, false, height + 1};
                // The anchor is registered only after the list is complete, so an alias inside the
                // list cannot refer to the list itself.
                if (!anchor.empty()) anchors_[anchor] = c;
                return c;
            }
            case YAML_MAPPING_START_EVENT: {
                if (depth >= limits_.maxDepth) fail("nested too deeply");
                std::string anchor(view(event_->data.mapping_start.anchor));
                YAMLValue::Map map;
                std::set<std::string> seen;
                bool allStrings = true;
                int height = 0;
                for (next(); event_->type != YAML_MAPPING_END_EVENT; next()) {
                    Composed key = node(depth + 1);
                    // A key must be a scalar; a non-string scalar key is stored in its text form.
                    if (!key.isScalar) fail("a key is a list or a map");
                    allStrings = allStrings && key.isString;
                    std::string name = key.isString ? *key.value.string() : textForm(key.value);
                    // Canonically equivalent keys are the same key; ASCII keys need no normalizing.
                    bool ascii = std::all_of(name.begin(), name.end(),
                                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
                    // The NFC form is used only to detect repeats, and the map keeps the key as
                    // written. Invalid UTF-8 is compared byte for byte.
                    std::string folded = ascii || !text::isValidUTF8(name) ? name : text::nfc(name);
                    if (!seen.insert(folded).second) fail("the key \"" + name + "\" is repeated");
                    // next() moves from the key's last event to the value's first event.
                    next();
                    Composed value = node(depth + 1);
                    height = std::max(height, value.height);
                    map.emplace_back(std::move(name), std::move(value.value));
                }
                // Only a caller that passes the pointer, the root, learns whether all keys were
                // strings; nested maps pass null.
                if (mapKeysAreStrings) *mapKeysAreStrings = allStrings;
                Composed c{YAMLValue(std::move(map)), false, false, height + 1};
                if (!anchor.empty()) anchors_[anchor] = c;
                return c;
            }
            default:
                fail("unexpected event");
        }
    }

    // A scalar resolves in one of these ways. Untagged or custom-tagged: plain text is resolved by
    // its content, and quoted or block text is a string. "!" is a string. A standard tag resolves
    // by its kind, and a mismatch fails. An unknown standard kind, such as "binary", is a string.
    Composed scalar() {
        const auto& s = event_->data.scalar;
        std::string text(reinterpret_cast<const char*>(s.value), s.length);
        std::string_view tag = view(s.tag);
        // asString moves `text`, which is safe because each path calls it at most once and uses
        // text no more after that.
        auto asString = [&] { return Composed{YAMLValue(std::move(text)), true, true}; };
        // A tag of the application's own ("!note") says nothing we know: the scalar resolves as if untagged.
        bool standardTag = tag.substr(0, kTagPrefix.size()) == kTagPrefix;
        if (tag != "!" && !standardTag) {
            if (s.style != YAML_PLAIN_SCALAR_STYLE) return asString();
            YAMLValue v = YAMLLoader::resolvePlainScalar(text);
            bool isString = v.string() != nullptr;
            return Composed{std::move(v), isString, true};
        }
        if (tag == "!") return asString();
        std::string_view kind = tag.substr(kTagPrefix.size());
        if (kind == "str") return asString();
        // !!null applies only to a null spelling; other text under it fails below.
        if (kind == "null" && isNull(text)) return Composed{YAMLValue(), false, true};
        if (kind == "bool")
            if (auto b = boolean(text)) return Composed{YAMLValue(*b), false, true};
        if (kind == "int")
            if (auto i = integer(text)) return Composed{YAMLValue(*i), false, true};
        if (kind == "float") {
            if (auto f = floating(text)) return Composed{YAMLValue(*f), false, true};
            // !!float also accepts integer text, so "3" becomes 3.0.
            if (auto i = integer(text)) return Composed{YAMLValue(static_cast<double>(*i)), false, true};
        }
        if (kind == "timestamp")
            if (auto d = timestamp(text)) return Composed{YAMLValue(*d), false, true};
        if (kind == "null" || kind == "bool" || kind == "int" || kind == "float" || kind == "timestamp")
            fail("the value \"" + text + "\" does not match its tag");
        return asString();
    }

    yaml_parser_t parser_{};
    Event event_;
    const YAMLLoader::Limits& limits_;
    std::map<std::string, Composed> anchors_;
    std::size_t aliasWeight_ = 0;
};

// Most frontmatter is a few lines of "key: value" and "key: [a, b]" with plain words. Such a
// block is read here directly, which spares starting the full YAML parser (its buffers cost
// more than the reading). Anything outside that narrow form (quotes, comments, nesting,
// indicators, blank or indented lines, non-ASCII, repeated keys, keys that do not resolve to
// strings) answers nothing and goes to the full parser, so both always agree.
bool isPlainWordByte(char c) {
    // Letters, digits, space, "-", "_", "." and "/". A ":", "#", quote, bracket or comma excludes
    // a value from the plain form.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_' || c == '.' || c == '/';
}

bool isAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A plain scalar of words: starts with a letter or digit, holds only word bytes, ends without a space.
bool isSimpleWords(std::string_view s) {
    // A value may not start with "-" or ".", and may not end with a space, so indicators and
    // trailing blanks are left to the full parser.
    if (s.empty() || !isAlphanumeric(s.front()) || s.back() == ' ') return false;
    return std::all_of(s.begin(), s.end(), isPlainWordByte);
}

std::optional<YAMLMap> simpleStringKeyedMap(std::string_view text) {
    // Each line must be "key: value" with the key starting with a letter or "_". The value is a
    // run of plain words or a "[a, b]" list, and words resolve as plain scalars, so "3" becomes an
    // integer and "yes" a boolean. A trailing newline ends the text without making an empty line.
    // An empty or indented line fails.
    constexpr std::size_t maxLine = 512;  // well inside the parser's limit on the length of a key
    constexpr std::size_t maxKeys = 64;   // repeated keys are looked for pair by pair
    if (text.empty()) return std::nullopt;
    YAMLMap map;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() > maxLine) return std::nullopt;
        const std::size_t colon = line.find(':');
        // The first ":" must be followed by a space and at least one more character, so "key:" and
        // "key: " decline.
        if (colon == std::string_view::npos || colon == 0 || colon + 2 >= line.size() || line[colon + 1] != ' ')
            return std::nullopt;
        const std::string_view key = line.substr(0, colon);
        if (!(std::isalpha(static_cast<unsigned char>(key.front())) || key.front() == '_')) return std::nullopt;
        for (char c : key)
            if (!isAlphanumeric(c) && c != '_' && c != '-') return std::nullopt;
        // A key that would not resolve to a string, such as "null", "yes" or "on", sends the text
        // to the full parser, which then rejects it as a non-string key.
        if (!YAMLLoader::resolvePlainScalar(key).string()) return std::nullopt;
        if (map.size() == maxKeys) return std::nullopt;
        for (const auto& entry : map)
            if (entry.first == key) return std::nullopt;
        const std::string_view value = line.substr(colon + 2);
        if (value.front() == '[') {
            if (value.back() != ']') return std::nullopt;
            YAMLValue::List items;
            // For example, "[a, b]" gives two items. "[]" gives an empty item, which fails, as
            // does "[a,b]", where no space follows the comma.
            std::string_view rest = value.substr(1, value.size() - 2);
            while (true) {
                const std::size_t comma = rest.find(',');
                const std::string_view item = rest.substr(0, comma);
                if (!isSimpleWords(item)) return std::nullopt;
                items.push_back(YAMLLoader::resolvePlainScalar(item));
                if (comma == std::string_view::npos) break;
                if (comma + 1 >= rest.size() || rest[comma + 1] != ' ') return std::nullopt;
                rest.remove_prefix(comma + 2);
            }
            map.emplace_back(std::string(key), YAMLValue(std::move(items)));
        } else {
            if (!isSimpleWords(value)) return std::nullopt;
            map.emplace_back(std::string(key), YAMLLoader::resolvePlainScalar(value));
        }
    }
    return map;
}

}  // namespace

namespace YAMLLoader {

YAMLValue resolvePlainScalar(std::string_view text) {
    // The order is null, then boolean, then a fast string for other first characters, then
    // integer, float and timestamp. integer() comes first, so "12" stays an integer; floating()
    // needs a dot or an exponent anyway. Empty text is null, so text.front() below always has a
    // byte.
    if (isNull(text)) return YAMLValue();
    if (auto b = boolean(text)) return *b;
    // Integers, floats (".inf" and ".nan" included) and dates all begin with a digit, a sign or
    // "."; any other value is a string, and most values are words.
    if (const char first = text.front(); !isDigit(first) && first != '-' && first != '+' && first != '.') {
        return std::string(text);
    }
    if (auto i = integer(text)) return *i;
    if (auto f = floating(text)) return *f;
    if (auto d = timestamp(text)) return *d;
    return std::string(text);
}

std::optional<YAMLValue> load(std::string_view text, const Limits& limits) {
    // Any scalar may be a map key here. Empty input returns nothing, and malformed input throws
    // from the Composer.
    Composer composer(text, limits);
    auto root = composer.document(nullptr);
    if (!root) return std::nullopt;
    return std::move(root->value);
}

std::optional<YAMLMap> loadStringKeyedMap(std::string_view text, const Limits& limits) {
    // The fast reader declines any text outside its narrow form, so such text always reaches the
    // full Composer.
    if (std::optional<YAMLMap> simple = simpleStringKeyedMap(text)) return simple;
    Composer composer(text, limits);
    bool keysAreStrings = true;
    auto root = composer.document(&keysAreStrings);
    if (!root) return std::nullopt;
    YAMLMap* map = std::get_if<YAMLMap>(&root->value.value);
    // A root that is not a mapping throws before the key check, so keysAreStrings is read only for
    // a mapping root.
    if (!map) throw YAMLError("The YAML text is no mapping.");
    if (!keysAreStrings) throw YAMLError("The YAML mapping has a key that is not a string.");
    return std::move(*map);
}

}  // namespace YAMLLoader

}  // namespace welmora
