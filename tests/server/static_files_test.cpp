// The static-file handler of "welmora serve-site" over a real server on 127.0.0.1, spoken to in
// raw HTTP: HEAD answered like GET without the body, and byte ranges answered with the status
// and the Content-Range that say what the body holds.
#include "server/static_files.hpp"

#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace welmora {
namespace {

using testing::firstAnswer;
using testing::roundTrip;
using testing::TempDir;

class StaticFilesTest : public ::testing::Test {
protected:
    TempDir dir;
    WelmoraHTTPServer server;

    void SetUp() override {
        dir.write("site/index.html", "<h1>home</h1>");  // 13 bytes
        dir.write("site/empty.txt", "");
        server.start(StaticFiles::handler(dir / "site"), "127.0.0.1", 0, HeadRequests::answered);
    }
    testing::Answer ask(const std::string& method, const std::string& target, const std::string& fields = "") {
        return firstAnswer(roundTrip(*server.port(), method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n"));
    }
};

TEST_F(StaticFilesTest, HeadIsAnsweredLikeGetWithoutTheBody) {
    struct Row {
        std::string target;
        int status;
        std::string length;
        std::optional<std::string> type;
    };
    const std::vector<Row> rows = {
        {"/", 200, "13", "text/html; charset=utf-8"},
        {"/index.html", 200, "13", "text/html; charset=utf-8"},
        {"/empty.txt", 200, "0", std::nullopt},
        {"/missing.html", 404, "9", "text/plain; charset=utf-8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        const std::string raw = roundTrip(*server.port(), "HEAD " + row.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const auto head = firstAnswer(raw);
        EXPECT_EQ(head.status, row.status);
        EXPECT_EQ(head.header("content-length"), row.length);
        EXPECT_EQ(head.header("content-type"), row.type);
        EXPECT_TRUE(raw.ends_with("\r\n\r\n"));  // no body follows the head
        const auto get = ask("GET", row.target);
        EXPECT_EQ(get.status, row.status);
        EXPECT_EQ(get.header("content-length"), row.length);
    }
}

TEST_F(StaticFilesTest, OneByteRangeIsAnsweredAsPartialContent) {
    struct Row {
        std::string range;
        int status;
        std::string body;
        std::optional<std::string> contentRange;
    };
    const std::vector<Row> rows = {
        {"bytes=0-3", 206, "<h1>", "bytes 0-3/13"},
        {"bytes=4-", 206, "home</h1>", "bytes 4-12/13"},
        {"bytes=-5", 206, "</h1>", "bytes 8-12/13"},
        {"bytes=10-99", 206, "h1>", "bytes 10-12/13"},
        {"bytes=-99", 206, "<h1>home</h1>", "bytes 0-12/13"},
        {"bytes=13-", 416, "", "bytes */13"},
        {"bytes=-0", 416, "", "bytes */13"},
        // Ignored, as a server may: the whole file with 200.
        {"bytes=0-1,4-5", 200, "<h1>home</h1>", std::nullopt},
        {"items=0-1", 200, "<h1>home</h1>", std::nullopt},
        {"bytes=5-2", 200, "<h1>home</h1>", std::nullopt},
        {"bytes=a-b", 200, "<h1>home</h1>", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.range);
        const auto answer = ask("GET", "/index.html", "Range: " + row.range + "\r\n");
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.body, row.body);
        EXPECT_EQ(answer.header("content-length"), std::to_string(row.body.size()));
        EXPECT_EQ(answer.header("content-range"), row.contentRange);
        EXPECT_EQ(answer.header("accept-ranges"), "bytes");
    }
    // An If-Range this server cannot check makes it send the whole file.
    const auto conditional = ask("GET", "/index.html", "Range: bytes=0-3\r\nIf-Range: \"x\"\r\n");
    EXPECT_EQ(conditional.status, 200);
    EXPECT_EQ(conditional.body, "<h1>home</h1>");
    // A range asked with HEAD gets the head of the partial answer.
    const auto head = ask("HEAD", "/index.html", "Range: bytes=0-3\r\n");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("content-length"), "4");
    EXPECT_EQ(head.header("content-range"), "bytes 0-3/13");
}

}  // namespace
}  // namespace welmora
