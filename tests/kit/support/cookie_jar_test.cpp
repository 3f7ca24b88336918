#include "kit/support/cookie_jar.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

TEST(CookieJar, KeepsCookiesForTheRedirectsOfOneFetch) {
    using welmora::http::CookieJar;
    using welmora::http::Header;
    auto setCookies = [](std::initializer_list<const char*> lines) {
        std::vector<Header> headers{{"Content-Type", "text/html"}};
        for (const char* line : lines) headers.push_back({"Set-Cookie", line});
        return headers;
    };
    CookieJar jar;
    EXPECT_FALSE(jar.header("https://www.example.com/").has_value());
    jar.receive("https://www.example.com/a/page", setCookies({
        "plain=1",                                  // host only, path /a
        "site=2; Domain=.example.com; Path=/",      // the whole site
        "deep=3; Path=/a/b",
        "safe=4; Secure; Path=/",
        "other=5; Domain=example.org",              // not this host's domain: refused
        "tld=6; Domain=com; Path=/",                // a single-label domain: refused
        "gone=7; Max-Age=0; Path=/",
        "old=8; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/",
        "late=9; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=-1; Path=/",  // Max-Age wins
        "future=10; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Path=/a/b",
        "novalue",
        "=nameless",
    }));
    struct Case {
        const char* url;
        std::optional<std::string> header;
    };
    const Case cases[] = {
        {"https://www.example.com/a/page", "plain=1; site=2; safe=4"},
        {"https://WWW.example.com/a/b/c", "deep=3; future=10; plain=1; site=2; safe=4"},
        {"https://www.example.com/ab", "site=2; safe=4"},
        {"http://www.example.com/a/x", "plain=1; site=2"},
        {"https://example.com/", "site=2"},
        {"https://img.example.com/a/x", "site=2"},
        {"https://badexample.com/", std::nullopt},
        {"https://example.org/", std::nullopt},
        {"https://other.com/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jar.header(c.url), c.header) << c.url;

    // A later response replaces a cookie of the same name, domain and path, or removes it.
    jar.receive("https://www.example.com/a/page", setCookies({"plain=changed", "site=; Domain=example.com; Path=/; Max-Age=0"}));
    EXPECT_EQ(jar.header("http://www.example.com/a/x"), "plain=changed");
    // Over http no Secure cookie is set; an IP address host takes no other domain.
    jar.receive("http://10.0.0.1/", setCookies({"s=1; Secure", "d=2; Domain=0.0.1", "ip=3"}));
    EXPECT_EQ(jar.header("http://10.0.0.1/"), "ip=3");
    EXPECT_FALSE(jar.header("http://20.0.0.1/").has_value());
}
