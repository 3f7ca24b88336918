// The static-file handler of "welmora serve-site" over a real server on 127.0.0.1, spoken to in
// raw HTTP: HEAD answered like GET without the body, byte ranges answered with the status and
// the Content-Range that say what the body holds, folders redirected to their slash, validators
// and conditional requests, the methods refused, and a folder replaced by a rename served anew.
#include "server/static_files.hpp"

#include "kit/publish/site_builder.hpp"
#include "kit/markdown/html_escape.hpp"
#include "kit/support/url.hpp"
#include "kit/vault/vault.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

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

TEST_F(StaticFilesTest, AFolderAskedWithoutItsSlashIsRedirectedToIt) {
    dir.write("site/sub/index.html", "sub home");
    dir.write("site/sub/deeper/index.html", "deeper");
    struct Row {
        std::string target;
        int status;
        std::optional<std::string> location;
        std::string body;
    };
    const std::vector<Row> rows = {
        {"/sub", 301, "/sub/", "Moved Permanently"},
        {"/sub?v=1", 301, "/sub/?v=1", "Moved Permanently"},
        {"/sub/deeper", 301, "/sub/deeper/", "Moved Permanently"},
        {"/s%75b", 301, "/s%75b/", "Moved Permanently"},
        // Empty components are dropped: the address never becomes "//host/...".
        {"//sub", 301, "/sub/", "Moved Permanently"},
        {"/sub/", 200, std::nullopt, "sub home"},
        {"/", 200, std::nullopt, "<h1>home</h1>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        const auto answer = ask("GET", row.target);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.header("location"), row.location);
        EXPECT_EQ(answer.body, row.body);
    }
}

TEST_F(StaticFilesTest, OnlyGetAndHeadAreAllowed) {
    for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const auto answer = firstAnswer(roundTrip(
            *server.port(), method + " /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi"));
        EXPECT_EQ(answer.status, 405);
        EXPECT_EQ(answer.header("allow"), "GET, HEAD");
    }
    EXPECT_EQ(dir.read("site/index.html"), "<h1>home</h1>");
}

TEST_F(StaticFilesTest, AnswersCarryValidatorsAndConditionalRequestsGetNotModified) {
    const auto first = ask("GET", "/index.html");
    ASSERT_EQ(first.status, 200);
    const std::optional<std::string> tag = first.header("etag");
    const std::optional<std::string> modified = first.header("last-modified");
    ASSERT_TRUE(tag && modified);
    EXPECT_TRUE(tag->starts_with("\"") && tag->ends_with("\""));
    EXPECT_TRUE(modified->ends_with(" GMT")) << *modified;
    EXPECT_EQ(ask("HEAD", "/").header("etag"), tag);  // the folder's index is the same file

    struct Row {
        std::string name;
        std::string fields;
        int status;
    };
    const std::vector<Row> rows = {
        {"the tag", "If-None-Match: " + *tag + "\r\n", 304},
        {"the tag, weak", "If-None-Match: W/" + *tag + "\r\n", 304},
        {"a list holding the tag", "If-None-Match: \"other\", " + *tag + "\r\n", 304},
        {"any tag", "If-None-Match: *\r\n", 304},
        {"another tag", "If-None-Match: \"other\"\r\n", 200},
        {"the date", "If-Modified-Since: " + *modified + "\r\n", 304},
        {"a later date", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 304},
        {"an earlier date", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200},
        {"no date", "If-Modified-Since: yesterday\r\n", 200},
        // If-None-Match decides alone when both are sent.
        {"another tag, the date", "If-None-Match: \"other\"\r\nIf-Modified-Since: " + *modified + "\r\n", 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto answer = ask("GET", "/index.html", row.fields);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.body, row.status == 304 ? "" : "<h1>home</h1>");
        // A 304 gives no Content-Length of its own, which would have to be the page's size.
        if (row.status == 304) {
            EXPECT_EQ(answer.header("content-length"), std::nullopt);
        }
        EXPECT_EQ(answer.header("etag"), tag);
    }
    // The page written again, at the same size, within the same second: another tag.
    dir.write("site/index.html", "<h1>HOME</h1>");
    const auto again = ask("GET", "/index.html", "If-None-Match: " + *tag + "\r\n");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "<h1>HOME</h1>");
    EXPECT_NE(again.header("etag"), tag);
}

