// The local API's JSON readers on any text: the JSONValue reader (bounded nesting, integers,
// doubles, repeated keys) and the three request bodies the REST routes read (a note write, a
// move, a section patch). The input is the text.
//
// Properties: reading fails only with its own error; what is read writes back and reads again
// to the same value (or has no JSON form because a number is not finite); nothing nests deeper
// than the limit; each request reader fails only with its own error, exactly when a member it
// needs is missing or of the wrong kind, and otherwise returns the members as read.
#include "server/json_value.hpp"
#include "server/request_context.hpp"
#include "server/wire_records.hpp"
#include "support/fuzz_check.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace welmora;
using fuzz::require;

bool same(const JSONValue& a, const JSONValue& b) {
    if (a.value.index() != b.value.index()) return false;
    if (const auto* array = a.array()) {
        const auto& other = *b.array();
        if (array->size() != other.size()) return false;
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (!same((*array)[i], other[i])) return false;
        }
        return true;
    }
    if (const auto* object = a.object()) {
        const auto& other = *b.object();
        if (object->size() != other.size()) return false;
        for (auto i = object->begin(), j = other.begin(); i != object->end(); ++i, ++j) {
            if (i->first != j->first || !same(i->second, j->second)) return false;
        }
        return true;
    }
    if (const auto* real = std::get_if<double>(&a.value)) return *real == std::get<double>(b.value);
    return std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, JSONValue::Array> || std::is_same_v<T, JSONValue::Object>) {
                return false;  // handled above
            } else {
                return payload == std::get<T>(b.value);
            }
        },
        a.value);
}

int depth(const JSONValue& value) {
    int deepest = 0;
    if (const auto* array = value.array()) {
        for (const JSONValue& element : *array) deepest = std::max(deepest, depth(element));
        return deepest + 1;
    }
    if (const auto* object = value.object()) {
        for (const auto& [name, member] : *object) deepest = std::max(deepest, depth(member));
        return deepest + 1;
    }
    return 0;
}

bool hasNonFinite(const JSONValue& value) {
    if (const auto* real = std::get_if<double>(&value.value)) return !std::isfinite(*real);
    if (const auto* array = value.array()) {
        for (const JSONValue& element : *array) {
            if (hasNonFinite(element)) return true;
        }
    }
    if (const auto* object = value.object()) {
        for (const auto& [name, member] : *object) {
            if (hasNonFinite(member)) return true;
        }
    }
    return false;
}

// What a request reader should make of member `key`: a string, absent/null, or something else.
enum class Kind { string, missing, null, other };
Kind kindOf(const std::optional<JSONValue>& document, std::string_view key, bool boolean = false) {
    const JSONValue* member = document ? document->member(key) : nullptr;
    if (!member) return Kind::missing;
    if (member->isNull()) return Kind::null;
    if (boolean ? member->boolean() != nullptr : member->string() != nullptr) return Kind::string;
    return Kind::other;
}

const std::string& text(const std::optional<JSONValue>& document, std::string_view key) { return *document->member(key)->string(); }

// Runs a request reader; returns whether it read the body, failing on any error but its own.
template <typename Read>
bool reads(Read&& read, std::string_view context) {
    try {
        read();
        return true;
    } catch (const RequestDecodingError& error) {
        require(std::string_view(error.what()).size() > 0, "a refused body says why", context);
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string context = fuzz::excerpt(body);

    std::optional<JSONValue> document;
    try {
        document = JSONValue::parse(body);
    } catch (const JSONReadError&) {
    }
    if (document) {
        require(depth(*document) <= JSONValue::maxDepth, "nothing read nests deeper than the limit", context);
        std::optional<std::string> written;
        try {
            written = WelmoraRequestContext::encode(document->toJSON());
        } catch (const JSONWriteError&) {
            require(hasNonFinite(*document), "only a number that is not finite has no JSON form", context);
        }
        if (written) {
            std::optional<JSONValue> again;
            try {
                again = JSONValue::parse(*written);
            } catch (const JSONReadError& error) {
                fuzz::fail("what is written reads again", context + "\nwritten: " + fuzz::excerpt(*written) + "\n" + error.what());
            }
            require(same(*document, *again), "what is written reads again as the same value", context + "\nwritten: " + fuzz::excerpt(*written));
        }
    }
    // Only a JSON object is a request; anything else is refused by every reader.
    const bool isObject = document && document->object();
    const std::optional<JSONValue> object = isObject ? document : std::nullopt;

    WriteNoteRequest write;
    const bool writeRead = reads([&] { write = WriteNoteRequest::decode(body); }, context);
    const Kind content = kindOf(object, "content"), mode = kindOf(object, "mode");
    require(writeRead == (isObject && content == Kind::string && mode != Kind::other), "a note write is read exactly when well formed",
            context);
    if (writeRead) {
        require(write.content == text(object, "content"), "a note write keeps its content", context);
        require(write.mode.has_value() == (mode == Kind::string) && (!write.mode || *write.mode == text(object, "mode")),
                "a note write keeps its mode", context);
    }

    MoveNoteRequest move;
    const bool moveRead = reads([&] { move = MoveNoteRequest::decode(body); }, context);
    const Kind from = kindOf(object, "from"), to = kindOf(object, "to"), update = kindOf(object, "updateLinks", true);
    require(moveRead == (isObject && from == Kind::string && to == Kind::string && update != Kind::other),
            "a move is read exactly when well formed", context);
    if (moveRead) {
        require(move.from == text(object, "from") && move.to == text(object, "to"), "a move keeps its paths", context);
        require(move.updateLinks.has_value() == (update == Kind::string), "a move keeps its link flag", context);
    }

    PatchRequest patch;
    const bool patchRead = reads([&] { patch = PatchRequest::decode(body); }, context);
    bool patchWellFormed = isObject;
    for (const char* key : {"targetType", "target", "op", "content"}) patchWellFormed = patchWellFormed && kindOf(object, key) == Kind::string;
    require(patchRead == patchWellFormed, "a patch is read exactly when well formed", context);
    if (patchRead) {
        require(patch.targetType == text(object, "targetType") && patch.target == text(object, "target") && patch.op == text(object, "op") &&
                    patch.content == text(object, "content"),
                "a patch keeps its members", context);
    }
    return 0;
}
