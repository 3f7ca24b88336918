/*
 * Checks the request-context helpers against fixed expectations. Scope names parse only in their
 * exact lower-case spelling and round-trip through rawValue. A fresh context has no identity and a
 * body limit of 2,097,152 bytes. iso8601 writes and parseISO8601 reads whole-second UTC
 * timestamps, each with its own accepted range and form. The JSON encoder stays compact and does
 * not throw on invalid UTF-8. The at helper builds each expected Date from calendar fields, so the
 * cases read as dates rather than epoch counts.
 */
#include "server/request_context.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono;
using welmora::APIScope;
using welmora::Date;

namespace {

// Builds a Date from a civil UTC date and time: sys_days from year/month/day, plus hour, minute
// and second durations, so at(2024, 5, 1, 8, 30, 0) is 2024-05-01T08:30:00Z.
Date at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return Date{sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s}};
}

}  // namespace

TEST(APIScope, OnlyTheExactLowerCaseNamesAreScopes) {
    EXPECT_EQ(welmora::scopeFromString("read"), APIScope::read);
    EXPECT_EQ(welmora::scopeFromString("write"), APIScope::write);
    // Case variants, surrounding spaces, the empty string, an unknown name and the two names run
    // together all give no scope; the quoted text streamed on failure shows which one, even the
    // empty one.
    for (const char* text : {"READ", "Read", "Write", "WRITE", "", " read", "read ", "admin", "readwrite"}) {
        EXPECT_FALSE(welmora::scopeFromString(text).has_value()) << '"' << text << '"';
    }
    // rawValue and scopeFromString must be inverses for every scope, so a spelling changed on only
    // one side fails here.
    for (APIScope scope : {APIScope::read, APIScope::write}) {
        EXPECT_EQ(welmora::scopeFromString(welmora::rawValue(scope)), scope);
    }
}

TEST(RequestContext, FreshContextHasNoIdentityAndTheTwoMebibyteLimit) {
    const welmora::WelmoraRequestContext context;
    EXPECT_FALSE(context.identity.has_value());
    // 2'097'152 is 2 × 1024 × 1024, two mebibytes; the write tests build a body of exactly this
    // size.
    EXPECT_EQ(welmora::WelmoraRequestContext::requestBodyLimit, 2'097'152u);
}

TEST(ISO8601, WritesUTCWholeSecondsWithZ) {
    // The second case shows that sub-second parts are dropped, not rounded: 08:30:00.999 still
    // writes 08:30:00. One millisecond before the epoch writes 23:59:59 of the day before, so the
    // conversion floors toward the past rather than truncating toward zero.
    const std::vector<std::pair<Date, std::string>> cases = {
        {at(2024, 5, 1, 8, 30, 0), "2024-05-01T08:30:00Z"},
        {at(2024, 5, 1, 8, 30, 0) + milliseconds{999}, "2024-05-01T08:30:00Z"},
        {Date{}, "1970-01-01T00:00:00Z"},
        {Date{} - milliseconds{1}, "1969-12-31T23:59:59Z"},
        {at(2000, 2, 29, 23, 59, 59), "2000-02-29T23:59:59Z"},
    };
    for (const auto& [date, text] : cases) EXPECT_EQ(welmora::iso8601(date), text);
    // These calls pass sys_seconds rather than a Date built by at, and bound the four-digit years
    // from both ends.
    EXPECT_EQ(welmora::iso8601(sys_seconds{sys_days{year{1} / 1 / 1}}), "0001-01-01T00:00:00Z");
    EXPECT_EQ(welmora::iso8601(sys_seconds{sys_days{year{9999} / 12 / 31} + hours{23}}), "9999-12-31T23:00:00Z");
    // Years of other than four digits keep the printf form.
    EXPECT_EQ(welmora::iso8601(sys_seconds{sys_days{year{0} / 1 / 1}}), "0000-01-01T00:00:00Z");
    // Year -1 is written as -001, a width of four that counts the sign; year 10000 keeps all five
    // digits.
    EXPECT_EQ(welmora::iso8601(sys_seconds{sys_days{year{-1} / 7 / 9} + hours{1} + minutes{2} + seconds{3}}), "-001-07-09T01:02:03Z");
    EXPECT_EQ(welmora::iso8601(sys_seconds{sys_days{year{10000} / 1 / 2} + hours{3} + minutes{4} + seconds{5}}), "10000-01-02T03:04:05Z");
}

