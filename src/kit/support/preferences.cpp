/*
 * Keeps typed preferences in a JSON object file that is read again on every query. Reads go
 * through Impl::value, which loads the file and records its text in the Known state shared by
 * copies; when a load fails only for want of descriptors or memory, the read answers from that
 * recorded text instead. Writes go through Impl::update under a lock shared by copies: they reload
 * the file, refuse a damaged one, apply the change, replace the file and record the new text.
 */
#include "kit/support/preferences.hpp"

#include "kit/support/error.hpp"
#include "kit/support/files.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace welmora {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A date is stored as an object with one member, so it never reads back as a string.
constexpr const char* dateMember = "date";

// missing: no file at all; damaged: unreadable, not JSON, or JSON that is not an object.
enum class Load { ok, missing, damaged };

// Reads the file into `out` and keeps its text in `text` ("{}" when there is no file). A failure
// for want of descriptors or memory throws (IOError, isTemporary): nothing is known of the file.
Load loadFile(const fs::path& file, json& out, std::string& text) {
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    // Any other error leaves exists false, so the file is then treated as missing.
    if (ec && TemporaryFailure::is(ec.value())) {
        throw TemporaryFailure("cannot read " + file.string() + " now: " + ec.message() + "; try again shortly");
    }
    if (!exists) {
        out = json::object();
        text = "{}";
        return Load::missing;
    }
    std::optional<std::string> read = files::readTextFileIfReadable(file);
    if (!read) return Load::damaged;
    json parsed = json::parse(*read, nullptr, false);
    // A top-level array or number counts as damaged just like text that fails to parse.
    if (parsed.is_discarded() || !parsed.is_object()) return Load::damaged;
    out = std::move(parsed);
    text = std::move(*read);
    return Load::ok;
}

std::string formatDate(Preferences::Date value) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(value.time_since_epoch()).count();
    // Rounds toward minus infinity so the milliseconds stay in 0..999: ms = -1 gives secs = (-1 -
    // 999) / 1000 = -1 and millis = -1 + 1000 = 999.
    auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

std::optional<Preferences::Date> parseDate(const std::string& text) {
    std::tm tm{};
    int millis = 0;
    int consumed = 0;
    // %n is not counted in the return value; comparing it with the length rejects any trailing
    // text after the "Z".
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis, &consumed) != 7 ||
        static_cast<std::size_t>(consumed) != text.size()) {
        return std::nullopt;
    }
    // tm counts years from 1900 and months from 0, and timegm reads the fields as UTC, matching
    // gmtime_r in formatDate.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::time_t secs = timegm(&tm);
    return Preferences::Date(std::chrono::milliseconds(static_cast<long long>(secs) * 1000 + millis));
}

}  // namespace

struct Preferences::Known {
    std::mutex mutex;
    // The text the reads last answered from ("{}" for a file that was missing or damaged).
    std::optional<std::string> text;
};

// Copies share writeLock_ and known_, while a separately constructed Preferences has its own lock
// and its own recorded text.
Preferences::Preferences(fs::path file)
    : file_(std::move(file)), writeLock_(std::make_shared<std::mutex>()), known_(std::make_shared<Known>()) {}

fs::path Preferences::standardPath() { return files::userFolder("XDG_CONFIG_HOME", ".config") / "preferences.json"; }

Preferences Preferences::standard() { return Preferences(standardPath()); }

struct Preferences::Impl {
    // The value of `key`, or nothing when the file holds none.
    static std::optional<json> value(const Preferences& prefs, std::string_view key) {
        json doc;
        std::string text;
        try {
            const Load load = loadFile(prefs.file_, doc, text);
            // What a read answers while the file cannot be read: a damaged file holds no value.
            remember(prefs, load == Load::damaged ? std::string("{}") : std::move(text));
            if (load == Load::damaged) return std::nullopt;
        } catch (const IOError& error) {
            if (!error.isTemporary()) throw;
            std::lock_guard lock(prefs.known_->mutex);
            // With no earlier read or write to fall back on, the temporary failure reaches the
            // caller.
            if (!prefs.known_->text) throw;
            doc = json::parse(*prefs.known_->text, nullptr, false);
        }
        if (!doc.is_object()) return std::nullopt;
        auto it = doc.find(std::string(key));
        if (it == doc.end()) return std::nullopt;
        return *it;
    }

    static void remember(const Preferences& prefs, std::string text) {
        std::lock_guard lock(prefs.known_->mutex);
        prefs.known_->text = std::move(text);
    }

    template <typename Change>
    static void update(const Preferences& prefs, Change&& change) {
        std::lock_guard lock(*prefs.writeLock_);
        json doc;
        std::string read;
        // A missing file starts from an empty object. A temporary failure propagates from here, so
        // the file is left unchanged.
        if (loadFile(prefs.file_, doc, read) == Load::damaged) {
            throw IOError("The preferences file " + prefs.file_.string() +
                          " is not readable as settings, so it was left unchanged.");
        }
        change(doc);
        std::string text;
        try {
            // dump throws on strings that are not valid UTF-8, which can happen with a key or
            // value passed in by the caller.
            text = doc.dump(2) + "\n";
        } catch (const json::exception&) {
            throw Error("A preference key or text is not valid UTF-8.");
        }
        std::error_code ec;
        // The error is dropped; only the write that follows reports a failure.
        fs::create_directories(prefs.file_.parent_path(), ec);
        files::writeAtomically(prefs.file_, text);
        // Records the written text so that reads during later temporary failures see this change.
        remember(prefs, std::move(text));
    }
};

bool Preferences::contains(std::string_view key) const { return Impl::value(*this, key).has_value(); }

std::optional<std::string> Preferences::string(std::string_view key) const {
    auto v = Impl::value(*this, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> Preferences::integer(std::string_view key) const {
    auto v = Impl::value(*this, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    // An unsigned value above INT64_MAX reads as absent rather than wrapping to a negative number.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<std::int64_t>();
}

std::optional<double> Preferences::number(std::string_view key) const {
    auto v = Impl::value(*this, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> Preferences::boolean(std::string_view key) const {
    auto v = Impl::value(*this, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<Preferences::Date> Preferences::date(std::string_view key) const {
    auto v = Impl::value(*this, key);
    // A date is accepted only as an object with the single member "date"; any other object reads
    // as absent.
    if (!v || !v->is_object() || v->size() != 1) return std::nullopt;
    auto it = v->find(dateMember);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return parseDate(it->get<std::string>());
}

void Preferences::setString(std::string_view key, std::string_view value) {
    Impl::update(*this, [&](json& doc) { doc[std::string(key)] = std::string(value); });
}

void Preferences::setInteger(std::string_view key, std::int64_t value) {
    Impl::update(*this, [&](json& doc) { doc[std::string(key)] = value; });
}

void Preferences::setNumber(std::string_view key, double value) {
    // JSON has no representation for NaN or infinity, so such values are rejected before the file
    // is touched.
    if (!std::isfinite(value)) throw Error("A preference number must be finite.");
    Impl::update(*this, [&](json& doc) { doc[std::string(key)] = value; });
}

void Preferences::setBoolean(std::string_view key, bool value) {
    Impl::update(*this, [&](json& doc) { doc[std::string(key)] = value; });
}

void Preferences::setDate(std::string_view key, Date value) {
    Impl::update(*this, [&](json& doc) { doc[std::string(key)] = json{{dateMember, formatDate(value)}}; });
}

void Preferences::remove(std::string_view key) {
    // Erasing a key that is absent changes nothing, but the file is still rewritten.
    Impl::update(*this, [&](json& doc) { doc.erase(std::string(key)); });
}

}  // namespace welmora
