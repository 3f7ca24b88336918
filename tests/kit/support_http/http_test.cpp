/*
 * Runs the curl-based transport against local cpp-httplib servers and a fake proxy. It covers
 * method, headers and body, response size caps, timeouts, the http/https-only rule and its
 * redirect targets, redirect limits, and cookies within one request. It also covers the
 * public-only and local-network-only address rules, the no-proxy list and header validation.
 * Failures arrive as TransportError, whose text errorOf returns so tests can compare the
 * user-facing message. Proxy use is switched on through ScopedEnvironment, which sets the proxy
 * variables for its scope.
 */
#include "kit/support_http/http.hpp"
#include "support/fake_proxy.hpp"
#include "support/local_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using welmora::http::Request;
using welmora::http::TransportError;
using welmora::testing::FakeProxy;
using welmora::testing::LocalServer;
using welmora::testing::ScopedEnvironment;
using welmora::testing::proxyVariables;

namespace {

// Sends the request on a fresh transport and returns the TransportError text, or "(no error)" when
// the call completes, so an unexpected success shows as a mismatch.
std::string errorOf(const Request& request) {
    try {
        welmora::http::curlTransport()(request);
    } catch (const TransportError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(HttpTransport, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    LocalServer fake;
    // The handler answers 201 and echoes the received token, method and body, so the sending side
    // can be checked from the response.
    fake.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
        res.set_header("X-Method", req.method);
        res.set_content(req.body, "application/json");
    });
    fake.server().Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Method", req.method);
        res.set_content(req.body, "text/plain");
    });
    fake.start();

    auto transport = welmora::http::curlTransport();
    Request post{.method = "POST", .url = fake.url("/echo"), .headers = {{"X-Token", "abc"}, {"Content-Type", "application/json"}}, .body = R"({"a":1})"};
    auto res = transport(post);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, R"({"a":1})");
    // Header names are looked up without regard to case.
    EXPECT_EQ(res.header("x-seen-token"), "abc");
    EXPECT_EQ(res.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(res.header("x-method"), "POST");
    EXPECT_FALSE(res.header("X-Missing").has_value());
    // When no redirect is followed, the effective URL is the one requested.
    EXPECT_EQ(res.effectiveURL, fake.url("/echo"));

    Request put{.method = "PUT", .url = fake.url("/echo"), .body = "payload"};
    res = transport(put);
    EXPECT_EQ(res.header("X-Method"), "PUT");
    EXPECT_EQ(res.body, "payload");

    // An error status is an answer, not a transport failure.
    res = transport(Request{.url = fake.url("/missing")});
    EXPECT_EQ(res.status, 404);
}

TEST(HttpTransport, BodiesOverTheCapFailWithAndWithoutContentLength) {
    LocalServer fake;
    fake.server().Get("/sized", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1000, 'x'), "text/plain");
    });
    // Sent without Content-Length: ten 100-byte chunks, each write moving offset on by 100 until
    // it reaches 1000.
    fake.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 1000) {
                sink.done();
            } else {
                sink.write(std::string(100, 'y').data(), 100);
            }
            return true;
        });
    });
    fake.start();
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        // A cap of 999 is one byte short of the body in both forms and fails. Exactly 1000 is
        // allowed.
        EXPECT_EQ(errorOf(Request{.url = fake.url(path), .maxResponseBytes = 999}),
                  "The response from 127.0.0.1 is larger than 999 bytes.");
        auto res = welmora::http::curlTransport()(Request{.url = fake.url(path), .maxResponseBytes = 1000});
        EXPECT_EQ(res.body.size(), 1000u);
    }
}

