/*
 * Runs the curl-backed transport against a local fake server, a bare listening socket, and the
 * address classifier. The tests cover sending the method, headers and body, and looking up
 * response headers without regard to case. They also cover the response size cap, timeouts, the
 * http/https-only rule for first addresses and redirect targets, the redirect limit, refusing
 * non-public peers, and refusing headers that contain line breaks. errorOf turns an expected
 * failure into its message text, so each case can compare the exact wording.
 */
#include "kit/support/http.hpp"
#include "support/local_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using welmora::http::Request;
using welmora::http::TransportError;
using welmora::testing::LocalServer;

namespace {

// A fresh transport handles the request, and the TransportError message is returned. When a
// response comes back instead, the result is "(no error)", which makes any error comparison fail,
// and any other exception type passes through uncaught.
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
    // Lookup ignores case: the server set "X-Seen-Token" and "Content-Type" but they are read as
    // "x-seen-token" and "CONTENT-TYPE". An absent header gives an empty optional.
    EXPECT_EQ(res.header("x-seen-token"), "abc");
    EXPECT_EQ(res.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(res.header("x-method"), "POST");
    EXPECT_FALSE(res.header("X-Missing").has_value());
    // Nothing redirected here, so the effective URL is the one that was requested.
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
    fake.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        // No Content-Length is sent here: ten 100-byte chunks make 1000 bytes, so the cap has to
        // be enforced while the body arrives, not only from a declared size.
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
        // Both bodies are 1000 bytes: a cap of 999 fails, while a cap of exactly 1000 passes, so
        // the limit includes its own value.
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
    // sin_port is left at zero, so bind takes a free port, which getsockname then reads back into
    // addr to build the URL.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    // timeoutSeconds bounds the wait, so this test ends after about one second instead of hanging.
    EXPECT_EQ(errorOf(Request{.url = url, .timeoutSeconds = 1}), "The request to 127.0.0.1 timed out.");
    ::close(sock);
}

TEST(HttpTransport, OnlyHttpAndHttpsAreFetched) {
    LocalServer fake;
    fake.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    fake.start();
    // A URL with no scheme and an empty string are refused with the same message as other schemes,
    // before any connection is made.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "127.0.0.1/x", ""}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(errorOf(Request{.url = url}), "Only http and https addresses can be fetched.");
    }
    // The scheme rule also applies to redirect targets when redirects are followed.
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
    // /hop/3 needs three redirects to reach /hop/0. A limit of 0 returns the first 302 as the
    // answer, 1 or 2 run out mid-chain and fail, and 3 or more arrive. The status field is unused
    // in the error rows.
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
            // Without following, the response is the first hop's own, so X-Hop is "3" and the
            // effective URL stays /hop/3.
            EXPECT_EQ(res.header("X-Hop"), "3");
            EXPECT_EQ(res.effectiveURL, fake.url("/hop/3"));
        }
    }
}

// Loopback is refused whether the URL gives the address itself or the name localhost, and the
// message names the host as written. The same server answers when publicAddressesOnly is off.
TEST(HttpTransport, PublicAddressesOnlyRefusesLoopbackPeers) {
    LocalServer fake;
    fake.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    fake.start();
    std::string localhost = "http://localhost:" + std::to_string(fake.port()) + "/";
    EXPECT_EQ(errorOf(Request{.url = fake.url("/"), .publicAddressesOnly = true}),
              "The address of 127.0.0.1 is not a public internet address, so it was not contacted.");
    EXPECT_EQ(errorOf(Request{.url = localhost, .publicAddressesOnly = true}),
              "The address of localhost is not a public internet address, so it was not contacted.");
    EXPECT_EQ(welmora::http::curlTransport()(Request{.url = fake.url("/")}).body, "hi");
}

TEST(HttpTransport, PublicAddressRanges) {
    struct Case {
        const char* address;
        bool isPublic;
    };
    const Case cases[] = {
        {"93.184.216.34", true},   {"8.8.8.8", true},          {"2606:4700::1111", true},
        {"127.0.0.1", false},      {"127.255.0.9", false},     {"0.0.0.0", false},
        {"10.1.2.3", false},       {"172.16.0.1", false},      {"172.31.255.255", false},
        {"172.32.0.1", true},      {"192.168.1.1", false},     {"169.254.169.254", false},
        {"100.64.0.1", false},     {"224.0.0.1", false},       {"255.255.255.255", false},
        {"::", false},             {"::1", false},             {"fe80::1", false},
        {"fc00::1", false},        {"fd12:3456::1", false},    {"ff02::1", false},
        {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},
        {"64:ff9b::a9fe:a9fe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage storage{};
        // A colon selects IPv6. sockaddr_storage holds either family and starts zeroed, so only
        // the family and address fields are set.
        if (std::string_view(c.address).find(':') != std::string_view::npos) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.address, &v4->sin_addr), 1);
        }
        EXPECT_EQ(welmora::http::isPublicAddress(reinterpret_cast<sockaddr*>(&storage)), c.isPublic);
    }
}

TEST(HttpTransport, HeadersWithLineBreaksAreRefusedWithoutShowingTheirValue) {
    // Port 1 is never reached, because the header is rejected first. The error names the header
    // but must not contain any part of its value.
    Request request{.url = "http://127.0.0.1:1/", .headers = {{"Authorization", "Bearer secret\r\nX-Evil: 1"}}};
    std::string error = errorOf(request);
    EXPECT_EQ(error, "The request header \"Authorization\" is malformed.");
    EXPECT_EQ(error.find("secret"), std::string::npos);
}