TEST_F(StaticFilesTest, AByteRangeIsReadFromTheFileAlone) {
    // A sparse file of a terabyte: read whole it could not be held in memory.
    const std::filesystem::path huge = dir / "site/huge.bin";
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const off_t size = off_t(1) << 40;
    const bool sized = ::ftruncate(fd, size) == 0 && ::pwrite(fd, "xyz", 3, size - 3) == 3;
    ::close(fd);
    if (!sized) GTEST_SKIP() << "no sparse terabyte file on this file system";
    const std::string total = std::to_string(size);
    struct Row {
        std::string range;
        std::string body;
        std::string contentRange;
    };
    const std::vector<Row> rows = {
        {"bytes=0-0", std::string(1, '\0'), "bytes 0-0/" + total},
        {"bytes=-3", "xyz", "bytes " + std::to_string(size - 3) + "-" + std::to_string(size - 1) + "/" + total},
        {"bytes=" + std::to_string(size - 2) + "-", "yz", "bytes " + std::to_string(size - 2) + "-" + std::to_string(size - 1) + "/" + total},
        {"bytes=1000-1003", std::string(4, '\0'), "bytes 1000-1003/" + total},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.range);
        const auto answer = ask("GET", "/huge.bin", "Range: " + row.range + "\r\n");
        EXPECT_EQ(answer.status, 206);
        EXPECT_EQ(answer.body, row.body);
        EXPECT_EQ(answer.header("content-range"), row.contentRange);
    }
}

// A missing page, and a page asked as if it were a folder ("/index.html/", whose relative links
// would resolve below it), get the site's own not-found page with 404, at any depth.
TEST(StaticFilesSite, AMissingPageGetsTheSitesOwnNotFoundPage) {
    TempDir dir;
    dir.write("site/index.html", "home");
    dir.write("site/sub/index.html", "sub home");
    WelmoraHTTPServer server;
    server.start(StaticFiles::handler(dir / "site"), "127.0.0.1", 0, HeadRequests::answered);
    auto ask = [&](const std::string& method, const std::string& target) {
        return firstAnswer(roundTrip(*server.port(), method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    };
    const std::vector<std::string> missing = {"/missing.html", "/sub/deeper/missing.html", "/index.html/", "/sub/index.html/",
                                              "/%ZZ.html"};
    // Without a page of its own, the site answers a line of text.
    for (const std::string& target : missing) {
        SCOPED_TRACE(target);
        const auto answer = ask("GET", target);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "Not Found");
    }
    dir.write("site/404.html", "<h1>gone</h1>");
    for (const std::string& target : missing) {
        SCOPED_TRACE(target);
        const auto answer = ask("GET", target);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "<h1>gone</h1>");
        EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
        const auto head = ask("HEAD", target);
        EXPECT_EQ(head.status, 404);
        EXPECT_EQ(head.header("content-length"), "13");
        EXPECT_EQ(head.body, "");
    }
    EXPECT_EQ(ask("GET", "/").body, "home");
    EXPECT_EQ(ask("GET", "/sub/").body, "sub home");
    EXPECT_EQ(ask("GET", "/404.html").status, 200);
}

TEST_F(StaticFilesTest, NamesHoldingControlCharactersAreServed) {
    dir.write("site/a\tb.html", "tabbed");
    dir.write("site/line\x01" "feed.html", "ctrl");
    EXPECT_EQ(ask("GET", "/a%09b.html").body, "tabbed");
    EXPECT_EQ(ask("GET", "/line%01feed.html").body, "ctrl");
    // A NUL names no file; it would cut the name short.
    EXPECT_EQ(ask("GET", "/index.html%00.txt").status, 404);
}

