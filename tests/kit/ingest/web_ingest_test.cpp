/*
 * Tests for WebIngest, which fetches a page, extracts its main content, converts that content to
 * Markdown with pandoc, downloads the images into sources/assets and writes a note with YAML
 * frontmatter under sources in the vault. A fixture runs a local HTTP server with an article page,
 * images, redirects, a cookie gate and an untitled page, and it records image request paths under
 * a mutex. Other tests replace the fetch, the pandoc path or the transport, or set proxy
 * variables. They cover failure paths, the address rules for images, request limits, refusal of
 * symlinks, and the helpers yamlTitle, extractTitle, absolutize and localizeImages.
 */
#include "kit/ingest/web_ingest.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/support/sha256.hpp"
#include "support/fake_proxy.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace WebIngest = welmora::WebIngest;
namespace http = welmora::http;
using welmora::testing::LocalServer;
using welmora::testing::TempDir;

namespace {

// Exactly n characters of a repeated sentence. kArticlePage takes 420 of them so that the article
// body outweighs the navigation and footer around it.
std::string fillerText(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "Plain words of the article body. ";
    return s.substr(0, n);
}

// Expected asset path: "assets/", then the first 16 hex digits of the SHA-256 of the absolute
// image URL, then the given extension. The same URL therefore always maps to the same file, which
// is why a second ingest writes its images under unchanged names.
std::string assetName(const std::string& absoluteURL, const std::string& ext) {
    return "assets/" + welmora::sha256Hex(absoluteURL).substr(0, 16) + "." + ext;
}

// Writes a shell script named pandoc into dir/bin and makes it executable (0755), so a test
// controls what the conversion step reads, prints and exits with.
std::string fakePandoc(const TempDir& dir, const std::string& script) {
    auto path = dir.write("bin/pandoc", "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
    return path.string();
}

// The page mixes every case the first test checks: a title spread over lines with inner runs of
// spaces, root-relative, fragment, relative and mailto links, an image inside a link, a lazy
// data-src image whose URL reappears in a data-srcset, a srcset-only image with no extension, a
// missing image, an unusual extension and data: images. The nav and footer sit outside the
// article, so "Home" and "foot" must not reach the note.
const std::string kArticlePage = R"html(<!doctype html>
<html><head><title>
  Notes:
  a   test </title></head>
<body><nav><a href="/home">Home</a></nav>
<article><h1>Heading</h1>
<p>)html" + fillerText(420) + R"html(</p>
<p>See <a href="/about">about</a>, <a href="#top">top</a>, <a href="other.html">other</a> and <a href="mailto:x@y.z">mail</a>.</p>
<p><a href="/big"><img src="img/a.png" alt="alt"></a></p>
<p><img data-src="/img/photo.JPG?x=1"> <img src="data:image/gif;base64,R0" data-srcset="/img/photo.JPG?x=1 1x, /img/b.png 2x">
<img srcset="/img/noext 1x"> <img src="/img/missing.png"> <img src="/img/odd.p-n_g"> <img src="data:image/gif;base64,R0"></p>
</article><footer>foot</footer></body></html>)html";

}  // namespace

class WebIngestServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server.server();
        // Routes are registered before server.start(). The image route matches any path containing
        // /img/, including /page/img/a.png, and logs each request path before answering.
        s.Get("/page/index.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kArticlePage, "text/html; charset=utf-8");
        });
        s.Get(R"(.*/img/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                imageRequests.push_back(req.path);
            }
            // Only this path answers 404, so the note must keep its original reference.
            if (req.path == "/img/missing.png") {
                res.status = 404;
                return;
            }
            res.set_content("bytes of " + req.path, "image/png");
        });
        s.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // Redirects to a file: URL, which the fetch must refuse.
        s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "file:///etc/passwd");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.status = 301;
            res.set_header("Location", "/page/index.html");
        });
        // Sets a cookie and redirects to itself until the cookie comes back.
        s.Get("/cookie-gate", [](const httplib::Request& req, httplib::Response& res) {
            // Only a client that keeps the cookie across the redirect ever receives the article;
            // any other client loops on the redirect.
            if (req.get_header_value("Cookie").find("consent=yes") != std::string::npos) {
                res.set_content(kArticlePage, "text/html; charset=utf-8");
                return;
            }
            res.status = 302;
            res.set_header("Set-Cookie", "consent=yes; Path=/; HttpOnly");
            res.set_header("Location", "/cookie-gate");
        });
        // Has no title element, which drives the fallback to the host name.
        s.Get("/untitled", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body><main><p>Just text.</p></main></body></html>", "text/html");
        });
        server.start();
    }

    LocalServer server;
    TempDir vault;
    // Guards imageRequests, which the handlers append to while the tests read it.
    std::mutex mutex;
    // Paths of every request that reached the image route, in arrival order.
    std::vector<std::string> imageRequests;
};

