#pragma once
// The user's reading settings (theme, font, size, line height, column width) and the few lines
// of CSS that the reader and editor pages place after their own style sheets.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

struct Appearance {
    enum class Theme { system, light, dark, sepia };
    enum class Font { system, serif, mono };
    static constexpr std::array<Theme, 4> allThemes = {Theme::system, Theme::light, Theme::dark, Theme::sepia};
    static constexpr std::array<Font, 3> allFonts = {Font::system, Font::serif, Font::mono};

    Theme theme = Theme::system;
    Font font = Font::system;
    double fontSize = 17;    // CSS pixels
    double lineHeight = 1.7; // multiple of the font size
    double measure = 38;     // maximum width of the text column, rem

    // System theme and font, 17 px, line height 1.7, 38 rem.
    static Appearance defaultAppearance() { return {}; }

    // The CSS font stack of the chosen font.
    std::string fontFamily() const;
    // Overrides for the reader page and the editor page.
    std::string readerCSS() const;
    std::string editorCSS() const;

    // The stored preference: {"theme", "font", "fontSize", "lineHeight", "measure"} in this order.
    nlohmann::ordered_json toJSON() const;
    std::string toJSONString() const;
    // Requires all five keys with known theme and font names and finite numbers; throws
    // JSONDecodingError otherwise (the caller then falls back to the default).
    static Appearance fromJSON(const nlohmann::json& json);
    static std::optional<Appearance> fromJSONString(std::string_view text);

    friend bool operator==(const Appearance&, const Appearance&) = default;
};

std::string_view toString(Appearance::Theme theme);
std::string_view toString(Appearance::Font font);
std::optional<Appearance::Theme> themeFromString(std::string_view name);
std::optional<Appearance::Font> fontFromString(std::string_view name);

// A CSS number: whole values without a decimal point ("17"), others in the shortest form that
// reads back to the same double ("1.7").
std::string cssNumber(double value);

}  // namespace welmora
