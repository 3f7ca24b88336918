#include "server/request_context.hpp"

#include <cstdio>

namespace welmora {

std::string_view rawValue(APIScope scope) {
    switch (scope) {
        case APIScope::read: return "read";
        case APIScope::write: return "write";
    }
    return "read";
}

std::optional<APIScope> scopeFromString(std::string_view text) {
    if (text == "read") return APIScope::read;
    if (text == "write") return APIScope::write;
    return std::nullopt;
}

std::string iso8601(Date date) {
    // floor, not truncation, so an instant before 1970 still lands in its own second.
    return iso8601(std::chrono::floor<std::chrono::seconds>(date));
}

std::string iso8601(std::chrono::sys_seconds instant) {
    using namespace std::chrono;
    const auto day = floor<days>(instant);
    const year_month_day ymd{day};
    const hh_mm_ss time{instant - day};
    const int y = static_cast<int>(ymd.year());
    if (y >= 0 && y <= 9999) {
        // Every answer about a note carries two of these: written digit by digit rather than
        // through snprintf, with the same text.
        char text[20];
        const auto put = [&text](std::size_t at, unsigned value, std::size_t width) {
            for (std::size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
        };
        put(0, static_cast<unsigned>(y), 4);
        text[4] = '-';
        put(5, static_cast<unsigned>(ymd.month()), 2);
        text[7] = '-';
        put(8, static_cast<unsigned>(ymd.day()), 2);
        text[10] = 'T';
        put(11, static_cast<unsigned>(time.hours().count()), 2);
        text[13] = ':';
        put(14, static_cast<unsigned>(time.minutes().count()), 2);
        text[16] = ':';
        put(17, static_cast<unsigned>(time.seconds().count()), 2);
        text[19] = 'Z';
        return std::string(text, sizeof text);
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return buffer;
}

namespace {

// Reads exactly `width` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
    if (pos + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool at(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

}  // namespace

std::optional<Date> parseISO8601(std::string_view text) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS then Z or +hh:mm / -hh:mm; "t" and "z" may be lower case.
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    if (!at(text, 4, '-') || !at(text, 7, '-') || !(at(text, 10, 'T') || at(text, 10, 't')) || !at(text, 13, ':') ||
        !at(text, 16, ':')) {
        return std::nullopt;
    }
    const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

    minutes offset{0};
    const std::string_view zone = text.substr(19);
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = minutes{*oh * 60 + *om};
        if (zone[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    const sys_seconds instant = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s} - offset;
    // Date counts nanoseconds, so it spans only the years 1678 to 2262.
    if (instant < ceil<seconds>(Date::min()) || instant > floor<seconds>(Date::max())) return std::nullopt;
    return Date{instant};
}

std::string WelmoraRequestContext::encode(const nlohmann::json& json) {
    // nlohmann writes "/" as itself; replacing bad UTF-8 keeps one stray byte from failing a reply.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace welmora
