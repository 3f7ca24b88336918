/*
 * Implements YAMLValue's helpers: date arithmetic and ISO formatting for YAMLDate, equality that
 * treats NaN as equal to NaN, linear key lookup in a YAMLMap, and textForm, which renders any
 * value through a recursive visitor. formatDouble is shared by textForm and by the fractional
 * seconds of isoString, so both spell numbers the same way.
 */
#include "kit/markdown/yaml_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace welmora {

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // The year is counted from March so that February 29 falls at its end: January 2024 is treated
    // as month 10 of 2023.
    y -= m <= 2 ? 1 : 0;
    // Floor division into 400-year eras, so negative years round toward the earlier era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the year counted from March 1: for January 5, (153 * 10 + 2) / 5 + 5 - 1 = 310.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01; 2024-01-05 traces to 739195 - 719468
    // = 19727.
    return era * 146097 + doe - 719468;
}

// Shortest round-trip digits from to_chars, with ".0" added so a whole float stays distinct from
// an integer: 3.0 gives "3", then "3.0", while "1e+20" is kept as is.
std::string formatDouble(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return "0";
    std::string out(buf, end);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

void appendText(std::string& out, const YAMLValue& value) {
    struct Visitor {
        std::string& out;
        void operator()(const YAMLValue::Null&) const {}
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(std::int64_t i) const { out += std::to_string(i); }
        void operator()(double d) const { out += formatDouble(d); }
        void operator()(const std::string& s) const { out += s; }
        void operator()(const YAMLDate& d) const { out += d.isoString(); }
        void operator()(const YAMLValue::List& list) const {
            out += '[';
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out += ", ";
                appendText(out, list[i]);
            }
            out += ']';
        }
        void operator()(const YAMLValue::Map& map) const {
            out += '{';
            for (std::size_t i = 0; i < map.size(); ++i) {
                if (i) out += ", ";
                // Keys and strings are appended as they are, without quotes or escapes.
                out += map[i].first;
                out += ": ";
                appendText(out, map[i].second);
            }
            out += '}';
        }
    };
    std::visit(Visitor{out}, value.value);
}

}  // namespace

// The offset is subtracted: 10:30 at +05:30 (offsetMinutes 330) counts as 05:00 UTC. The fraction
// is not added, so the result is whole seconds.
std::int64_t YAMLDate::epochSeconds() const {
    std::int64_t seconds = daysFromCivil(year, month, day) * 86400;
    if (hasTime) seconds += std::int64_t(hour) * 3600 + minute * 60 + second - std::int64_t(offsetMinutes) * 60;
    return seconds;
}

std::string YAMLDate::isoString() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    std::string out = buf;
    if (!hasTime) return out;
    std::snprintf(buf, sizeof buf, "T%02d:%02d:%02d", hour, minute, second);
    out += buf;
    // 0.5 formats as "0.5" and only ".5" is appended, giving "10:30:00.5".
    if (fraction > 0) {
        std::string f = formatDouble(fraction);  // "0.5"
        if (f.size() > 1 && f[0] == '0') out += f.substr(1);
    }
    // A zero offset is always written as "Z", even when the text said "+00:00".
    if (offsetMinutes == 0) {
        out += 'Z';
    } else {
        // The sign is taken apart from the magnitude: -330 becomes "-05:30".
        int m = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
        out += buf;
    }
    return out;
}

// NaN is checked first because a NaN never equals itself under the variant's comparison; other
// values must share both kind and value, so the integer 1 differs from the double 1.0.
bool operator==(const YAMLValue& a, const YAMLValue& b) {
    const double* x = a.real();
    const double* y = b.real();
    if (x && y && std::isnan(*x) && std::isnan(*y)) return true;
    return a.value == b.value;
}

// Returns the first match by exact comparison; the pointer stays valid only while the map is not
// changed.
const YAMLValue* lookup(const YAMLMap& map, std::string_view key) {
    for (const auto& [k, v] : map) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::string textForm(const YAMLValue& value) {
    std::string out;
    appendText(out, value);
    return out;
}

}  // namespace welmora
