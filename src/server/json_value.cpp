/*
 * Converts between JSONValue, nlohmann::json and JSON text, and derives integer and YAML-sourced
 * values. Text is parsed through the SAX Builder, which builds the tree on a heap stack without
 * recursion. fromJSON walks an existing nlohmann tree recursively with a depth counter. Both
 * readers refuse nesting beyond JSONValue::maxDepth with JSONReadError. toJSON converts back and
 * refuses non-finite doubles with JSONWriteError; fromYAML avoids that error by turning such
 * doubles into text. Unsigned numbers from either reader pass through fromUnsigned, so integers up
 * to the int64 maximum stay integers.
 */
#include "server/json_value.hpp"

#include "server/request_context.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace welmora {

namespace {

using nlohmann::json;

// Values up to 2^63-1 keep an exact integer. Larger ones, up to 2^64-1, become the nearest double,
// so their low digits may be lost.
JSONValue fromUnsigned(std::uint64_t number) {
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(number);
    }
    return static_cast<double>(number);
}

// depth counts the arrays and objects around node. The check comes before descending, so a
// container at depth maxDepth is refused. Builder matches this by refusing a new container once
// maxDepth containers are already open.
JSONValue fromJSONAtDepth(const json& node, int depth) {
    switch (node.type()) {
        case json::value_t::null: return nullptr;
        case json::value_t::boolean: return node.get<bool>();
        case json::value_t::number_integer: return node.get<std::int64_t>();
        case json::value_t::number_unsigned: return fromUnsigned(node.get<std::uint64_t>());
        case json::value_t::number_float: return node.get<double>();
        case json::value_t::string: return node.get<std::string>();
        case json::value_t::array:
        case json::value_t::object: {
            if (depth >= JSONValue::maxDepth) throw JSONReadError("JSON nested deeper than " + std::to_string(JSONValue::maxDepth) + " levels");
            if (node.is_array()) {
                JSONValue::Array array;
                array.reserve(node.size());
                // Each element recurses one level deeper, so the depth check applies to every
                // nested container.
                for (const json& element : node) array.push_back(fromJSONAtDepth(element, depth + 1));
                return array;
            }
            JSONValue::Object object;
            for (const auto& [key, member] : node.items()) object.insert_or_assign(key, fromJSONAtDepth(member, depth + 1));
            return object;
        }
        // Binary values cannot come from JSON text, and a discarded value comes only from parser
        // callbacks, so both map to null instead of throwing.
        case json::value_t::binary:
        case json::value_t::discarded: return nullptr;
    }
    // Reached only if node.type() holds a value outside the listed enumerators; it keeps every
    // path returning a value.
    return nullptr;
}

// Builds a JSONValue straight from the parser's events, keeping open arrays and objects on a
// heap stack, so neither reading nor building recurses; a container opened beyond maxDepth
// stops the parse.
class Builder : public nlohmann::json_sax<json> {
public:
    // Holds the root once the outermost value, scalar or container, is added while no container is
    // open.
    JSONValue result;
    // The reason parse() throws with; it is set by parse_error, or by open() when nesting is too
    // deep.
    std::string error;

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(std::int64_t{value}); }
    bool number_unsigned(number_unsigned_t value) override { return add(fromUnsigned(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(double{value}); }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t&) override { return add(nullptr); }

    bool start_object(std::size_t) override { return open(JSONValue::Object{}); }
    // The parser sends key only inside an object, so open_ is non-empty and its back is that
    // object. The name waits in Open::key until add() receives the member's value.
    bool key(string_t& value) override {
        open_.back().key = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JSONValue::Array{}); }
    bool end_array() override { return close(); }

    // Returning false stops sax_parse, which then returns false, and parse() throws with the
    // library's message.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    struct Open {
        JSONValue container;
        std::string key;  // the member name awaiting its value, in an object
    };
    // One entry per container opened and not yet closed, innermost last; its size is the current
    // nesting depth.
    std::vector<Open> open_;

    // A finished value goes to the root when nothing is open. Otherwise it goes into the innermost
    // container: appended to an array, or stored in an object under the pending key.
    bool add(JSONValue value) {
        if (open_.empty()) {
            result = std::move(value);
        } else if (auto* array = std::get_if<JSONValue::Array>(&open_.back().container.value)) {
            array->push_back(std::move(value));
        } else {
            auto& object = std::get<JSONValue::Object>(open_.back().container.value);
            object.insert_or_assign(std::move(open_.back().key), std::move(value));  // a repeated key keeps the last value
        }
        return true;
    }

    // With maxDepth (256) containers already open, the 257th is refused. Returning false aborts
    // the parse, and error holds the reason parse() reports.
    bool open(JSONValue container) {
        if (open_.size() >= static_cast<std::size_t>(JSONValue::maxDepth)) {
            error = "JSON nested deeper than " + std::to_string(JSONValue::maxDepth) + " levels";
            return false;
        }
        open_.push_back({std::move(container), {}});
        return true;
    }

    bool close() {
        // The container is moved out before pop_back, which would destroy it. It is then added as
        // a finished value to its parent, or as the root.
        JSONValue done = std::move(open_.back().container);
        open_.pop_back();
        return add(std::move(done));
    }
};

}  // namespace

