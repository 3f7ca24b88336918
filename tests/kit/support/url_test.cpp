/*
 * Checks welmora::url: resolving references against a base, parsing into components, reading the
 * host and the scheme, and percent-decoding and percent-encoding. Parsing refuses text with
 * spaces, control characters, bad escapes or characters such as "<". host() and scheme() keep
 * letter case and leave case-free comparison to callers. The encode cases also run each decodable
 * result back through percentDecode.
 */
#include "kit/support/url.hpp"

#include "kit/support/text.hpp"

#include <gtest/gtest.h>

namespace url = welmora::url;

TEST(URL, ResolvesTheStandardReferenceExamples) {
    // The base has parameters and a query, so each reference shows which parts it replaces, keeps
    // or merges, and how dot segments collapse.
    const std::string base = "http://a/b/c/d;p?q";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"g:h", "g:h"},           {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},          {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"}, {";x", "http://a/b/c/;x"},   {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},    {"./", "http://a/b/c/"},       {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},  {"../..", "http://a/"},        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},    {"g;x=1/../y", "http://a/b/c/y"}, {"g//h", "http://a/b/c/g//h"},
    };
    for (const auto& [reference, expected] : cases) EXPECT_EQ(url::resolve(base, reference), expected) << reference;
    // A base with an empty path gains a "/" before the merged segment.
    EXPECT_EQ(url::resolve("https://example.com", "about"), "https://example.com/about");
}

TEST(URL, RefusesWhatIsNoURL) {
    for (const char* bad : {"http://a b", "http://a/\n", "1http://x", "http://a/%zz", "http://a/<script>", "\x01"}) {
        EXPECT_FALSE(url::parse(bad).has_value()) << bad;
    }
    // A base without a scheme cannot resolve anything.
    EXPECT_FALSE(url::resolve("relative/base", "x").has_value());
    EXPECT_FALSE(url::resolve("http://a/", "b c").has_value());
}

TEST(URL, ComponentsHostAndExtension) {
    auto u = url::parse("https://user:pw@Example.com:8443/a/photo.JPG?w=1#f");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme, "https");
    // Userinfo and port are dropped, and the host keeps its case.
    EXPECT_EQ(u->host(), "Example.com");
    EXPECT_EQ(u->pathExtension(), "JPG");
    EXPECT_EQ(u->query, "w=1");
    EXPECT_EQ(url::parse("http://[::1]:80/x")->host(), "::1");
    EXPECT_EQ(url::parse("http://h/photo")->pathExtension(), "");
    // Only the last path segment's extension counts, and a leading dot is not an extension.
    EXPECT_EQ(url::parse("http://h/a.b/photo")->pathExtension(), "");
    EXPECT_EQ(url::parse("http://h/.hidden")->pathExtension(), "");
    EXPECT_EQ(url::parse("mailto:someone@example.com")->scheme, "mailto");
    // Text without a scheme still parses, with an empty scheme.
    EXPECT_TRUE(url::parse("example.org/page")->scheme.empty());
}

TEST(URL, HostOfTheAuthority) {
    // Letter case is kept: callers compare hosts without regard to it.
    const std::pair<const char*, const char*> cases[] = {
        {"http://user@host.example/p", "host.example"},   {"http://user:pw@host:8080", "host"},
        {"http://a@b@host.example/", "host.example"},      {"http://[fd00::5]:11434/v1", "fd00::5"},
        {"http://[::1]", "::1"},                           {"https://[2001:db8::1]/", "2001:db8::1"},
        {"HTTP://EXAMPLE.COM/", "EXAMPLE.COM"},            {"http://127.0.0.1:11434", "127.0.0.1"},
        {"http://host?q=1", "host"},                       {"http://host#top", "host"},
        {"//cdn.example/x.js", "cdn.example"},             {"http://:8080/", ""},
        {"mailto:someone@example.com", ""},                {"notes/page.md", ""},
    };
    // Userinfo ends at the last "@", brackets are stripped from IPv6 hosts, and text with no
    // authority has an empty host.
    for (const auto& [text, host] : cases) {
        auto parsed = url::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->host(), host) << text;
    }
}

TEST(URL, SchemeOfAnyText) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://x", "https"},        {"Zotero://select/items/1", "Zotero"}, {"a.b-c+d:x", "a.b-c+d"},
        {"mailto:a@b", "mailto"},      {"Meeting 10:30.md", ""},              {"10:30.md", ""},
        {"notes/http://x", ""},        {"x.md?a=http://b", ""},               {"#sec:1", ""},
        {":x", ""},                    {"", ""},                              {"no colon", ""},
        {"java\tscript:x", ""},        {"caf\u00e9:x", ""},
        // Letter case is kept (callers compare without regard to it); the scheme alone suffices.
        {"HTTPS://H", "HTTPS"},        {"http:", "http"},                     {"http:x://y", "http"},
        {"1http://x", ""},             {"a/b://x", ""},                       {"+x:y", ""},
    };
    // A scheme starts with an ASCII letter and holds only letters, digits, "+", "-" and ".". It
    // ends at the first colon that comes before any "/", "?" or "#". A space, a tab or a non-ASCII
    // letter means there is no scheme.
    for (const auto& [text, scheme] : cases) EXPECT_EQ(url::scheme(text), scheme) << text;
}