TEST(ISO8601, ReadsZuluAndNumericOffsets) {
    // Lower-case t and z are accepted, and a numeric offset is subtracted to reach UTC:
    // 10:30+02:00 and 03:00-05:30 are both 08:30Z, and -00:00 counts as zero. An offset can carry
    // the instant back into the year before.
    const std::vector<std::pair<std::string, Date>> cases = {
        {"2024-05-01T08:30:00Z", at(2024, 5, 1, 8, 30, 0)},
        {"2024-05-01t08:30:00z", at(2024, 5, 1, 8, 30, 0)},
        {"2024-05-01T10:30:00+02:00", at(2024, 5, 1, 8, 30, 0)},
        {"2024-05-01T03:00:00-05:30", at(2024, 5, 1, 8, 30, 0)},
        {"2024-05-01T08:30:00-00:00", at(2024, 5, 1, 8, 30, 0)},
        {"2024-01-01T00:30:00+01:00", at(2023, 12, 31, 23, 30, 0)},
        {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
    };
    for (const auto& [text, date] : cases) {
        auto read = welmora::parseISO8601(text);
        // ASSERT rather than EXPECT, because dereferencing an empty optional on the next line
        // would be undefined.
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(*read, date) << text;
    }
    const Date date = at(2026, 12, 11, 17, 30, 5);
    // A round trip through both functions must give back the same whole-second Date.
    EXPECT_EQ(welmora::parseISO8601(welmora::iso8601(date)), date);
}

TEST(ISO8601, RefusesOtherForms) {
    // Only the exact form YYYY-MM-DDTHH:MM:SS followed by Z or ±HH:MM passes. Fractions, missing
    // parts, an offset without a colon, surrounding spaces, impossible calendar values, a 24-hour
    // offset and two-digit years are all refused. The two last years are ones iso8601 writes above
    // from sys_seconds, yet the parser refuses them.
    for (const char* text : {
             "",
             "2024-05-01T08:30:00.5Z",      // fractional seconds
             "2024-05-01T08:30:00.000Z",
             "2024-05-01T08:30:00",         // no zone
             "2024-05-01 08:30:00Z",        // space for T
             "2024-05-01",                  // date only
             "2024-05-01T08:30Z",           // no seconds
             "2024-05-01T08:30:00+0200",    // offset without colon
             "2024-05-01T08:30:00+02",
             "2024-05-01T08:30:00Z ",       // trailing space
             " 2024-05-01T08:30:00Z",
             "2023-02-29T00:00:00Z",        // no such day
             "2024-13-01T00:00:00Z",
             "2024-05-01T24:00:00Z",
             "2024-05-01T08:60:00Z",
             "2024-05-01T08:30:60Z",
             "2024-05-01T08:30:00+24:00",
             "24-05-01T08:30:00Z",
             "9999-12-31T23:59:59Z",        // outside the range a Date holds
             "0001-01-01T00:00:00Z",
         }) {
        EXPECT_FALSE(welmora::parseISO8601(text).has_value()) << '"' << text << '"';
    }
}

TEST(RequestContext, EncoderIsCompactKeepsSlashesAndNeverThrowsOnBadText) {
    using welmora::WelmoraRequestContext;
    // Slashes inside strings stay unescaped, objects and arrays carry no spaces, and nullptr
    // becomes null.
    EXPECT_EQ(WelmoraRequestContext::encode({{"path", "notes/daily/2024-05-01.md"}}), R"({"path":"notes/daily/2024-05-01.md"})");
    EXPECT_EQ(WelmoraRequestContext::encode({{"a", {1, 2}}, {"b", nullptr}}), R"({"a":[1,2],"b":null})");
    EXPECT_EQ(WelmoraRequestContext::encode("Größe ✓"), "\"Größe ✓\"");
    // A stray invalid byte inside the string is replaced by a three-byte sequence instead of
    // making encode throw.
    EXPECT_EQ(WelmoraRequestContext::encode("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
}