TEST(HttpTransport, ASilentServerTimesOut) {
    // A listening socket that never answers: the connection is accepted by the kernel and the
    // request waits for a response that never comes.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is 0, so the kernel picks a free port, which getsockname reads back.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into the backlog even though accept is never called.
    ASSERT_EQ(::listen(sock, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    // With a 1-second timeout the request fails instead of waiting for an answer.
    EXPECT_EQ(errorOf(Request{.url = url, .timeoutSeconds = 1}), "The request to 127.0.0.1 timed out.");
    ::close(sock);
}

TEST(HttpTransport, OnlyHttpAndHttpsAreFetched) {
    LocalServer fake;
    fake.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    fake.start();
    // Scheme-less and empty URLs get the same refusal as other schemes.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "127.0.0.1/x", ""}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(errorOf(Request{.url = url}), "Only http and https addresses can be fetched.");
    }
    // When redirects are followed, each redirect target is checked against the same rule.
    EXPECT_EQ(errorOf(Request{.url = fake.url("/to-file"), .maxRedirects = 5}),
              "The request to 127.0.0.1 was redirected to an address that is not http or https.");
    // Not following redirects returns the redirect itself.
    auto res = welmora::http::curlTransport()(Request{.url = fake.url("/to-file")});
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("Location"), "file:///etc/passwd");
}

TEST(HttpTransport, RedirectsAreFollowedUpToTheLimit) {
    LocalServer fake;
    // /hop/3 -> /hop/2 -> /hop/1 -> /hop/0 (the final page).
    fake.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_header("X-Final", "yes");
            res.set_content("arrived", "text/plain");
        } else {
            res.set_header("X-Hop", std::to_string(n));
            res.set_redirect("/hop/" + std::to_string(n - 1));
        }
    });
    fake.start();
    struct Case {
        int maxRedirects;
        long status;
        std::string error;
    };
    // Reaching /hop/0 takes three redirects. A limit of 0 returns the first 302 itself, 1 or 2
    // fail, and 3 or more arrive.
    const Case cases[] = {
        {0, 302, ""},
        {1, 0, "The request to 127.0.0.1 was redirected too many times."},
        {2, 0, "The request to 127.0.0.1 was redirected too many times."},
        {3, 200, ""},
        {10, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxRedirects);
        Request request{.url = fake.url("/hop/3"), .maxRedirects = c.maxRedirects};
        if (!c.error.empty()) {
            EXPECT_EQ(errorOf(request), c.error);
            continue;
        }
        auto res = welmora::http::curlTransport()(request);
        EXPECT_EQ(res.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(res.body, "arrived");
            EXPECT_EQ(res.effectiveURL, fake.url("/hop/0"));
            // Only the final response's headers are kept.
            EXPECT_EQ(res.header("X-Final"), "yes");
            EXPECT_FALSE(res.header("X-Hop").has_value());
        } else {
            // The unfollowed redirect keeps its own headers and URL.
            EXPECT_EQ(res.header("X-Hop"), "3");
            EXPECT_EQ(res.effectiveURL, fake.url("/hop/3"));
        }
    }
}

TEST(HttpTransport, CookiesOfARequestReachItsLaterHopsButNeverAPublicSuffix) {
    // A proxy on 127.0.0.1 stands in for three sites: a.co.uk sets a cookie for itself and one
    // for the public suffix co.uk, then the hops go to b.co.uk and back to a.co.uk.
    LocalServer proxy;
    std::mutex mutex;
    std::map<std::string, std::string> cookiesSeen;  // target -> its Cookie field
    // The handler runs on the server's thread, so cookiesSeen is guarded by the mutex. Requests
    // through a proxy carry the absolute URL as their target, which keys the map.
    proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            cookiesSeen[req.target] = req.get_header_value("Cookie");
        }
        if (req.target == "http://a.co.uk/start") {
            res.set_header("Set-Cookie", "own=1; Path=/");
            res.set_header("Set-Cookie", "suffix=2; Domain=co.uk; Path=/");
            res.set_redirect("http://b.co.uk/next");
        } else if (req.target == "http://b.co.uk/next") {
            res.set_redirect("http://a.co.uk/end");
        } else {
            res.set_content("end", "text/plain");
        }
    });
    proxy.start();
    ScopedEnvironment environment(proxyVariables(proxy.url(), std::string("")));

    for (const bool cookies : {true, false}) {
        SCOPED_TRACE(cookies);
        {
            std::lock_guard lock(mutex);
            cookiesSeen.clear();
        }
        Request request{.url = "http://a.co.uk/start", .maxRedirects = 5};
        request.cookies = cookies;
        EXPECT_EQ(welmora::http::curlTransport()(request).body, "end");
        std::lock_guard lock(mutex);
        EXPECT_EQ(cookiesSeen["http://a.co.uk/start"], "");
        EXPECT_EQ(cookiesSeen["http://b.co.uk/next"], "");
        // The first hop has no cookie yet. b.co.uk gets none. a.co.uk later gets own=1 but not
        // suffix=2, so the cookie set for the public suffix was never stored.
        EXPECT_EQ(cookiesSeen["http://a.co.uk/end"], cookies ? "own=1" : "");
    }
    // Nothing is kept beyond the request: the next one starts without cookies.
    Request again{.url = "http://a.co.uk/end"};
    again.cookies = true;
    welmora::http::curlTransport()(again);
    std::lock_guard lock(mutex);
    EXPECT_EQ(cookiesSeen["http://a.co.uk/end"], "");
}

