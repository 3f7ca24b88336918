// Requests to the local API's router over a fixed vault: the request target's path split and
// percent-decoded, its query parsed, the bearer key read, and every route's path confined to
// the vault. The input is a small HTTP request:
//
//     METHOD TARGET
//     Name: value          (header lines, up to an empty line)
//
//     body
//
// Properties: no answer names or shows anything outside the vault; nothing beside the vault
// changes, and a refused request changes nothing; a key limited to the folder "sub" gets no note
// outside it; every answer is a status with a JSON error body, a JSON record, or plain "ok".
#include "kit/support/parallel.hpp"
#include "server/api_keys.hpp"
#include "server/rest_router.hpp"
#include "support/fixed_vault.hpp"
#include "support/fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace welmora;
using fuzz::require;

constexpr std::string_view fullKey = "fuzz-key";
constexpr std::string_view subKey = "sub-key";  // limited to the folder "sub"

HTTPRequest readRequest(std::string_view input) {
    HTTPRequest request;
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    const std::size_t space = line.find(' ');
    request.method = std::string(line.substr(0, space));
    request.target = space == std::string_view::npos ? "/" : std::string(line.substr(space + 1));
    while (end != std::string_view::npos) {
        const std::size_t start = end + 1;
        end = input.find('\n', start);
        line = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.empty()) {
            if (end != std::string_view::npos) request.body = std::string(input.substr(end + 1));
            break;
        }
        const std::size_t colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        request.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return request;
}

// Paths named at the top of a record a key limited to "sub" was given.
void checkAllowlist(const nlohmann::json& answer, std::string_view context) {
    if (!answer.is_object()) return;
    for (const char* key : {"path", "from", "to"}) {
        auto it = answer.find(key);
        if (it == answer.end() || !it->is_string()) continue;
        const std::string& path = it->get_ref<const std::string&>();
        require(path == "sub" || path.starts_with("sub/"), "a key limited to a folder reaches nothing outside it: " + path, context);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Index rebuilds stay on this thread: one core per fuzzing process, and no thread start-up
    // (costly under the sanitizers) on every request.
    const ParallelWidthLimit oneThread(1);
    static fuzz::FixedVault vault;
    static const Router router = WelmoraRouterBuilder::make(
        vault.service(), Authenticator::bearer({APIKey{std::string(fullKey), "fuzz", {APIScope::read, APIScope::write}, {}},
                                                APIKey{std::string(subKey), "sub", {APIScope::read, APIScope::write}, {"sub"}}}));

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const HTTPRequest request = readRequest(input);
    const HTTPResponse handled = router.handle(request);
    // The answer as sent: a note read shares its body with the service's kept answers.
    HTTPResponse response = handled;
    response.body = handled.wholeBody();
    const std::string context = fuzz::excerpt(input) + " -> " + std::to_string(response.status);

    require(response.status >= 200 && response.status <= 599, "answers carry an HTTP status", context);
    vault.checkAnswer(response.body, input);
    if (!response.body.empty()) {
        require(response.contentType.has_value(), "an answer with a body has a content type", context);
        if (response.contentType->starts_with("application/json")) {
            const nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
            require(!answer.is_discarded(), "JSON answers are JSON", context + "\n" + fuzz::excerpt(response.body));
            if (response.status >= 400) {
                require(answer.contains("error") || answer.contains("reason"), "failures say what failed", context);
            } else if (bearerToken(request) == std::string(subKey)) {
                checkAllowlist(answer, context);
            }
        } else {
            require(response.body == "ok", "only the health route answers plain text", context);
        }
    }

    vault.checkOutside(input);
    if (vault.changed()) {
        require(response.status < 400, "a refused request leaves the vault as it was", context);
        vault.restore();
    }
    return 0;
}
