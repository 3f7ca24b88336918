#pragma once
// Plain values decoded from YAML (frontmatter, the lint vocabulary): null, Boolean, integer,
// floating point, string, date, list and string-keyed map (keys kept in document order).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace welmora {

// A YAML 1.1 timestamp. A date-only value ("2024-01-05") keeps its calendar day and is shown as
// that day in every time zone; a value with a time is an instant (UTC unless an offset is given).
struct YAMLDate {
    int year = 1970;
    int month = 1;
    int day = 1;
    bool hasTime = false;
    int hour = 0;
    int minute = 0;
    int second = 0;
    double fraction = 0;       // fraction of a second
    int offsetMinutes = 0;     // zone offset east of UTC; 0 for "Z" or none
    // Seconds since 1970-01-01T00:00:00Z (for a date-only value: midnight UTC of that day).
    std::int64_t epochSeconds() const;
    // ISO 8601: "2024-01-05" for a date-only value, else date and time with the written offset
    // ("2024-01-05T10:30:00Z", "2024-01-05T10:30:00.5+05:30").
    std::string isoString() const;
    friend bool operator==(const YAMLDate&, const YAMLDate&) = default;
};

struct YAMLValue {
    struct Null {
        friend bool operator==(Null, Null) { return true; }
    };
    using List = std::vector<YAMLValue>;
    using Map = std::vector<std::pair<std::string, YAMLValue>>;

    std::variant<Null, bool, std::int64_t, double, std::string, YAMLDate, List, Map> value;

    YAMLValue() = default;
    template <typename T>
    YAMLValue(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, values read like literals

    bool isNull() const { return std::holds_alternative<Null>(value); }
    const std::string* string() const { return std::get_if<std::string>(&value); }
    const bool* boolean() const { return std::get_if<bool>(&value); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
    const double* real() const { return std::get_if<double>(&value); }
    const YAMLDate* date() const { return std::get_if<YAMLDate>(&value); }
    const List* list() const { return std::get_if<List>(&value); }
    const Map* map() const { return std::get_if<Map>(&value); }

    // Values compare as written values: a NaN equals a NaN, so a block compares equal to itself
    // (checks that a rewrite kept every other key rely on that).
    friend bool operator==(const YAMLValue& a, const YAMLValue& b);
};

// A decoded top-level mapping, in document order, with lookup by exact key.
using YAMLMap = YAMLValue::Map;
const YAMLValue* lookup(const YAMLMap& map, std::string_view key);

// The plain text form of a value: a string unchanged, integers in decimal, Booleans as "true" or
// "false", floats in their shortest form (".0" kept for whole numbers, "inf", "-inf", "nan"),
// dates as YAMLDate::isoString, null as "", lists and maps in YAML flow style ("[a, b]", "{k: v}").
std::string textForm(const YAMLValue& value);

}  // namespace welmora
