/*
 * Implements the lenient and strict JSON member readers on nlohmann::json. Every lenient reader
 * starts from member(), which gives null both for a value that is no object and for an absent key,
 * then adds its own type check; the strict readers call a lenient one and throw JSONDecodingError
 * when it yields nothing. Returned pointers and references point into the passed json, so they
 * stay valid only while that value lives and is unchanged.
 */
#include "kit/support/json_read.hpp"

#include <cmath>
#include <limits>

namespace welmora::json_read {

using nlohmann::json;

std::optional<json> parseObject(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value instead of throwing, so
    // bad input and non-object JSON both end as nullopt.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const json* object(const json& value, std::string_view key) {
    const json* found = member(value, key);
    return found && found->is_object() ? found : nullptr;
}

const json* array(const json& object, std::string_view key) {
    const json* found = member(object, key);
    return found && found->is_array() ? found : nullptr;
}

const json* objectArray(const json& object, std::string_view key) {
    const json* found = array(object, key);
    if (!found) return nullptr;
    // A single non-object element rejects the whole array, while an empty array passes.
    for (const json& element : *found) {
        if (!element.is_object()) return nullptr;
    }
    return found;
}

const std::string* string(const json& object, std::string_view key) {
    const json* found = member(object, key);
    return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::string stringOr(const json& object, std::string_view key, std::string fallback) {
    const std::string* found = string(object, key);
    return found ? *found : std::move(fallback);
}

std::optional<bool> boolean(const json& object, std::string_view key) {
    const json* found = member(object, key);
    if (!found || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::optional<std::int64_t> integer(const json& object, std::string_view key) {
    const json* found = member(object, key);
    if (!found || !found->is_number_integer()) return std::nullopt;
    // Non-negative integers may be held as unsigned, so they are range-checked before conversion:
    // 9223372036854775808 gives nothing rather than wrapping to a negative number.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    return found->get<std::int64_t>();
}

const json& requireObject(const json& value, std::string_view what) {
    if (!value.is_object()) throw JSONDecodingError(std::string(what) + ": not an object");
    return value;
}

const std::string& requireString(const json& object, std::string_view key, std::string_view what) {
    const std::string* found = string(object, key);
    if (!found) throw JSONDecodingError(std::string(what) + ": missing text \"" + std::string(key) + "\"");
    return *found;
}

double requireNumber(const json& object, std::string_view key, std::string_view what) {
    const json* found = member(object, key);
    if (!found || !found->is_number()) {
        throw JSONDecodingError(std::string(what) + ": missing number \"" + std::string(key) + "\"");
    }
    // get<double> also converts integer members; a NaN or infinity held in the value is then
    // rejected below.
    const double value = found->get<double>();
    if (!std::isfinite(value)) throw JSONDecodingError(std::string(what) + ": invalid number \"" + std::string(key) + "\"");
    return value;
}

}  // namespace welmora::json_read
