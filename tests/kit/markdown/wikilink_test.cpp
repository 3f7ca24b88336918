/*
 * Checks the scanner that splits text into plain-text runs and parsed wikilinks, along with the
 * Wikilink value type. Table cases are compared through describe, which flattens a token list into
 * a short string. Every input also goes through expectRoundTrip, which requires the tokens to
 * rebuild the input exactly. Two generated-text tests enumerate every short combination of the
 * scanner's punctuation. Together they extend the round-trip rule, and the agreement between
 * scanning with next and partsOfWholeLink, beyond the hand-written rows.
 */
#include "kit/markdown/wikilink.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using welmora::InlineToken;
using welmora::Wikilink;
namespace WikilinkScanner = welmora::WikilinkScanner;

namespace {

// A compact description of a token list: text as «text», links as
// [target #heading ^block |alias !] with only the parts that are present.
std::string describe(const std::vector<InlineToken>& tokens) {
    // The result for an empty token list is an empty string, which matches the empty-input table
    // row.
    std::string out;
    for (const auto& token : tokens) {
        if (const auto* text = std::get_if<std::string>(&token)) {
            // Guillemets mark where each text run begins and ends, so spaces at its edges stay
            // visible, as in «See ».
            out += "\u00ab" + *text + "\u00bb";
            continue;
        }
        // Any token not holding a string is read as a Wikilink; std::get throws if it holds
        // anything else.
        const auto& link = std::get<Wikilink>(token);
        out += "[" + link.target;
        // Parts print only when present. An empty alias still prints " |", which tells "[[Note|]]"
        // apart from "[[Note]]".
        if (link.heading) out += " #" + *link.heading;
        if (link.blockRef) out += " ^" + *link.blockRef;
        if (link.alias) out += " |" + *link.alias;
        if (link.isEmbed) out += " !";
        out += "]";
    }
    return out;
}

// Concatenation gives the input back; text tokens are never empty and never adjacent.
void expectRoundTrip(const std::string& input) {
    // The rules: concatenating the tokens rebuilds the input exactly, and no text token is empty
    // or next to another text token.
    const auto tokens = WikilinkScanner::scan(input);
    std::string joined;
    bool previousWasText = false;
    for (const auto& token : tokens) {
        if (const auto* text = std::get_if<std::string>(&token)) {
            // A fatal assertion inside a helper returns only from the helper, so the calling test
            // goes on to its next row.
            ASSERT_FALSE(text->empty()) << input;
            ASSERT_FALSE(previousWasText) << input;
            joined += *text;
            previousWasText = true;
        } else {
            // raw holds the link's whole source, including "!" and the brackets, which is what
            // lets the join match the input.
            joined += std::get<Wikilink>(token).raw;
            previousWasText = false;
        }
    }
    ASSERT_EQ(joined, input);
}

}  // namespace