TEST(URL, PercentDecodeReadsEscapesAndRefusesWhatDecodesBadly) {
    using NUL = url::DecodedNUL;
    struct Case {
        std::string text;
        std::optional<std::string> refused;  // what the default (NUL refused) gives
        std::optional<std::string> kept;     // what a caller that keeps a decoded NUL gives
    };
    const std::string nul(1, '\0');
    // "%25zz" is decoded once, to "%zz", and the result is not read again.
    const Case cases[] = {
        // Escapes in either letter case; everything else, "+" included, is kept as written.
        {"", "", ""},
        {"a%20b", "a b", "a b"},
        {"%41%42%43", "ABC", "ABC"},
        {"caf%c3%A9", "caf\u00e9", "caf\u00e9"},
        {"a+b%2Bc", "a+b+c", "a+b+c"},
        {"%25zz", "%zz", "%zz"},
        {"na\u00efve/%E2%9C%93", "na\u00efve/\u2713", "na\u00efve/\u2713"},
        // A decoded NUL: refused by default, kept for a caller that judges it itself.
        {"%00", std::nullopt, nul},
        {"a%00b", std::nullopt, "a" + nul + "b"},
        {"notes/x.md%00.png", std::nullopt, "notes/x.md" + nul + ".png"},
        // Malformed escapes, in both modes.
        {"%", std::nullopt, std::nullopt},
        {"%2", std::nullopt, std::nullopt},
        {"a%2", std::nullopt, std::nullopt},
        {"%zz", std::nullopt, std::nullopt},
        {"%2g", std::nullopt, std::nullopt},
        {"%g2", std::nullopt, std::nullopt},
        {"%%41", std::nullopt, std::nullopt},
        {"% 41", std::nullopt, std::nullopt},
        {"%-1", std::nullopt, std::nullopt},
        // Bytes that decode to no UTF-8 text, in both modes: a lone lead or continuation byte, an
        // overlong form (of "/" and of NUL), a surrogate, a code point past U+10FFFF.
        {"%FF", std::nullopt, std::nullopt},
        {"%C3", std::nullopt, std::nullopt},
        {"a%C3b", std::nullopt, std::nullopt},
        {"%80", std::nullopt, std::nullopt},
        {"%C0%AF", std::nullopt, std::nullopt},
        {"%C0%80", std::nullopt, std::nullopt},
        {"%ED%A0%80", std::nullopt, std::nullopt},
        {"%F4%90%80%80", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The default argument behaves as NUL::refused.
        EXPECT_EQ(url::percentDecode(c.text), c.refused) << c.text;
        EXPECT_EQ(url::percentDecode(c.text, NUL::refused), c.refused) << c.text;
        EXPECT_EQ(url::percentDecode(c.text, NUL::kept), c.kept) << c.text;
    }
}

TEST(URL, PercentEncodeKeepsLettersDigitsAndWhatItIsTold) {
    // Characters a path segment may hold unescaped, passed as the kept set.
    const std::string segment = "-._~!$&'()*+,;=@";
    struct Case {
        std::string text;
        std::string kept;
        std::string encoded;
    };
    const Case cases[] = {
        {"", "", ""},
        {"AZaz09", "", "AZaz09"},
        {"My Note:1.html", segment, "My%20Note%3A1.html"},
        {"a/b?c#d%e", segment, "a%2Fb%3Fc%23d%25e"},
        {"a/b?c", "/?", "a/b?c"},
        {"caf\u00e9", "", "caf%C3%A9"},
        {"tab\tnew\nline", "", "tab%09new%0Aline"},
        {std::string("n\0l", 3), "", "n%00l"},
        {"x&y=z+1", "-._~:/?@!$'()*,;", "x%26y%3Dz%2B1"},
        {"\x7f\x80\xff", "", "%7F%80%FF"},
    };
    for (const Case& c : cases) {
        // Each byte outside letters, digits and the kept set becomes %XX in upper-case hex, so é's
        // two bytes give %C3%A9.
        EXPECT_EQ(url::percentEncode(c.text, c.kept), c.encoded) << c.text;
        // What is encoded decodes back, where the text is one percentDecode gives.
        if (welmora::text::isValidUTF8(c.text) && c.text.find('\0') == std::string::npos) {
            EXPECT_EQ(url::percentDecode(c.encoded), c.text) << c.text;
        }
    }
}