TEST_F(WebIngestServer, IngestsAPageWithItsImagesAndAbsoluteLinks) {
    const std::string page = server.url("/page/index.html");
    auto result = WebIngest::ingest(page, vault.path());
    // The title collapses and trims to "Notes: a test". As a slug, the colon and space become one
    // dash and the other spaces become dashes, giving notes-a-test.
    EXPECT_EQ(result.notePath, "sources/notes-a-test.md");

    // The photo keeps its own "JPG" case once the query is dropped. "img/a.png" resolves against
    // /page/index.html to /page/img/a.png. A name with no extension, or with an odd one such as
    // odd.p-n_g, gets "img".
    const std::string photo = assetName(server.url("/img/photo.JPG?x=1"), "JPG");
    const std::string linked = assetName(server.url("/page/img/a.png"), "png");
    const std::string noext = assetName(server.url("/img/noext"), "img");
    const std::string odd = assetName(server.url("/img/odd.p-n_g"), "img");
    // Four files: the photo, shared by data-src and srcset, the linked image, noext and odd. The
    // missing image fails and the data: images are skipped.
    EXPECT_EQ(result.imageCount, 4);

    std::string note = vault.read(result.notePath);
    // The title is quoted because of its colon, and the source is the page URL. The date comes
    // from isoDate, and the article's h1 is the first Markdown line after the blank line.
    std::string expectedHead = "---\ntitle: \"Notes: a test\"\nsource: " + page + "\ningested: " +
                               WebIngest::isoDate() + "\ntags: [source]\n---\n\n# Heading\n\n";
    EXPECT_EQ(note.substr(0, expectedHead.size()), expectedHead) << note;
    // Links are absolute; fragments and other schemes stay; the linked image's target too.
    EXPECT_NE(note.find("[about](" + server.url("/about") + ")"), std::string::npos) << note;
    EXPECT_NE(note.find("[other](" + server.url("/page/other.html") + ")"), std::string::npos);
    EXPECT_NE(note.find("[top](#top)"), std::string::npos);
    EXPECT_NE(note.find("[mail](mailto:x@y.z)"), std::string::npos);
    EXPECT_NE(note.find("[![alt](" + linked + ")](" + server.url("/big") + ")"), std::string::npos) << note;
    // The lazy image and the srcset placeholder share one file; the missing image and the
    // data: image stay as they were.
    EXPECT_NE(note.find("![](" + photo + ") ![](" + photo + ")"), std::string::npos) << note;
    EXPECT_NE(note.find("![](" + noext + ")"), std::string::npos);
    EXPECT_NE(note.find("![](" + odd + ")"), std::string::npos);
    EXPECT_NE(note.find("![](/img/missing.png)"), std::string::npos);
    EXPECT_NE(note.find("![](data:image/gif;base64,R0)"), std::string::npos);
    EXPECT_EQ(note.find("Home"), std::string::npos);
    EXPECT_EQ(note.find("foot"), std::string::npos);
    EXPECT_NE(note.back(), '\0');

    EXPECT_EQ(vault.read("sources/" + photo), "bytes of /img/photo.JPG");
    EXPECT_EQ(vault.read("sources/" + linked), "bytes of /page/img/a.png");
    // req.path excludes the query string, so every reference to the photo counts here. A count of
    // one shows that the lazy reference and the srcset reference triggered a single download.
    std::size_t photoRequests = 0;
    for (const auto& r : imageRequests) photoRequests += r == "/img/photo.JPG";
    EXPECT_EQ(photoRequests, 1u);

    // The frontmatter reads back as the title written.
    auto parsed = welmora::Frontmatter::parse(note);
    ASSERT_TRUE(parsed.frontmatter.has_value());
    EXPECT_EQ(parsed.frontmatter->title(), "Notes: a test");
    EXPECT_EQ(parsed.frontmatter->tags(), std::vector<std::string>{"source"});

    // A second ingest replaces the note and writes the images again under the same names.
    vault.write(result.notePath, "old");
    auto again = WebIngest::ingest(page, vault.path());
    EXPECT_EQ(again.notePath, result.notePath);
    EXPECT_EQ(vault.read(result.notePath), note);
}

