#pragma once
// URL references as RFC 3986 reads them: parsing into components, resolving a reference against
// a base URL, and the parts other modules ask about (host, last path extension).
#include <optional>
#include <string>
#include <string_view>

namespace welmora::url {

struct URL {
    std::string scheme{};                   // empty for a relative reference
    std::optional<std::string> authority{};  // after "//", when present
    std::string path{};
    std::optional<std::string> query{};
    std::optional<std::string> fragment{};

    // The host of the authority: without user information, port and IPv6 brackets.
    std::string host() const;
    // The extension of the last path segment ("JPG" for "/a/photo.JPG"), or "" when it has none.
    std::string pathExtension() const;
    std::string toString() const;
};

// Parses a URL or relative reference. Nothing when the text holds white space, control
// characters, characters never allowed in a URL, a malformed percent escape, or an invalid scheme.
std::optional<URL> parse(std::string_view text);

// The scheme that `text` starts with, as written: a letter, then letters, digits, "+", "-" or
// ".", up to the first ":". Empty when the text has none: no ":" before any "/", "?" or "#", or
// a colon after something that is no scheme name ("Meeting 10:30.md" is a relative reference).
std::string_view scheme(std::string_view text);

// Whether a decoded NUL byte ("%00") is refused, or kept for the caller to judge (the local
// server's routes keep it, and their path confinement then refuses a name holding it).
enum class DecodedNUL { refused, kept };

// `text` with every "%" escape replaced by the byte it stands for; nothing else changes ("+"
// stays "+"). Nothing when an escape is malformed ("%", "%2", "%zz"), the result is not UTF-8,
// or it holds a NUL byte that `nul` refuses.
std::optional<std::string> percentDecode(std::string_view text, DecodedNUL nul = DecodedNUL::refused);

// `text` with every byte but the ASCII letters, the digits and the characters of `kept` written
// as "%XX" in upper-case hexadecimal: percentEncode("a b/c", "/") is "a%20b/c". Which characters
// may stay depends on where the text goes (a path segment, a form field).
std::string percentEncode(std::string_view text, std::string_view kept);

// The absolute URL of `reference` read against the absolute URL `base`, or nothing when either
// does not parse or `base` has no scheme.
std::optional<std::string> resolve(std::string_view base, std::string_view reference);

}  // namespace welmora::url
