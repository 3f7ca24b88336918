#pragma once
// The cookies of one fetch, kept in memory while its redirects are followed.
#include "kit/support/http.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::http {

// The cookies of one fetch, kept in memory while its redirects are followed, so a page that sets
// a cookie and redirects to itself is answered. Set-Cookie is read as browsers read it: Domain
// (a host that domain-matches; a single-label domain only for that very host), Path, Secure and
// Max-Age/Expires (a cookie already expired is removed). Nothing is stored beyond the object.
class CookieJar {
public:
    // Takes the "Set-Cookie" headers of a response to `url`.
    void receive(std::string_view url, const std::vector<Header>& headers);
    // The "Cookie" header value for a request to `url`: the matching cookies, longer paths
    // first; nothing when none matches.
    std::optional<std::string> header(std::string_view url) const;

private:
    struct Cookie {
        std::string name;
        std::string value;
        std::string domain;  // lowercase
        bool hostOnly = true;
        std::string path;
        bool secure = false;
    };
    std::vector<Cookie> cookies_;
};

}  // namespace welmora::http