TEST_F(WebIngestServer, FollowsRedirectsAndFallsBackToTheHostAsTitle) {
    auto moved = WebIngest::ingest(server.url("/moved"), vault.path());
    // /moved redirects to the article page, so the note gets that article's slug.
    EXPECT_EQ(moved.notePath, "sources/notes-a-test.md");
    // A cookie set on the way is sent with the redirects of the same fetch.
    EXPECT_EQ(WebIngest::defaultFetch()(server.url("/cookie-gate")), kArticlePage);
    TempDir other;
    auto untitled = WebIngest::ingest(server.url("/untitled"), other.path());
    EXPECT_EQ(untitled.notePath, "sources/127-0-0-1.md");
    EXPECT_EQ(untitled.imageCount, 0);
    // A page with no images creates no assets folder.
    EXPECT_FALSE(fs::exists(other / "sources/assets"));
}

TEST_F(WebIngestServer, FetchFailuresLeaveTheVaultUntouched) {
    struct Case {
        std::string url;
        std::string message;
    };
    // The server's 404 shows up in the message. The redirect to file:, a file: URL and an ftp: URL
    // all fail without an HTTP status and report -1.
    const std::vector<Case> cases = {
        {server.url("/gone"), "fetch failed (HTTP 404)"},
        {server.url("/to-file"), "fetch failed (HTTP -1)"},
        {"file:///etc/passwd", "fetch failed (HTTP -1)"},
        {"ftp://127.0.0.1/x", "fetch failed (HTTP -1)"},
    };
    for (const auto& c : cases) {
        try {
            WebIngest::ingest(c.url, vault.path());
            ADD_FAILURE() << c.url;
        } catch (const WebIngest::WebIngestError& e) {
            EXPECT_EQ(e.what(), c.message) << c.url;
            EXPECT_EQ(e.kind(), WebIngest::WebIngestError::Kind::fetchFailed);
        }
    }
    // Checked after all four cases: no failure left anything in the vault.
    EXPECT_TRUE(fs::is_empty(vault.path()));
}

TEST_F(WebIngestServer, PandocFailureReportsItsErrorTextAndWritesNothing) {
    TempDir tools;
    WebIngest::Services services;
    // The script drains stdin, writes "oops" to stderr and exits 1. The error message carries that
    // stderr text after a fixed prefix.
    services.pandoc = fakePandoc(tools, "cat >/dev/null\nprintf oops >&2\nexit 1\n");
    try {
        WebIngest::ingest(server.url("/page/index.html"), vault.path(), {}, services);
        FAIL() << "no error";
    } catch (const WebIngest::WebIngestError& e) {
        EXPECT_STREQ(e.what(), "pandoc conversion failed: oops");
        EXPECT_EQ(e.kind(), WebIngest::WebIngestError::Kind::convertFailed);
    }
    EXPECT_TRUE(fs::is_empty(vault.path()));
    // No image is requested when the conversion fails.
    EXPECT_TRUE(imageRequests.empty());
    EXPECT_STREQ(WebIngest::WebIngestError::pandocNotFound().what(),
                 "pandoc not found \xE2\x80\x94 install your distribution's pandoc package (e.g. `sudo apt install pandoc`) "
                 "to ingest web sources.");
}

TEST(WebIngest, PandocIsLookedForInTheDistributionsFoldersThenInPath) {
    // /usr/bin comes before /usr/local/bin, so pandocPath picks /usr/bin/pandoc whenever it
    // exists.
    EXPECT_EQ(std::vector<std::string_view>(WebIngest::pandocFolders.begin(), WebIngest::pandocFolders.end()),
              (std::vector<std::string_view>{"/usr/bin", "/usr/local/bin"}));
    if (fs::exists("/usr/bin/pandoc")) {
        EXPECT_EQ(WebIngest::pandocPath(), "/usr/bin/pandoc");
    }
}

