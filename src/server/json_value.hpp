#pragma once
// JSONValue: the one dynamically shaped JSON value of the local API (JSON-RPC params and
// results, MCP tool arguments and results, input schemas, a note's frontmatter on the wire).
#include "kit/markdown/yaml_value.hpp"
#include "kit/support/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace welmora {

// A JSON text that cannot be read (malformed, or nested deeper than JSONValue::maxDepth).
class JSONReadError : public Error {
public:
    using Error::Error;
};

// A value without a JSON form (a floating-point number that is not finite).
class JSONWriteError : public Error {
public:
    using Error::Error;
};

struct JSONValue {
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, std::less<>>;  // unique keys; no member order kept

    // string, int, double, bool, array, object, null: in this order.
    std::variant<std::string, std::int64_t, double, bool, Array, Object, std::nullptr_t> value = nullptr;

    // Deepest nesting of arrays and objects that reading accepts; deeper input is refused
    // instead of exhausting the stack.
    static constexpr int maxDepth = 256;

    JSONValue() = default;
    template <typename T>
    JSONValue(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, values read like literals
    JSONValue(const char* text) : value(std::string(text)) {}
    JSONValue(int number) : value(std::int64_t{number}) {}

    // Reading: null, then true/false, then a 64-bit integer, then a floating-point number, then a
    // string, array or object; a number that fits no integer is a double. A tree nested deeper
    // than maxDepth throws JSONReadError, as it does when read from text.
    static JSONValue fromJSON(const nlohmann::json& json);
    // Reads one JSON text; throws JSONReadError for malformed text or nesting beyond maxDepth.
    static JSONValue parse(std::string_view text);
    // Writing; throws JSONWriteError for a non-finite double anywhere inside.
    nlohmann::json toJSON() const;

    // The integer view of the MCP tools' integer arguments: an int as itself, a finite double in
    // [-2^63, 2^63) truncated toward zero, a string of an optional sign and decimal digits within
    // range; nothing otherwise.
    std::optional<std::int64_t> intValue() const;

    // From a decoded YAML value (a note's frontmatter): null, bool, int, finite double and string
    // as themselves, an infinite or NaN double as the text YAML writes for it (".inf", "-.inf",
    // ".nan"), a date as its UTC instant "2024-05-01T08:30:00Z", lists and maps element-wise.
    // The result always has a JSON form.
    static JSONValue fromYAML(const YAMLValue& yaml);

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
    const std::string* string() const { return std::get_if<std::string>(&value); }
    const Object* object() const { return std::get_if<Object>(&value); }
    const Array* array() const { return std::get_if<Array>(&value); }
    const bool* boolean() const { return std::get_if<bool>(&value); }
    // The member `key` of an object; nothing for a missing key or a value that is no object.
    const JSONValue* member(std::string_view key) const;
};

}  // namespace welmora
