// Runs the real `welmora ingest` against pages served on 127.0.0.1.
#include "kit/support/process.hpp"
#include "support/loaded_libraries.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using welmora::testing::LocalServer;
using welmora::process::Result;
using welmora::testing::TempDir;

namespace {

// Same call as Welmora::run in the dispatch tests: the temporary directory goes in both path
// positions with no extra environment.
Result runWelmora(const std::vector<std::string>& args, const TempDir& dir) {
    return welmora::testing::runWelmora(args, dir.path(), {}, dir.path());
}

// Each test gets its own local server and temporary directory; SetUp registers a page with a title
// and one image, plus that image, then starts the server.
class IngestCommand : public ::testing::Test {
protected:
    void SetUp() override {
        server.server().Get("/post", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><head><title>Field Notes</title></head><body><main><p>Hello there.</p>"
                            "<img src=\"/pic.png\"></main></body></html>",
                            "text/html");
        });
        server.server().Get("/pic.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("PNG", "image/png");
        });
        server.start();
    }
    LocalServer server;
    TempDir dir;
};

}  // namespace

TEST_F(IngestCommand, PrintsTheNotePathAndImageCount) {
    const std::string url = server.url("/post");
    Result run = runWelmora({"ingest", url, "--vault", "vault"}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    // The note name "field-notes" comes from the page title "Field Notes", and the count is 1 for
    // the single img element.
    EXPECT_EQ(run.output, "Ingested " + url + " \xE2\x86\x92 sources/field-notes.md (1 images)\n");
    EXPECT_EQ(run.errorOutput, "");
    EXPECT_TRUE(std::filesystem::exists(dir / "vault/sources/field-notes.md"));

    // Without --vault the working directory is the vault.
    Result here = runWelmora({"ingest", url}, dir);
    EXPECT_EQ(here.exitCode, 0) << here.errorOutput;
    EXPECT_TRUE(std::filesystem::exists(dir / "sources/field-notes.md"));
}

TEST_F(IngestCommand, FailuresAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string usage = "usage: welmora ingest <url> [--vault dir]\n";
    // Status 2 covers usage errors: no URL, a URL without a scheme, an option placed before the
    // URL, and a URL containing a space.
    const std::vector<Case> cases = {
        {{"ingest"}, 2, usage},
        {{"ingest", "example.org/page"}, 2, usage},
        {{"ingest", "--vault", "v", server.url("/post")}, 2, usage},
        {{"ingest", "http://a b"}, 2, usage},
        {{"ingest", server.url("/missing"), "--vault", "v"}, 1, "ingest failed: fetch failed (HTTP 404)\n"},
        {{"ingest", "file:///etc/hostname", "--vault", "v"}, 1, "ingest failed: fetch failed (HTTP -1)\n"},
    };
    for (const auto& c : cases) {
        Result run = runWelmora(c.args, dir);
        EXPECT_EQ(run.exitCode, c.status) << c.args.back();
        EXPECT_EQ(run.errorOutput, c.err) << c.args.back();
        EXPECT_EQ(run.output, "") << c.args.back();
    }
    // No failing case may create the note folder in the "v" vault.
    EXPECT_FALSE(std::filesystem::exists(dir / "v/sources"));
}

// Without a loadable libcurl the fetch fails with a message naming the library; nothing is written.
TEST_F(IngestCommand, AMissingNetworkLibraryIsAClearError) {
    // Builds an environment entry under dir/lib that makes libcurl.so.4 fail to load, and passes
    // it as the only extra entry.
    const std::string environment = welmora::testing::unloadableLibraryEnvironment(dir / "lib", "libcurl.so.4");
    Result run = welmora::testing::runWelmora({"ingest", server.url("/post"), "--vault", "vault"}, dir.path(),
                                              {environment}, dir.path());
    EXPECT_EQ(run.exitCode, 1) << run.errorOutput;
    // Only the prefix is checked, because the text after the colon is the loader's own reason.
    EXPECT_TRUE(run.errorOutput.starts_with("ingest failed: The network library libcurl.so.4 could not be loaded: "))
        << run.errorOutput;
    EXPECT_EQ(run.output, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "vault/sources"));
}