TEST_F(WebIngestServer, FakePandocReceivesTheMainContentWithLazyImagesResolved) {
    TempDir tools;
    WebIngest::Services services;
    // The script exits 9 unless its arguments are exactly the sandboxed html-to-gfm command line.
    // Otherwise it copies stdin to input.html and prints "converted".
    services.pandoc = fakePandoc(tools, "test \"$*\" = \"--sandbox -f html -t gfm-raw_html --wrap=none\" || exit 9\n"
                                        "cat > " + (tools / "input.html").string() + "\nprintf 'converted'\n");
    auto result = WebIngest::ingest(server.url("/page/index.html"), vault.path(), {}, services);
    std::string input = tools.read("input.html");
    // The input starts at the article tag, so only the extracted content is sent. The lazy image
    // gained a src equal to its data-src.
    EXPECT_EQ(input.rfind("<article>", 0), 0u);
    EXPECT_NE(input.find(R"(<img src="/img/photo.JPG?x=1" data-src="/img/photo.JPG?x=1">)"), std::string::npos);
    EXPECT_EQ(input.find("<nav>"), std::string::npos);
    std::string note = vault.read(result.notePath);
    // The note ends with the closing frontmatter line, a blank line and pandoc's stdout verbatim:
    // "---\n\nconverted" is 3 + 2 + 9 = 14 characters.
    EXPECT_EQ(note.substr(note.size() - 14), "---\n\nconverted");
}

// pandoc reads the page in its sandbox: an <iframe> does not make it fetch an address (here a
// private one the page's images are kept from) or read a file of this machine into the note.
TEST_F(WebIngestServer, PandocFetchesNothingThePageNames) {
    // Needs a real pandoc, so the test is skipped when none is found.
    if (!WebIngest::pandocAvailable()) GTEST_SKIP() << "pandoc is not installed";
    TempDir local;
    const fs::path secret = local.write("secret.html", "<p>LOCAL SECRET</p>");
    // Three frames: one to the local image route, which would be logged if fetched, then a file:
    // URL and a bare path, both naming a file that holds a marker string.
    const std::string html = "<p>Before the frames.</p><iframe src=\"" + server.url("/img/framed.html") + "\"></iframe>"
                             "<iframe src=\"file://" + secret.string() + "\"></iframe><iframe src=\"" + secret.string() +
                             "\"></iframe><p>After them.</p>";
    const std::string markdown = WebIngest::htmlToMarkdown(html);
    EXPECT_NE(markdown.find("Before the frames."), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("After them."), std::string::npos) << markdown;
    EXPECT_EQ(markdown.find("bytes of"), std::string::npos) << markdown;
    EXPECT_EQ(markdown.find("LOCAL SECRET"), std::string::npos) << markdown;
    // The lock is taken because the server's handlers write imageRequests.
    std::lock_guard lock(mutex);
    EXPECT_EQ(imageRequests, std::vector<std::string>{});
}

TEST_F(WebIngestServer, ImagesFromPrivateAddressesAreRefusedForAPublicPage) {
    // The page claims a public address; its image sits on 127.0.0.1 and must not be fetched.
    const std::string image = server.url("/img/private.png");
    // The callback ignores its URL and returns fixed HTML, so the page can claim any public
    // address without a network request.
    WebIngest::Fetch fetch = [&](const std::string&) {
        return "<html><head><title>Public</title></head><body><main><p>x</p><img src=\"" + image +
               "\"></main></body></html>";
    };
    auto result = WebIngest::ingest("http://93.184.215.14/page", vault.path(), fetch);
    // The loopback image is neither counted nor requested, and its reference stays unchanged in
    // the note.
    EXPECT_EQ(result.imageCount, 0);
    EXPECT_TRUE(imageRequests.empty());
    EXPECT_NE(vault.read(result.notePath).find("![](" + image + ")"), std::string::npos);
}

