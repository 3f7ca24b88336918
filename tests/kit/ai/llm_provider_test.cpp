// Rules the three clients share: tool description helpers, the success test, error bodies,
// transport failures, and where an API key may be sent.
#include "kit/ai/anthropic_client.hpp"
#include "kit/ai/gemini_client.hpp"
#include "kit/ai/openai_client.hpp"
#include "support/fake_model_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using nlohmann::json;
using welmora::LLMProvider;
using welmora::testing::FakeModelServer;
namespace http = welmora::http;

namespace {

// Pairs the prefix a client puts on its error messages with a factory, so each test can run the
// same cases through every configured client.
struct ClientKind {
    const char* errorPrefix;
    std::function<std::unique_ptr<LLMProvider>(const std::string& base, const std::string& key, http::Transport)> make;
};

// Four entries: Anthropic on the bare base, OpenAI and OpenAI-compatible on base plus "/v1"
// differing only in the label, which the prefixes show is used in error text, and Gemini on base
// plus "/v1beta".
const ClientKind clientKinds[] = {
    {"Anthropic API error ",
     [](const std::string& base, const std::string& key, http::Transport t) {
         return std::make_unique<welmora::AnthropicClient>(key, "m", base, std::move(t));
     }},
    {"OpenAI API error ",
     [](const std::string& base, const std::string& key, http::Transport t) {
         return std::make_unique<welmora::OpenAIClient>(key, "m", base + "/v1", "OpenAI", std::move(t));
     }},
    {"OpenAI-compatible API error ",
     [](const std::string& base, const std::string& key, http::Transport t) {
         return std::make_unique<welmora::OpenAIClient>(key, "m", base + "/v1", "OpenAI-compatible", std::move(t));
     }},
    {"Gemini API error ",
     [](const std::string& base, const std::string& key, http::Transport t) {
         return std::make_unique<welmora::GeminiClient>(key, "m", base + "/v1beta", std::move(t));
     }},
};

// Makes one call with a minimal tool and returns the welmora::Error text. A call that succeeds
// yields "(no error)", so the comparison fails with a readable value, and any other exception type
// still propagates.
std::string providerFailureOf(const LLMProvider& provider) {
    try {
        provider.callTool("s", json{{"name", "t"}}, "u");
    } catch (const welmora::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// A transport that answers without a network and counts its calls.
struct CannedTransport {
    long status;
    std::string body;
    // The transport lambda copies this struct, so the counters live behind shared pointers; the
    // test's own copy then sees the increments made through the copy the client holds.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<bool> localNetworkOnly = std::make_shared<bool>(false);  // of the last request
    http::Transport transport() const {
        return [*this](const http::Request& request) {
            ++*calls;
            *localNetworkOnly = request.localNetworkOnly;
            http::Response r;
            r.status = status;
            r.body = body;
            return r;
        };
    }
};

}  // namespace

// A tool whose input_schema is an object gives that schema. An empty tool, a string or array
// schema, or a tool that is not an object (3) falls back to {"type": "object"}. A name that is not
// a string, such as 7, falls back to "result".
TEST(LLMProvider, ToolDescriptionHelpers) {
    EXPECT_EQ(LLMProvider::toolSchema(json{{"input_schema", {{"type", "object"}, {"required", {"a"}}}}}),
              json({{"type", "object"}, {"required", {"a"}}}));
    for (const json& tool : {json::object(), json{{"input_schema", "object"}}, json{{"input_schema", json::array()}}, json(3)}) {
        EXPECT_EQ(LLMProvider::toolSchema(tool), json({{"type", "object"}})) << tool;
        EXPECT_EQ(LLMProvider::toolName(tool), "result") << tool;
    }
    EXPECT_EQ(LLMProvider::toolName(json{{"name", "suggest_tags"}}), "suggest_tags");
    EXPECT_EQ(LLMProvider::toolName(json{{"name", 7}}), "result");
}

// The expected texts set the error rules. error.message is used only when it is a string, and an
// error that is a plain string, a numeric message or an empty body falls back to "unexpected
// status N". A 201 still fails, so success needs 200, and a 200 that is not JSON is reported as
// unparseable.
TEST(LLMProvider, FailedResponsesCarryTheirStatusAndTheBodysMessage) {
    FakeModelServer fake;
    struct Case {
        int status;
        std::string body;
        std::string contentType;
        std::string expected;  // after the client's prefix
    };
    const Case cases[] = {
        {500, R"({"error": {"type": "overloaded_error", "message": "Overloaded"}})", "application/json", "500: Overloaded"},
        {404, "<html><body>Not Found</body></html>", "text/html", "404: unexpected status 404"},
        {201, R"({"error": {"message": "created, oddly"}})", "application/json", "201: created, oddly"},
        {201, R"({"content": [], "choices": [], "candidates": []})", "application/json", "201: unexpected status 201"},
        {429, R"({"error": "rate limited"})", "application/json", "429: unexpected status 429"},
        {401, R"({"error": {"message": 401}})", "application/json", "401: unexpected status 401"},
        {503, "", "text/plain", "503: unexpected status 503"},
        {200, "<html>gateway</html>", "text/html", "200: unparseable response body"},
    };
    for (const auto& kind : clientKinds) {
        // One client is reused for all cases; fake.reply swaps the canned answer before each call.
        auto client = kind.make(fake.url(), "key", http::curlTransport());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.errorPrefix) + c.expected);
            fake.reply(c.status, c.body, c.contentType);
            EXPECT_EQ(providerFailureOf(*client), kind.errorPrefix + c.expected);
        }
    }
}

