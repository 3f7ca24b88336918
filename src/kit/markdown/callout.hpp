#pragma once
// The head line of a callout block quote: "[!type]+ Title".
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

struct Callout {
    std::string type;                // as written
    std::string title;               // may be empty
    std::optional<bool> collapsed;   // absent: cannot fold; false: starts open; true: starts closed

    // The head of the first line of `text`, if it is one.
    static std::optional<Callout> parse(std::string_view text);

    // The title shown when none is written: the type lowercased with each word capitalized
    // ("my-type" becomes "My-type": words are separated by spaces, tabs and line ends only).
    std::string defaultTitle() const;

    friend bool operator==(const Callout&, const Callout&) = default;
};

}  // namespace welmora