TEST(HttpTransport, PublicAddressesOnlyRefusesLoopbackPeers) {
    LocalServer fake;
    fake.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    fake.start();
    std::string localhost = "http://localhost:" + std::to_string(fake.port()) + "/";
    EXPECT_EQ(errorOf(Request{.url = fake.url("/"), .publicAddressesOnly = true}),
              "The address of 127.0.0.1 is not a public internet address, so it was not contacted.");
    EXPECT_EQ(errorOf(Request{.url = localhost, .publicAddressesOnly = true}),
              "The address of localhost is not a public internet address, so it was not contacted.");
    // Without the rule, the same server answers.
    EXPECT_EQ(welmora::http::curlTransport()(Request{.url = fake.url("/")}).body, "hi");
}

TEST(HttpTransport, LocalNetworkOnlyRefusesOtherHostsBeforeConnecting) {
    LocalServer fake;
    fake.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    fake.start();
    std::string localhost = "http://localhost:" + std::to_string(fake.port()) + "/";
    // Loopback, by address or by name, counts as this machine.
    EXPECT_EQ(welmora::http::curlTransport()(Request{.url = fake.url("/"), .localNetworkOnly = true}).body, "hi");
    EXPECT_EQ(welmora::http::curlTransport()(Request{.url = localhost, .localNetworkOnly = true}).body, "hi");
    // A documentation address (never routed): judged public, so nothing is sent to it.
    EXPECT_EQ(errorOf(Request{.url = "http://203.0.113.7:8080/v1", .localNetworkOnly = true}),
              "The address of 203.0.113.7 is not on this machine or a private network, so it was not contacted over "
              "plain http.");
    // In the message, IPv6 hosts are written in brackets.
    EXPECT_EQ(errorOf(Request{.url = "http://[2001:db8::1]:8080/", .localNetworkOnly = true}),
              "The address of [2001:db8::1] is not on this machine or a private network, so it was not contacted over "
              "plain http.");
}

TEST(HttpTransport, NoProxyListTakesTheEnvironmentsAndAddsThisMachine) {
    struct Case {
        std::map<std::string, std::string, std::less<>> environment;
        std::string list;
    };
    // The lower-case variable wins over NO_PROXY. This machine's names are appended to whatever
    // list is taken, and an empty list counts as none. A lone "*" (after trimming) is returned
    // with nothing appended.
    const Case cases[] = {
        {{}, "localhost,127.0.0.1,::1"},
        {{{"no_proxy", ""}}, "localhost,127.0.0.1,::1"},
        {{{"no_proxy", "intranet.example, .corp,"}}, "intranet.example, .corp,localhost,127.0.0.1,::1"},
        {{{"NO_PROXY", "192.168.0.0/16"}}, "192.168.0.0/16,localhost,127.0.0.1,::1"},
        {{{"no_proxy", "lower.example"}, {"NO_PROXY", "upper.example"}}, "lower.example,localhost,127.0.0.1,::1"},
        {{{"no_proxy", " * "}}, "*"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(welmora::http::noProxyList(welmora::fixedEnvironment(c.environment)), c.list);
    }
}

TEST(HttpTransport, ThroughAProxyTheDestinationIsJudgedAndTheProxyIsUsed) {
    FakeProxy proxy;
    ScopedEnvironment environment(proxyVariables(proxy.url()));
    auto transport = welmora::http::curlTransport();

    // A public destination goes through the proxy, although the proxy's own address is loopback.
    auto image = transport(Request{.url = "http://203.0.113.20/pic.png", .publicAddressesOnly = true});
    EXPECT_EQ(image.body, "via proxy http://203.0.113.20/pic.png");
    auto plain = transport(Request{.url = "http://203.0.113.21/x"});
    EXPECT_EQ(plain.body, "via proxy http://203.0.113.21/x");

    // Private and loopback destinations are refused before the proxy is asked.
    LocalServer local;
    local.start();
    for (const std::string& url : {std::string("http://10.1.2.3/pic.png"), std::string("http://[fd00::7]/pic.png"),
                                   local.url("/pic.png")}) {
        SCOPED_TRACE(url);
        // The expected message is built with hostOf, so it names each host in the form the
        // transport reports.
        EXPECT_EQ(errorOf(Request{.url = url, .publicAddressesOnly = true}),
                  "The address of " + welmora::http::hostOf(url) +
                      " is not a public internet address, so it was not contacted.");
    }

    // A private destination may carry a key through a proxy on this machine; a public one may not.
    auto lan = transport(Request{.method = "POST", .url = "http://192.168.1.50:11434/v1", .localNetworkOnly = true});
    EXPECT_EQ(lan.body, "via proxy http://192.168.1.50:11434/v1");
    EXPECT_EQ(errorOf(Request{.method = "POST", .url = "http://203.0.113.7/v1", .localNetworkOnly = true}),
              "The address of 203.0.113.7 is not on this machine or a private network, so it was not contacted over "
              "plain http.");
    // Only the three allowed requests reached the proxy. The refused ones were stopped before it
    // was asked.
    EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"http://203.0.113.20/pic.png", "http://203.0.113.21/x",
                                                         "http://192.168.1.50:11434/v1"}));
}