// A transport that reports -1, meaning no HTTP response, is turned into the usual status message
// like any other failing status.
TEST(LLMProvider, ANonHttpResponseHasStatusMinusOne) {
    CannedTransport canned{-1, ""};
    for (const auto& kind : clientKinds) {
        auto client = kind.make("https://api.example.com", "key", canned.transport());
        EXPECT_EQ(providerFailureOf(*client), kind.errorPrefix + std::string("-1: unexpected status -1"));
    }
    EXPECT_EQ(*canned.calls, 4);  // one attempt per call, never a retry
}

TEST(LLMProvider, TransportFailuresPassThroughUnchanged) {
    std::string closed;
    {
        // The server lives only inside this block, so its port is closed by the time the clients
        // call and curl fails to connect.
        welmora::testing::LocalServer gone;  // its port is closed once it is gone
        closed = gone.url();
    }
    for (const auto& kind : clientKinds) {
        // The key is empty so the plain-http key rule in the last test cannot refuse first. The
        // expected exception is the transport's own type rather than a client error.
        auto client = kind.make(closed, "", http::curlTransport());
        EXPECT_THROW(client->callTool("s", json::object(), "u"), http::TransportError) << kind.errorPrefix;
    }
}

TEST(LLMProvider, TextThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
    CannedTransport canned{200, "{}"};
    for (const auto& kind : clientKinds) {
        auto client = kind.make("https://api.example.com", "key", canned.transport());
        // The user text is not valid UTF-8. The transport would have answered 200, and the zero
        // call count shows validation runs before any request.
        EXPECT_THROW(client->callTool("s", json::object(), std::string("\xc3\x28", 2)), welmora::Error);
    }
    EXPECT_EQ(*canned.calls, 0);
}

// HTTPS always sends, and plain http with an empty key sends to any host. With a key, http to a
// public address is refused; this includes an IPv4-mapped public address and 100.64.0.1. Loopback,
// private, link-local and unique-local addresses are sent with localNetworkOnly set, and so are
// host names, which the transport checks after it resolves them.
TEST(LLMProvider, KeysTravelOverHttpsOrOverHttpOnlyToThisMachineOrAPrivateNetwork) {
    enum Outcome { sent, sentToLocalPeersOnly, refused };
    struct Case {
        const char* base;
        const char* key;
        Outcome outcome;
    };
    const Case cases[] = {
        {"https://api.example.com", "sk-secret", sent},
        {"https://203.0.113.7", "sk-secret", sent},
        {"http://api.example.com", "", sent},
        {"http://203.0.113.7:8080", "", sent},
        {"http://203.0.113.7:8080", "sk-secret", refused},
        {"HTTP://8.8.8.8", "sk-secret", refused},
        {"http://[2606:4700::1111]", "sk-secret", refused},
        {"http://100.64.0.1", "sk-secret", refused},
        {"http://[::ffff:8.8.8.8]", "sk-secret", refused},
        {"http://127.0.0.1:8080", "sk-secret", sentToLocalPeersOnly},
        {"http://127.9.9.9", "sk-secret", sentToLocalPeersOnly},
        {"http://[::1]:8080", "sk-secret", sentToLocalPeersOnly},
        {"http://10.0.0.5:8080", "sk-secret", sentToLocalPeersOnly},
        {"http://172.16.0.9", "sk-secret", sentToLocalPeersOnly},
        {"http://192.168.1.50:11434/v1", "sk-secret", sentToLocalPeersOnly},
        {"http://169.254.10.10", "sk-secret", sentToLocalPeersOnly},
        {"http://[fd12:3456::1]:8080", "sk-secret", sentToLocalPeersOnly},
        {"http://[fe80::1]", "sk-secret", sentToLocalPeersOnly},
        {"http://[::ffff:192.168.1.50]", "sk-secret", sentToLocalPeersOnly},
        // A name is judged by the addresses the transport resolves it to.
        {"http://localhost:11434", "sk-secret", sentToLocalPeersOnly},
        {"http://gpu-box.lan:11434", "sk-secret", sentToLocalPeersOnly},
        {"http://api.example.com", "sk-secret", sentToLocalPeersOnly},
    };
    for (const auto& kind : clientKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.errorPrefix) + c.base + " key=" + c.key);
            // A fresh transport per case restarts the counters. Status 500 makes every request
            // that is sent end in welmora::Error, so only the count and the flag need checking.
            CannedTransport canned{500, ""};
            auto client = kind.make(c.base, c.key, canned.transport());
            if (c.outcome != refused) {
                EXPECT_THROW(client->callTool("s", json::object(), "u"), welmora::Error);
                EXPECT_EQ(*canned.calls, 1);
                EXPECT_EQ(*canned.localNetworkOnly, c.outcome == sentToLocalPeersOnly);
            } else {
                try {
                    client->callTool("s", json::object(), "u");
                    ADD_FAILURE() << "sent";
                } catch (const welmora::InsecureKeyTransportError& e) {
                    std::string host = welmora::http::hostOf(c.base);
                    EXPECT_EQ(std::string(e.what()), "The API key was not sent: " + host +
                                                         " is addressed over plain http and is not on this machine "
                                                         "or a private network. Use an https address.");
                }
                // No request was made, so the refusal happens before the transport is reached.
                EXPECT_EQ(*canned.calls, 0);
            }
        }
    }
}
