/*
 * Tests Appearance, the reader and editor style settings. The default value must produce fixed CSS
 * text. cssNumber formats numbers, each font maps to a font family, and among the themes only
 * sepia adds colour rules. Non-finite sizes fall back to the defaults. The settings must
 * round-trip through JSON, and malformed JSON must be refused.
 */
#include "kit/pages/appearance.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

using welmora::Appearance;

TEST(Appearance, DefaultReaderAndEditorCSS) {
    Appearance a;
    EXPECT_EQ(a, Appearance::defaultAppearance());
    // The default width 38rem, size 17px and line height 1.7 appear verbatim; the reader sheet
    // splits them over :root, html/body and .welmora-content.
    EXPECT_EQ(a.readerCSS(),
              ":root{--content-width:38rem;}html,body{font-family:-apple-system, BlinkMacSystemFont, system-ui, "
              "sans-serif;font-size:17px;}.welmora-content{line-height:1.7;}");
    EXPECT_EQ(a.editorCSS(),
              ".cm-content{font-family:-apple-system, BlinkMacSystemFont, system-ui, sans-serif;font-size:17px;"
              "line-height:1.7;max-width:38rem;margin:0 auto;padding:12px 16px;}");
}

TEST(Appearance, NumbersFontsAndThemes) {
    const struct {
        double value;
        const char* css;
    } numbers[] = {{17, "17"}, {38.0, "38"}, {1.7, "1.7"}, {17.5, "17.5"}, {16.5, "16.5"}, {2, "2"},
                   {0.1, "0.1"}, {1e-5, "1e-05"}, {-0.0, "0"}, {123456, "123456"}};
    // cssNumber drops a trailing ".0", writes -0.0 as "0" and uses exponent form for very small
    // values such as 1e-05.
    for (const auto& n : numbers) EXPECT_EQ(welmora::cssNumber(n.value), n.css) << n.value;

    Appearance a;
    a.fontSize = 16.5;
    a.lineHeight = 2;
    a.measure = 40.25;
    a.font = Appearance::Font::serif;
    EXPECT_EQ(a.readerCSS(),
              ":root{--content-width:40.25rem;}html,body{font-family:\"New York\", \"Iowan Old Style\", Georgia, "
              "serif;font-size:16.5px;}.welmora-content{line-height:2;}");
    a.font = Appearance::Font::mono;
    EXPECT_EQ(a.fontFamily(), "ui-monospace, \"SF Mono\", Menlo, monospace");

    Appearance dark, system, light;
    dark.theme = Appearance::Theme::dark;
    light.theme = Appearance::Theme::light;
    // dark and light produce the same sheets as system, so only sepia changes the CSS.
    EXPECT_EQ(dark.readerCSS(), system.readerCSS());
    EXPECT_EQ(light.readerCSS(), system.readerCSS());
    EXPECT_EQ(dark.editorCSS(), system.editorCSS());

    Appearance sepia;
    sepia.theme = Appearance::Theme::sepia;
    // Sepia appends a :root block after the system sheet instead of changing the earlier rules.
    EXPECT_EQ(sepia.readerCSS(),
              system.readerCSS() +
                  ":root{color-scheme:light;--bg:#f4ecd8;--fg:#5b4636;--fg-secondary:#7a6a58;--rule:#e0d3b8;"
                  "--code-bg:#ece0c4;--code-fg:#5b4636;--table-stripe:#efe6cf;--mark:#e6d28a;}");
    EXPECT_EQ(sepia.editorCSS(), system.editorCSS() +
                                     ".cm-editor,.cm-scroller,.cm-gutters{background:#f4ecd8 !important;}"
                                     ".cm-content{color:#5b4636 !important;}");

    // A damaged value never writes "inf" or "nan" into a style sheet.
    Appearance broken;
    broken.fontSize = std::numeric_limits<double>::infinity();
    broken.lineHeight = std::numeric_limits<double>::quiet_NaN();
    // Infinity and NaN fall back to the default size and line height, so the sheet equals the
    // default one.
    EXPECT_EQ(broken.readerCSS(), system.readerCSS());
}

TEST(Appearance, JSONRoundTripAndRefusals) {
    // Keys come out in the order theme, font, fontSize, lineHeight, measure, and whole numbers
    // carry no decimal point.
    EXPECT_EQ(Appearance().toJSONString(),
              R"({"theme":"system","font":"system","fontSize":17,"lineHeight":1.7,"measure":38})");
    for (auto theme : Appearance::allThemes) {
        for (auto font : Appearance::allFonts) {
            // Every theme and font pair is tried with non-default sizes, so no enum name is
            // missing from either direction of the conversion.
            Appearance a{theme, font, 15.5, 1.45, 42};
            auto back = Appearance::fromJSONString(a.toJSONString());
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, a);
        }
    }
    // Key order does not matter, and the unknown key "x" is ignored.
    EXPECT_EQ(Appearance::fromJSONString(R"({"measure":30,"lineHeight":2,"fontSize":20,"font":"mono","theme":"sepia","x":1})"),
              (Appearance{Appearance::Theme::sepia, Appearance::Font::mono, 20, 2, 30}));

    // Refused in turn: a missing measure, unknown theme and font names, a wrong-cased name, a
    // number given as a string, a null value, a non-object root, text that is not JSON, and empty
    // text.
    const char* refused[] = {
        R"({"theme":"system","font":"system","fontSize":17,"lineHeight":1.7})",
        R"({"theme":"solarized","font":"system","fontSize":17,"lineHeight":1.7,"measure":38})",
        R"({"theme":"system","font":"comic","fontSize":17,"lineHeight":1.7,"measure":38})",
        R"({"theme":"System","font":"system","fontSize":17,"lineHeight":1.7,"measure":38})",
        R"({"theme":"system","font":"system","fontSize":"17","lineHeight":1.7,"measure":38})",
        R"({"theme":"system","font":"system","fontSize":17,"lineHeight":null,"measure":38})",
        R"(["system"])",
        R"(not json)",
        "",
    };
    for (const char* text : refused) EXPECT_FALSE(Appearance::fromJSONString(text)) << text;
}