TEST(HttpTransport, ThroughAProxyEveryRedirectTargetIsJudged) {
    // Two hops lead from public addresses to a private one.
    FakeProxy proxy({{"http://203.0.113.30/start", "http://203.0.113.31/next"},
                     {"http://203.0.113.31/next", "http://10.9.9.9/inside"}});
    ScopedEnvironment environment(proxyVariables(proxy.url()));
    EXPECT_EQ(errorOf(Request{.url = "http://203.0.113.30/start", .maxRedirects = 5, .publicAddressesOnly = true}),
              "The address of 10.9.9.9 is not a public internet address, so it was not contacted.");
    // The second hop's target was refused, so the proxy never received a request for it.
    EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"http://203.0.113.30/start", "http://203.0.113.31/next"}));
    // Without the rule the redirects are followed through the proxy.
    auto res = welmora::http::curlTransport()(Request{.url = "http://203.0.113.30/start", .maxRedirects = 5});
    EXPECT_EQ(res.body, "via proxy http://10.9.9.9/inside");
}

TEST(HttpTransport, TheEnvironmentsNoProxyListIsHonoured) {
    FakeProxy proxy;
    // A second loopback address: not among this machine's own names, so only the environment's
    // list keeps it away from the proxy.
    LocalServer direct("127.0.0.2");
    direct.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    direct.start();
    auto transport = welmora::http::curlTransport();
    {
        ScopedEnvironment environment(proxyVariables(proxy.url()));
        // Without a no-proxy list, even a loopback address goes through the proxy.
        EXPECT_EQ(transport(Request{.url = direct.url("/")}).body, "via proxy " + direct.url("/"));
    }
    for (const char* variable : {"no_proxy", "NO_PROXY"}) {
        SCOPED_TRACE(variable);
        auto variables = proxyVariables(proxy.url());
        // Either variable's list, holding the host among other entries, sends the request straight
        // to the server.
        variables.emplace_back(variable, "example.org,127.0.0.2");
        ScopedEnvironment environment(variables);
        EXPECT_EQ(transport(Request{.url = direct.url("/")}).body, "direct");
    }
    // Only the request from the first block reached the proxy.
    EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST(HttpTransport, HeadersWithLineBreaksAreRefusedWithoutShowingTheirValue) {
    // No server is started for this URL, so the expected error must come from the header check.
    Request request{.url = "http://127.0.0.1:1/", .headers = {{"Authorization", "Bearer secret\r\nX-Evil: 1"}}};
    std::string error = errorOf(request);
    EXPECT_EQ(error, "The request header \"Authorization\" is malformed.");
    // The message must not contain the header's value.
    EXPECT_EQ(error.find("secret"), std::string::npos);
}