TEST_F(WebIngestServer, BehindAProxyImagesOfAPublicPageComeThroughItFromPublicHostsOnly) {
    welmora::testing::FakeProxy proxy;
    welmora::testing::ScopedEnvironment environment(welmora::testing::proxyVariables(proxy.url()));
    // The page claims a public address; one image is on a public (documentation) address, which
    // only the proxy answers, one on 127.0.0.1 and one on a private network address.
    const std::string publicImage = "http://203.0.113.20/pic.png";
    const std::string loopbackImage = server.url("/img/private.png");
    const std::string privateImage = "http://10.1.2.3/img/private.png";
    // Three images: one on a documentation-range public address, one on loopback and one on a 10.x
    // private address.
    WebIngest::Fetch fetch = [&](const std::string&) {
        return "<html><head><title>Public</title></head><body><main><p>x</p><img src=\"" + publicImage + "\"><img src=\"" +
               loopbackImage + "\"><img src=\"" + privateImage + "\"></main></body></html>";
    };
    auto result = WebIngest::ingest("http://93.184.215.14/page", vault.path(), fetch);
    // Only the public image is saved, holding the body the proxy returned for it.
    EXPECT_EQ(result.imageCount, 1);
    const std::string saved = assetName(publicImage, "png");
    EXPECT_EQ(vault.read("sources/" + saved), "via proxy " + publicImage);
    std::string note = vault.read(result.notePath);
    EXPECT_NE(note.find("![](" + saved + ")"), std::string::npos) << note;
    EXPECT_NE(note.find("![](" + loopbackImage + ")"), std::string::npos) << note;
    EXPECT_NE(note.find("![](" + privateImage + ")"), std::string::npos) << note;
    // The proxy saw only the public target, so the loopback and private images were refused before
    // any request went out.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{publicImage});
    EXPECT_TRUE(imageRequests.empty());
}

TEST_F(WebIngestServer, BehindAProxyAnImageRedirectedToAPrivateHostIsRefused) {
    // The image's own host is public; its redirect to this machine is judged on the way and
    // refused, so the image is not fetched from there.
    const std::string redirected = "http://203.0.113.21/pic.png";
    // The proxy answers the public image URL with a redirect to the local server's private image.
    welmora::testing::FakeProxy proxy(std::map<std::string, std::string>{{redirected, server.url("/img/private.png")}});
    welmora::testing::ScopedEnvironment environment(welmora::testing::proxyVariables(proxy.url()));
    WebIngest::Fetch fetch = [&](const std::string&) {
        return "<html><head><title>Public</title></head><body><main><p>x</p><img src=\"" + redirected + "\"></main></body></html>";
    };
    auto result = WebIngest::ingest("http://93.184.215.14/page", vault.path(), fetch);
    EXPECT_EQ(result.imageCount, 0);
    // The proxy received the request, yet nothing was saved and the local server got no request,
    // so the redirect was refused.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{redirected});
    EXPECT_TRUE(imageRequests.empty());
}

TEST(WebIngest, RequestsAreCappedAndImagesLimitedPerPage) {
    TempDir vault;
    std::vector<http::Request> requests;
    std::string body = "<html><head><title>Many</title></head><body><main>";
    // Five images more than the per-page limit, each at a distinct URL.
    for (int i = 0; i < WebIngest::kMaxImagesPerPage + 5; ++i) body += "<img src=\"/i/" + std::to_string(i) + ".png\">";
    body += "</main></body></html>";
    WebIngest::Services services;
    // Records every request and serves "png" for image URLs and the page otherwise.
    services.transport = [&](const http::Request& r) {
        requests.push_back(r);
        http::Response response;
        response.status = 200;
        response.body = r.url.find("/i/") != std::string::npos ? "png" : body;
        return response;
    };
    auto result = WebIngest::ingest("http://127.0.0.1:1/many", vault.path(), {}, services);
    EXPECT_EQ(result.imageCount, WebIngest::kMaxImagesPerPage);
    // One page request plus exactly kMaxImagesPerPage image requests; the five extra images are
    // never requested.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(WebIngest::kMaxImagesPerPage) + 1);
    EXPECT_EQ(requests[0].maxResponseBytes, WebIngest::kMaxPageBytes);
    // Redirects are followed by the transport, with the cookies they set.
    EXPECT_EQ(requests[0].maxRedirects, 10);
    EXPECT_TRUE(requests[0].cookies);
    EXPECT_TRUE(requests[1].cookies);
    EXPECT_EQ(requests[1].maxResponseBytes, WebIngest::kMaxImageBytes);
    // The page came from a loopback host, so its images may too.
    EXPECT_FALSE(requests[1].publicAddressesOnly);
}