// Whitespace around parts is trimmed. The first "|" starts the alias and the first "#" starts the
// heading; later ones stay in the part. Links with no target, heading or block, such as "[[]]",
// "[[#]]" and "[[|x]]", stay as text. The rightmost possible "[[" opens, so "[[[x]]" has target
// "[x".
TEST(WikilinkScanner, ScanTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"See [[Note]] and ![[cat.png]].", "\u00abSee \u00bb[Note]\u00ab and \u00bb[cat.png !]\u00ab.\u00bb"},
        {"[[ Note | Shown ]]", "[Note |Shown]"},
        {"[[Note|]]", "[Note |]"},
        {"[[Note#Intro]]", "[Note #Intro]"},
        {"[[Note#^abc]]", "[Note ^abc]"},
        {"[[Note#^ abc]]", "[Note ^ abc]"},
        {"[[Note#]]", "[Note]"},
        {"[[Note # Intro ]]", "[Note #Intro]"},
        {"[[#Intro]]", "[ #Intro]"},
        {"[[#^b1]]", "[ ^b1]"},
        {"[[#^]]", "[ ^]"},
        {"[[]]", "\u00ab[[]]\u00bb"},
        {"[[ ]]", "\u00ab[[ ]]\u00bb"},
        {"[[#]]", "\u00ab[[#]]\u00bb"},
        {"[[|x]]", "\u00ab[[|x]]\u00bb"},
        {"![[]] x", "\u00ab![[]] x\u00bb"},
        {"[[a|b|c]]", "[a |b|c]"},
        {"[[a#b#c]]", "[a #b#c]"},
        {"[[a|b#c]]", "[a |b#c]"},
        {"[[a#b|c]]", "[a #b |c]"},
        {"[[a [[b]] c]]", "\u00ab[[a \u00bb[b]\u00ab c]]\u00bb"},
        {"[[Note]]]", "[Note]\u00ab]\u00bb"},
        {"[[[x]]", "[[x]"},
        {"[[Note", "\u00ab[[Note\u00bb"},
        {"x]] [[", "\u00abx]] [[\u00bb"},
        {"!![[a]]", "\u00ab!\u00bb[a !]"},
        {"\\[[a]]", "\u00ab\\\u00bb[a]"},  // a backslash is an ordinary character
        {"[[two\nlines]]", "[two\nlines]"},
        {"[[a]][[b]]", "[a][b]"},
        {"[[Caf\u00e9]] \u65e5\u672c[[\u65e5\u672c\u8a9e]]", "[Caf\u00e9]\u00ab \u65e5\u672c\u00bb[\u65e5\u672c\u8a9e]"},
        // A bracket joined to a combining mark is another character, so it neither opens nor closes.
        {"[\u0308[x]]", "\u00ab[\u0308[x]]\u00bb"},
        {"[[x]\u0308] y]]", "[x]\u0308] y]"},
        {"!\u0301[[x]]", "\u00ab!\u0301\u00bb[x]"},
        {"[[x|\u0301y]]", "[x|\u0301y]"},  // "|" with a combining mark is no separator
        {"[[x#^\u0301y]]", "[x #^\u0301y]"},  // "^" with a combining mark is no block marker
        {"", ""},
    };
    // Every row is also round-tripped, so the token boundaries must be right as well as the parsed
    // parts.
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(describe(WikilinkScanner::scan(input)), expected) << input;
        expectRoundTrip(input);
    }
}

TEST(WikilinkScanner, RawCoversTheWholeLinkSource) {
    // The three tokens are the text "x ", the link and the text " y". raw keeps the inner spaces
    // that the parsed parts trim away.
    const auto tokens = WikilinkScanner::scan("x ![[ a#h | b ]] y");
    ASSERT_EQ(tokens.size(), 3u);
    const auto& link = std::get<Wikilink>(tokens[1]);
    EXPECT_EQ(link.raw, "![[ a#h | b ]]");
    EXPECT_EQ(link.target, "a");
    EXPECT_EQ(link.heading, "h");
    EXPECT_EQ(link.alias, "b");
    EXPECT_TRUE(link.isEmbed);
}

// Twelve pieces over four rounds give 12 + 144 + 1728 + 20736 = 22620 texts, each checked by
// expectRoundTrip.
TEST(WikilinkScanner, RoundTripOverGeneratedTexts) {
    // Every text of up to four pieces drawn from the scanner's punctuation and some letters.
    const std::vector<std::string> pieces = {"[[", "]]", "!", "a", "|", "#", "^", " ", "[", "]", "\u00e9", "\u0301"};
    // The empty seed is only extended, never checked itself; every text checked has at least one
    // piece.
    std::vector<std::string> texts = {""};
    for (int round = 0; round < 4; ++round) {
        std::vector<std::string> longer;
        for (const auto& t : texts) {
            for (const auto& p : pieces) longer.push_back(t + p);
        }
        for (const auto& t : longer) expectRoundTrip(t);
        texts = std::move(longer);
    }
}

