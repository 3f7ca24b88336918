/*
 * Makes the publish tab's texts from data using ICU and GLib. Dates go through an ICU medium-date,
 * short-time formatter in a chosen or default locale and time zone. Strings from the server are
 * markup-escaped before they are placed in Pango markup. Live-site addresses are parsed and
 * accepted by scheme and host. None of the functions keeps state.
 */
#include "app/ui/publish/publish_texts.hpp"

#include "kit/support/text.hpp"
#include "kit/support/url.hpp"

#include <glib.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <memory>

namespace welmora {

namespace {

// The locale the user chose for dates (LC_TIME), as ICU names it; ICU's default without one.
icu::Locale dateLocale(const std::string& name) {
    if (!name.empty()) return icu::Locale::createCanonical(name.c_str());
    const char* chosen = std::setlocale(LC_TIME, nullptr);
    // A null name, "C" or "POSIX" means no locale was chosen, so ICU's default is used rather than
    // canonicalising those names.
    if (!chosen || std::strcmp(chosen, "C") == 0 || std::strcmp(chosen, "POSIX") == 0) return icu::Locale::getDefault();
    return icu::Locale::createCanonical(chosen);
}

std::string formatDate(PublishConfig::Date date, const std::string& locale, const std::string& timeZone) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, dateLocale(locale)));
    // Answers an empty date text when ICU cannot make a formatter for the locale.
    if (!format) return "";
    format->adoptTimeZone(timeZone.empty() ? icu::TimeZone::createDefault()
                                           : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    // ICU's UDate counts milliseconds since the epoch, so the time point is converted first; for
    // example, 1.5 seconds after the epoch becomes 1500.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string escaped(const std::string& text) {
    // The explicit length escapes the whole string; the result is allocated by GLib and freed once
    // it has been copied.
    char* markup = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(markup);
    g_free(markup);
    return out;
}

}  // namespace

std::optional<std::string> lastDeployText(const PublishConfig& config, const std::string& locale,
                                          const std::string& timeZone) {
    if (!config.lastDeployedAt || !config.lastCommit) return std::nullopt;
    // substr(0, 7) takes the first seven characters of a full hash; a commit text shorter than
    // seven characters is kept whole.
    return "Last deploy: " + formatDate(*config.lastDeployedAt, locale, timeZone) + " \u00B7 " +
           config.lastCommit->substr(0, 7);
}

std::string userCodeMarkup(const std::string& code, const std::string& devicePage) {
    return "Enter code <b>" + escaped(code) + "</b> at " + escaped(devicePage);
}

bool mayOpenLiveSite(const std::string& address) {
    const auto parsed = url::parse(address);
    // Rejects an address that does not parse, has no authority part, or has an empty host.
    if (!parsed || !parsed->authority || parsed->host().empty()) return false;
    const std::string scheme = text::asciiLower(parsed->scheme);
    return scheme == "https" || (scheme == "http" && parsed->host() == "127.0.0.1");
}

}  // namespace welmora
