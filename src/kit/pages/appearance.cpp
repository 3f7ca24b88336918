/*
 * Turns reading-appearance preferences into CSS for the reader and the editor, and converts them
 * to and from JSON. Theme and font names go both ways through toString: parsing scans allThemes or
 * allFonts and compares against those names, so one switch defines both spellings. Numbers go
 * through cssNumber for CSS, with non-finite values replaced by the default Appearance's value,
 * and through jsonNumber for JSON. fromJSON throws on a bad object, while fromJSONString turns any
 * parse or decode failure into nothing.
 */
#include "kit/pages/appearance.hpp"

#include "kit/support/error.hpp"
#include "kit/support/json_read.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace welmora {
namespace {

// Sepia only overrides the custom properties that the reader stylesheet reads, and is appended
// after the base rules.
constexpr std::string_view sepiaReaderCSS =
    ":root{color-scheme:light;--bg:#f4ecd8;--fg:#5b4636;--fg-secondary:#7a6a58;--rule:#e0d3b8;"
    "--code-bg:#ece0c4;--code-fg:#5b4636;--table-stripe:#efe6cf;--mark:#e6d28a;}";
// "!important" gives these colors precedence over other editor rules of any specificity.
constexpr std::string_view sepiaEditorCSS =
    ".cm-editor,.cm-scroller,.cm-gutters{background:#f4ecd8 !important;}.cm-content{color:#5b4636 !important;}";

// A value that cannot be written as a CSS number (an infinity or NaN from a damaged preference)
// is written as the default's value for that setting.
std::string cssField(double value, double fallback) { return cssNumber(std::isfinite(value) ? value : fallback); }

// Whole values are written as JSON integers (17, not 17.0), like the rest of the preferences.
nlohmann::ordered_json jsonNumber(double value) {
    // Below 1e15 a whole double is exact and fits std::int64_t: 17.0 becomes 17, while 1.5 and
    // 1e20 stay doubles.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

}  // namespace

// The final return covers values outside the enumerators, such as a cast integer.
std::string_view toString(Appearance::Theme theme) {
    switch (theme) {
    case Appearance::Theme::system: return "system";
    case Appearance::Theme::light: return "light";
    case Appearance::Theme::dark: return "dark";
    case Appearance::Theme::sepia: return "sepia";
    }
    return "system";
}

std::string_view toString(Appearance::Font font) {
    switch (font) {
    case Appearance::Font::system: return "system";
    case Appearance::Font::serif: return "serif";
    case Appearance::Font::mono: return "mono";
    }
    return "system";
}

// Matching is exact and case-sensitive: "Dark" gives nothing.
std::optional<Appearance::Theme> themeFromString(std::string_view name) {
    for (auto theme : Appearance::allThemes) {
        if (toString(theme) == name) return theme;
    }
    return std::nullopt;
}

std::optional<Appearance::Font> fontFromString(std::string_view name) {
    for (auto font : Appearance::allFonts) {
        if (toString(font) == name) return font;
    }
    return std::nullopt;
}

// Whole numbers use fixed notation because the shortest form can be scientific: 100000.0 would
// otherwise print as "1e+05".
std::string cssNumber(double value) {
    char buffer[64];
    std::to_chars_result result{};
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    } else {
        result = std::to_chars(buffer, buffer + sizeof buffer, value);
    }
    std::string out(buffer, result.ptr);
    // -0.0 prints as "-0" and is written as "0".
    if (out == "-0") out = "0";
    return out;
}

std::string Appearance::fontFamily() const {
    switch (font) {
    case Font::serif: return "\"New York\", \"Iowan Old Style\", Georgia, serif";
    case Font::mono: return "ui-monospace, \"SF Mono\", Menlo, monospace";
    case Font::system: break;
    }
    return "-apple-system, BlinkMacSystemFont, system-ui, sans-serif";
}

// The default-constructed Appearance supplies the fallback value for each non-finite setting.
std::string Appearance::readerCSS() const {
    const Appearance fallback;
    std::string css = ":root{--content-width:" + cssField(measure, fallback.measure) + "rem;}";
    css += "html,body{font-family:" + fontFamily() + ";font-size:" + cssField(fontSize, fallback.fontSize) + "px;}";
    css += ".welmora-content{line-height:" + cssField(lineHeight, fallback.lineHeight) + ";}";
    if (theme == Theme::sepia) css += sepiaReaderCSS;
    return css;
}

std::string Appearance::editorCSS() const {
    const Appearance fallback;
    std::string css = ".cm-content{font-family:" + fontFamily() + ";font-size:" + cssField(fontSize, fallback.fontSize) +
                      "px;" + "line-height:" + cssField(lineHeight, fallback.lineHeight) +
                      ";max-width:" + cssField(measure, fallback.measure) + "rem;margin:0 auto;padding:12px 16px;}";
    if (theme == Theme::sepia) css += sepiaEditorCSS;
    return css;
}

// ordered_json keeps the keys in the order they are inserted here.
nlohmann::ordered_json Appearance::toJSON() const {
    nlohmann::ordered_json json;
    json["theme"] = toString(theme);
    json["font"] = toString(font);
    json["fontSize"] = jsonNumber(fontSize);
    json["lineHeight"] = jsonNumber(lineHeight);
    json["measure"] = jsonNumber(measure);
    return json;
}

std::string Appearance::toJSONString() const { return toJSON().dump(); }

// Theme and font are checked against the known names before anything is assigned; numbers are
// taken as given, and cssField handles non-finite ones when CSS is written.
Appearance Appearance::fromJSON(const nlohmann::json& json) {
    constexpr std::string_view what = "appearance";
    json_read::requireObject(json, what);
    Appearance appearance;
    auto theme = themeFromString(json_read::requireString(json, "theme", what));
    if (!theme) throw JSONDecodingError("appearance: unknown theme");
    auto font = fontFromString(json_read::requireString(json, "font", what));
    if (!font) throw JSONDecodingError("appearance: unknown font");
    appearance.theme = *theme;
    appearance.font = *font;
    appearance.fontSize = json_read::requireNumber(json, "fontSize", what);
    appearance.lineHeight = json_read::requireNumber(json, "lineHeight", what);
    appearance.measure = json_read::requireNumber(json, "measure", what);
    return appearance;
}

std::optional<Appearance> Appearance::fromJSONString(std::string_view text) {
    // With exceptions turned off, malformed JSON produces a discarded value instead of throwing.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    try {
        return fromJSON(json);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace welmora
