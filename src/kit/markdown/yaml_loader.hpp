#pragma once
// Loads one YAML document into plain values: libyaml supplies the events, our composer builds
// the values. Plain scalars resolve by the YAML 1.1 rules (null, Booleans in three letter cases,
// integers in bases 2/8/10/16/60, floats, timestamps); quoted and block scalars are strings.
// A mapping that repeats a key is refused. Nesting depth and alias expansion are bounded, so
// hostile input ("billion laughs", thousands of open brackets) fails instead of exhausting memory
// or the stack.
#include "kit/markdown/yaml_value.hpp"
#include "kit/support/error.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace welmora {

// A YAML text that cannot be loaded; what() says why, with the line where libyaml knows it.
class YAMLError : public Error {
public:
    using Error::Error;
};

namespace YAMLLoader {

struct Limits {
    int maxDepth = 64;                   // nested lists and maps
    std::size_t maxAliasWeight = 1'000'000;  // values plus string bytes copied in through aliases
};

// The document's root value, or nothing when the text holds no document (empty, only comments).
// Throws YAMLError on a syntax error, a repeated key, a key that is a list or map, an unknown
// alias, more than one document, or input beyond the limits. Keys of nested maps that resolve
// to something other than a string (a number, a date) are kept in their text form.
std::optional<YAMLValue> load(std::string_view text, const Limits& limits = {});

// Like load, but the root must be a mapping whose keys are all strings (a key that resolves to a
// number, Boolean, date or null does not count); throws YAMLError otherwise. Nothing for no document.
std::optional<YAMLMap> loadStringKeyedMap(std::string_view text, const Limits& limits = {});

// How a plain (unquoted, untagged) scalar resolves under the YAML 1.1 rules.
YAMLValue resolvePlainScalar(std::string_view text);

}  // namespace YAMLLoader

}  // namespace welmora
