#pragma once
// Reading the members of JSON objects, in one way for every reader: a model's answer, an API
// response, a stored preference. The lenient readers give a member only when it is there and of
// the asked type, and nothing otherwise (also when the value read from is no object at all); the
// strict readers throw JSONDecodingError instead, with a message naming what was read and the key.
#include "kit/support/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

// A JSON value that does not have the shape its reader requires: "<what>: <reason>".
class JSONDecodingError : public Error {
public:
    using Error::Error;
};

namespace json_read {

// The text read as JSON when it is a JSON object; nothing when it is not JSON at all or another
// kind of value (a response body, a model's answer).
std::optional<nlohmann::json> parseObject(std::string_view text);

// ---- Lenient: the member when present and of the type, else nothing ----------------------

// The member `key` of `object`, of any type.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The member when it is a JSON object.
const nlohmann::json* object(const nlohmann::json& object, std::string_view key);
// The member when it is an array.
const nlohmann::json* array(const nlohmann::json& object, std::string_view key);
// The member when it is an array whose elements are all JSON objects.
const nlohmann::json* objectArray(const nlohmann::json& object, std::string_view key);
// The member when it is a string.
const std::string* string(const nlohmann::json& object, std::string_view key);
// The member when it is a string, else `fallback`.
std::string stringOr(const nlohmann::json& object, std::string_view key, std::string fallback = {});
// The member when it is true or false.
std::optional<bool> boolean(const nlohmann::json& object, std::string_view key);
// The member when it is an integer that a signed 64-bit integer holds.
std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key);

// ---- Strict: the member, or JSONDecodingError naming `what` ------------------------------

// `value` itself when it is an object, else "<what>: not an object".
const nlohmann::json& requireObject(const nlohmann::json& value, std::string_view what);
// The member when it is a string, else "<what>: missing text "<key>"".
const std::string& requireString(const nlohmann::json& object, std::string_view key, std::string_view what);
// The member when it is a finite number: "<what>: missing number "<key>"" when it is absent or no
// number, "<what>: invalid number "<key>"" when it is infinite or NaN.
double requireNumber(const nlohmann::json& object, std::string_view key, std::string_view what);

}  // namespace json_read

}  // namespace welmora