// A link's raw text, read on its own as one whole link, gives the parts the scan found in it.
TEST(WikilinkScanner, AWholeLinksPartsAreTheScansOverGeneratedTexts) {
    // Adding "\r\n" makes thirteen pieces. Over five rounds that is 13 + 169 + 2197 + 28561 +
    // 371293 = 402233 texts.
    const std::vector<std::string> pieces = {"[[", "]]", "!", "a", "|", "#", "^", " ", "[", "]", "\u00e9", "\u0301", "\r\n"};
    std::vector<std::string> texts = {""};
    std::size_t links = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<std::string> longer;
        for (const auto& t : texts)
            for (const auto& p : pieces) longer.push_back(t + p);
        for (const std::string& text : longer) {
            // A single probe per text serves every next call on it.
            const welmora::text::CharacterProbe probe(text);
            std::size_t at = 0;
            // Each match resumes the search at its end offset, so every link is visited once and
            // the loop stops when next finds none.
            while (std::optional<WikilinkScanner::Match> found = WikilinkScanner::next(probe, at)) {
                at = found->end;
                const Wikilink& link = found->link;
                const std::optional<WikilinkScanner::Parts> parts = WikilinkScanner::partsOfWholeLink(link.raw);
                ASSERT_TRUE(parts.has_value()) << text;
                // The optionals match only when both are absent, or both are present with equal
                // contents.
                auto same = [](const std::optional<std::string_view>& part, const std::optional<std::string>& kept) {
                    return part.has_value() == kept.has_value() && (!part || *part == *kept);
                };
                // The whole-link read must span the entire raw text and agree with the scan on
                // every part.
                EXPECT_TRUE(parts->begin == 0 && parts->end == link.raw.size() && parts->isEmbed == link.isEmbed && parts->target == link.target &&
                            same(parts->heading, link.heading) && same(parts->blockRef, link.blockRef) && same(parts->alias, link.alias))
                    << text;
                EXPECT_EQ(parts->displayText(), link.displayText()) << text;
                ++links;
            }
        }
        texts = std::move(longer);
    }
    // Guards against the generated texts holding too few links, which would make the checks above
    // pass without testing anything.
    EXPECT_GT(links, 1000u);
}

TEST(Wikilink, DisplayTextAndImageEmbeds) {
    // The first token must be a link; at(0) throws if the scan returned nothing.
    auto first = [](const std::string& s) { return std::get<Wikilink>(WikilinkScanner::scan(s).at(0)); };
    const std::vector<std::pair<std::string, std::string>> display = {
        {"[[Note#H|Alias]]", "Alias"}, {"[[Note#H]]", "Note"}, {"[[#H]]", "H"},
        {"[[#^b1]]", "b1"},            {"[[Note|]]", "Note"},  {"[[#^]]", ""},
    };
    for (const auto& [input, expected] : display) EXPECT_EQ(first(input).displayText(), expected) << input;

    // Image detection uses the last extension of the final path segment and ignores case. It needs
    // the "!" and ignores an alias. A dot in a directory name, as in "a.b/photo", does not count.
    const std::vector<std::pair<std::string, bool>> images = {
        {"![[Scan.PNG]]", true},     {"![[dir/photo.avif]]", true}, {"![[a.b/photo]]", false},
        {"![[Report.pdf]]", false},  {"[[photo.png]]", false},      {"![[photo.png|200]]", true},
        {"![[photo]]", false},       {"![[archive.tar.gif]]", true},
    };
    for (const auto& [input, expected] : images) EXPECT_EQ(first(input).embedsImage(), expected) << input;
    EXPECT_EQ(Wikilink::imageExtensions().size(), 9u);
}

TEST(Wikilink, EqualityCoversEveryField) {
    // The aggregate fields are, in order: target, heading, blockRef, alias, isEmbed and raw. Each
    // variant changes exactly one field, so equality must compare all six, and an empty alias must
    // differ from an absent one.
    Wikilink base{"Note", "H", std::nullopt, std::nullopt, false, "[[Note#H]]"};
    std::vector<Wikilink> variants(6, base);
    variants[0].target = "Other";
    variants[1].heading.reset();
    variants[2].blockRef = "b";
    variants[3].alias = "";
    variants[4].isEmbed = true;
    variants[5].raw = "[[ Note#H]]";
    for (const auto& v : variants) EXPECT_NE(v, base);
    // A copy of a link must compare equal to the original.
    EXPECT_EQ(Wikilink(base), base);
}