TEST(WebIngest, NothingIsWrittenThroughLinksLeadingOutsideTheVault) {
    TempDir outside;
    WebIngest::Services services;
    // Serves a page with a single image, /a.png, so that each case reaches both the note write and
    // the asset write.
    services.transport = [](const http::Request& r) {
        http::Response response;
        response.status = 200;
        response.body = r.url.find(".png") != std::string::npos
                            ? "png"
                            : "<html><head><title>T</title></head><body><main><img src=\"/a.png\"></main></body></html>";
        return response;
    };
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
    };
    // Each case puts a symlink or a plain file where the ingest would create a folder or the note.
    const std::vector<Case> cases = {
        {"sources is a link", [&](const TempDir& v) { fs::create_directory_symlink(outside.path(), v / "sources"); }},
        {"assets is a link",
         [&](const TempDir& v) {
             fs::create_directories(v / "sources");
             fs::create_directory_symlink(outside.path(), v / "sources/assets");
         }},
        {"the note is a link",
         [&](const TempDir& v) {
             fs::create_directories(v / "sources");
             fs::create_symlink(outside / "t.md", v / "sources/t.md");
         }},
        // Not a way out, but no folder either: refused as well, and the file stays.
        {"sources is a file", [](const TempDir& v) { std::ofstream(v / "sources") << "kept"; }},
    };
    for (const auto& c : cases) {
        TempDir vault;
        c.prepare(vault);
        // Every case raises IOError, and the folder outside the vault stays empty.
        EXPECT_THROW(WebIngest::ingest("http://127.0.0.1:1/p", vault.path(), {}, services), welmora::IOError) << c.name;
        EXPECT_TRUE(fs::is_empty(outside.path())) << c.name;
    }
}

TEST(WebIngest, TitleLinesAreOneLineOfValidYamlThatReadsBackAsTheTitle) {
    struct Case {
        std::string title;
        std::string written;
        std::string readBack = "";  // the title itself when empty
    };
    // Values are quoted for a leading special character, a colon, a quote, a hash, brackets, a
    // backslash, a control byte, or any plain form that would parse as another type. Runs of
    // whitespace, including newlines and tabs, collapse to one space. UTF-8 text passes unquoted.
    const std::vector<Case> cases = {
        {"Plain words", "Plain words"},
        {"A: B", "\"A: B\""},
        {"Say \"hi\"", "\"Say \\\"hi\\\"\""},
        {"It's #1 [x] {y}", "\"It's #1 [x] {y}\""},
        {"Line\none\t\ttwo", "Line one two", "Line one two"},
        {"Back\\slash: here", "\"Back\\\\slash: here\""},
        {"Bell\x07", "\"Bell\\x07\""},
        {"*starred", "\"*starred\""},
        {"- dash", "\"- dash\""},
        {"Caf\xC3\xA9 \xE2\x80\x94 ok", "Caf\xC3\xA9 \xE2\x80\x94 ok"},
        // Plain, these would read back as a number, a Boolean, null or a date.
        {"2024", "\"2024\""},
        {"Yes", "\"Yes\""},
        {"Null", "\"Null\""},
        {"~", "\"~\""},
        {"2024-01-05", "\"2024-01-05\""},
        {"3.14", "\"3.14\""},
        {"0x1F", "\"0x1F\""},
        {"1_000", "\"1_000\""},
        {".inf", "\".inf\""},
        {"2024 in review", "2024 in review"},
        {"Yes, minister", "Yes, minister"},
    };
    for (const auto& c : cases) {
        std::string value = WebIngest::yamlTitle(c.title);
        EXPECT_EQ(value, c.written) << c.title;
        // Each written value is parsed back inside a minimal frontmatter block.
        auto parsed = welmora::Frontmatter::parse("---\ntitle: " + value + "\n---\nbody");
        ASSERT_TRUE(parsed.frontmatter.has_value()) << c.title;
        EXPECT_EQ(parsed.frontmatter->title(), c.readBack.empty() ? c.title : c.readBack) << c.title;
    }
}