TEST(StaticFilesFolder, AFolderReplacedByARenameOrMadeLaterIsServed) {
    TempDir dir;
    WelmoraHTTPServer server;
    server.start(StaticFiles::handler(dir / "site"), "127.0.0.1", 0, HeadRequests::answered);
    auto get = [&](const std::string& target) {
        return firstAnswer(roundTrip(*server.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    };
    // Started before the first build: nothing yet, then the folder once it is there.
    EXPECT_EQ(get("/").status, 404);
    dir.write("site/index.html", "first");
    EXPECT_EQ(get("/").body, "first");
    // A build puts a new folder in the old one's place and removes the old one.
    for (const std::string build : {"second", "third"}) {
        SCOPED_TRACE(build);
        dir.write("staging/index.html", build);
        dir.write("staging/page.html", build + " page");
        std::filesystem::rename(dir / "site", dir / "old");
        std::filesystem::rename(dir / "staging", dir / "site");
        std::filesystem::remove_all(dir / "old");
        EXPECT_EQ(get("/").body, build);
        EXPECT_EQ(get("/page.html").body, build + " page");
    }
    std::filesystem::remove_all(dir / "site");
    EXPECT_EQ(get("/").status, 404);
}

// The not-found page of a site built without a base address has relative addresses, which
// would lead below the missing address it is answered at: it is answered with a base element
// naming the site's root, so that at any depth every address it holds (style sheet, icons,
// links, search data) is one the site serves. A page with a base element of its own is sent as
// it is.
TEST(StaticFilesSite, TheNotFoundPageWorksAtAnyDepth) {
    TempDir dir;
    dir.write("vault/notes/a.md", "# A");
    SiteBuildOptions options;
    options.publishAll = true;
    options.siteName = "Depth";
    options.environment = fixedEnvironment({});
    SiteBuilder::build(Vault(dir / "vault"), dir / "site", options, ResourceBundle(Resources::bundleFolder()));
    const std::string page = dir.read("site/404.html");
    ASSERT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n")) << page.substr(0, 100);
    WelmoraHTTPServer server;
    server.start(StaticFiles::handler(dir / "site"), "127.0.0.1", 0, HeadRequests::answered);
    auto ask = [&](const std::string& method, const std::string& target) {
        return firstAnswer(roundTrip(*server.port(), method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    };
    std::string based = page;
    based.insert(std::string("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n").size(), "<base href=\"/\">\n");
    for (const std::string target : {"/missing.html", "/notes/missing.html", "/a/b/c/missing/", "/notes_a.html/"}) {
        SCOPED_TRACE(target);
        const auto answer = ask("GET", target);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, based);
        const auto head = ask("HEAD", target);
        EXPECT_EQ(head.status, 404);
        EXPECT_EQ(head.header("content-length"), std::to_string(based.size()));
    }
    // Every address of the page, read against the root as the base element has the browser do,
    // is served.
    std::size_t addresses = 0;
    for (const char* attribute : {" href=\"", " src=\"", " data-url=\""}) {
        for (std::size_t at = page.find(attribute); at != std::string::npos; at = page.find(attribute, at + 1)) {
            const std::size_t start = at + std::string_view(attribute).size();
            const std::string value = page.substr(start, page.find('"', start) - start);
            if (value.find(':') != std::string::npos) continue;  // mailto: and the like
            SCOPED_TRACE(value);
            ++addresses;
            EXPECT_EQ(ask("GET", "/" + (value.starts_with("./") ? value.substr(2) : value)).status, 200);
        }
    }
    EXPECT_GE(addresses, 8u);  // style sheet, three icons, home, tags, graph, search data, script

    // A page that names its own base is sent as it is.
    const std::string own = "<!DOCTYPE html>\n<html>\n<head>\n<base href=\"https://example.org/notes/\">\n</head>\n<body>gone</body>\n</html>\n";
    dir.write("site/404.html", own);
    EXPECT_EQ(ask("GET", "/notes/missing.html").body, own);
}

// Every page a built site writes and links is served, whatever its note's name holds: control
// characters, characters that read as URL syntax, spaces, non-ASCII letters.
TEST(StaticFilesSite, EveryPageABuiltSiteLinksIsServed) {
    TempDir dir;
    const std::vector<std::string> names = {"tab\there", "bell\x07" "ring", "a:b", "100%", "what?", "hash#tag", "space name",
                                            "\u00fcber", "sub/deep", "amp&x", "quote\"d"};
    for (std::size_t i = 0; i < names.size(); ++i) dir.write("vault/" + names[i] + ".md", "Marker " + std::to_string(i) + ".\n");
    SiteBuildOptions options;
    options.publishAll = true;
    options.siteName = "Names";
    options.environment = fixedEnvironment({});
    const SiteBuildResult built = SiteBuilder::build(Vault(dir / "vault"), dir / "site", options, ResourceBundle(Resources::bundleFolder()));
    ASSERT_EQ(built.pageCount, names.size());

    WelmoraHTTPServer server;
    server.start(StaticFiles::handler(dir / "site"), "127.0.0.1", 0, HeadRequests::answered);
    // The address of every page, as the search records (and the listing) give it, asked for as a
    // browser asks from the site's root.
    const nlohmann::json records = nlohmann::json::parse(dir.read("site/search.json"));
    std::size_t served = 0;
    for (const nlohmann::json& record : records) {
        const std::string address = record["url"].get<std::string>();
        SCOPED_TRACE(address);
        ASSERT_TRUE(address.starts_with("./"));
        const std::string listing = dir.read("site/index.html");
        EXPECT_NE(listing.find("href=\"" + HTML::escapeAttribute(address) + "\""), std::string::npos);
        const auto answer =
            firstAnswer(roundTrip(*server.port(), "GET /" + address.substr(2) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find("Marker "), std::string::npos);
        ++served;
    }
    EXPECT_EQ(served, names.size());
}

}  // namespace
}  // namespace welmora