JSONValue JSONValue::fromJSON(const nlohmann::json& json) { return fromJSONAtDepth(json, 0); }

JSONValue JSONValue::parse(std::string_view text) {
    Builder builder;
    // sax_parse returns false for malformed text or when a handler returns false. In its default
    // strict mode, trailing text after the value also counts as malformed.
    if (!json::sax_parse(text.begin(), text.end(), &builder)) throw JSONReadError(builder.error);
    return std::move(builder.result);
}

// The depth limit applies only to reading; recursion here is bounded by how the value was built.
// Object members come out in key order, since Object and nlohmann's default object are both sorted
// maps.
nlohmann::json JSONValue::toJSON() const {
    return std::visit(
        [](const auto& payload) -> json {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, double>) {
                // NaN and infinities have no JSON number form, so the whole write fails instead of
                // emitting null.
                if (!std::isfinite(payload)) throw JSONWriteError("a number that is not finite has no JSON form");
                return payload;
            } else if constexpr (std::is_same_v<T, Array>) {
                json array = json::array();
                for (const JSONValue& element : payload) array.push_back(element.toJSON());
                return array;
            } else if constexpr (std::is_same_v<T, Object>) {
                json object = json::object();
                for (const auto& [key, member] : payload) object[key] = member.toJSON();
                return object;
            } else {
                return payload;
            }
        },
        value);
}

std::optional<std::int64_t> JSONValue::intValue() const {
    if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) {
        // -2^63 and 2^63 are exact doubles, so the comparison itself does not round.
        constexpr double limit = 9223372036854775808.0;
        // For example, 3.9 gives 3 and -3.9 gives -3. 1e300 and 2^63 itself are refused, while
        // -2^63 is kept, matching the int64 range exactly.
        if (!std::isfinite(*real) || *real < -limit || *real >= limit) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(*real));
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        // An optional single sign, then one or more ASCII digits and nothing else.
        std::string_view digits = *text;
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (digits.empty()) return std::nullopt;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        // Only digits remain after the checks above, so from_chars fails only on overflow past
        // 2^64-1, and that case is refused too.
        std::uint64_t magnitude = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!negative) {
            if (magnitude > max) return std::nullopt;
            return static_cast<std::int64_t>(magnitude);
        }
        // A magnitude of 2^63 exists only on the negative side. "-9223372036854775808" yields
        // INT64_MIN directly, because negating 2^63 as an int64 would overflow.
        if (magnitude > max + 1) return std::nullopt;
        if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    return std::nullopt;
}

JSONValue JSONValue::fromYAML(const YAMLValue& yaml) {
    return std::visit(
        [](const auto& payload) -> JSONValue {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, YAMLValue::Null>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, YAMLDate>) {
                // The instant in UTC, whole seconds; a date without a time is midnight UTC.
                return iso8601(std::chrono::sys_seconds{std::chrono::seconds{payload.epochSeconds()}});
            } else if constexpr (std::is_same_v<T, YAMLValue::List>) {
                Array array;
                array.reserve(payload.size());
                // Lists and maps convert element by element through the same visitor, so nested
                // infinities and dates are handled at any depth.
                for (const YAMLValue& element : payload) array.push_back(fromYAML(element));
                return array;
            } else if constexpr (std::is_same_v<T, YAMLValue::Map>) {
                Object object;
                for (const auto& [key, member] : payload) object.insert_or_assign(key, fromYAML(member));
                return object;
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no infinity and no NaN: such a number keeps the text YAML writes for
                // it, so every note's frontmatter has a JSON form.
                if (std::isnan(payload)) return ".nan";
                if (std::isinf(payload)) return payload > 0 ? ".inf" : "-.inf";
                return payload;
            } else {
                return payload;
            }
        },
        yaml.value);
}

// Object uses std::less<>, so find takes the string_view without building a std::string. The
// returned pointer stays valid only while this value is unchanged.
const JSONValue* JSONValue::member(std::string_view key) const {
    const Object* members = object();
    if (!members) return nullptr;
    auto it = members->find(key);
    return it == members->end() ? nullptr : &it->second;
}

}  // namespace welmora