TEST(WebIngest, ExtractTitle) {
    // The tag name matches regardless of case and may carry attributes. The text is trimmed, but
    // entities such as &amp; stay as written.
    EXPECT_EQ(WebIngest::extractTitle("<TITLE lang=en>\n  Hello &amp; bye \n</Title>"), "Hello &amp; bye");
    // A title of only whitespace, an unclosed title or no title at all gives no value.
    EXPECT_FALSE(WebIngest::extractTitle("<title>  </title>").has_value());
    EXPECT_FALSE(WebIngest::extractTitle("<title>open").has_value());
    EXPECT_FALSE(WebIngest::extractTitle("<p>none</p>").has_value());
    // The opening tag ends at the next "<" too.
    EXPECT_EQ(WebIngest::extractTitle("<title a<title>T</title>"), "T");
}

TEST(WebIngest, AbsolutizeAndLocalizeImages) {
    const std::string base = "https://example.com/docs/page.html";
    std::string md = "[a](/about) [b](#top) [c](mailto:x@y) [d](sub/x.md) ![i](img.png) [![j](k.png)](big.png)";
    // The first pattern captures the target of an image inside a link. The second, which refuses a
    // preceding "!", captures plain link targets. Each capture is resolved against base, while
    // fragments, other schemes and the unmatched image sources stay as they are.
    md = WebIngest::absolutize(md, R"re(\[!\[[^\]]*\]\([^)]*\)\]\(([^)\s]+))re", base);
    md = WebIngest::absolutize(md, R"re((?<!\!)\[[^\[\]]*\]\(([^)\s]+))re", base);
    EXPECT_EQ(md,
              "[a](https://example.com/about) [b](#top) [c](mailto:x@y) [d](https://example.com/docs/sub/x.md) "
              "![i](img.png) [![j](k.png)](https://example.com/docs/big.png)");
    // An invalid pattern returns the input unchanged instead of throwing.
    EXPECT_EQ(WebIngest::absolutize("[a](/x)", "(unclosed", base), "[a](/x)");

    std::vector<std::string> downloads;
    // Records each URL it is asked for. It returns no value for a URL containing "fail", and
    // "data:" plus the URL as file contents otherwise.
    auto download = [&](const std::string& u) -> std::optional<std::string> {
        downloads.push_back(u);
        if (u.find("fail") != std::string::npos) return std::nullopt;
        return "data:" + u;
    };
    auto localized = WebIngest::localizeImages(
        "![a](p.JPG?v=2) <img alt=\"x\" src=\"p.JPG?v=2\"> ![b](fail.png) ![c](data:image/png;base64,AA) "
        "![d](ftp://h/x.png) ![e](https://cdn.example.net/photo) ![f](/g.extensionist)",
        base, "assets", download);
    // The extension is kept when it is plain (JPG) and becomes "img" when it is missing or
    // unusual, as with "extensionist".
    const std::string p = "assets/" + welmora::sha256Hex("https://example.com/docs/p.JPG?v=2").substr(0, 16) + ".JPG";
    const std::string e = "assets/" + welmora::sha256Hex("https://cdn.example.net/photo").substr(0, 16) + ".img";
    const std::string f = "assets/" + welmora::sha256Hex("https://example.com/g.extensionist").substr(0, 16) + ".img";
    EXPECT_EQ(localized.markdown, "![a](" + p + ") <img alt=\"x\" src=\"" + p +
                                      "\"> ![b](fail.png) ![c](data:image/png;base64,AA) ![d](ftp://h/x.png) ![e](" +
                                      e + ") ![f](" + f + ")");
    // Three files: p, saved once for its two references, plus e and f. The failed download, the
    // data: image and the ftp: image produce none.
    ASSERT_EQ(localized.files.size(), 3u);
    EXPECT_EQ(localized.files[0].path, f);  // last reference first
    EXPECT_EQ(localized.files[1].path, e);
    EXPECT_EQ(localized.files[2].data, "data:https://example.com/docs/p.JPG?v=2");
    // Four downloads: p once, then fail, e and f. The data: and ftp: sources are never requested.
    EXPECT_EQ(downloads.size(), 4u);
}
