// Runs the real `welmora ingest` against pages served on 127.0.0.1.
#include "kit/support/process.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using welmora::testing::LocalServer;
using welmora::testing::TempDir;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome runWelmora(const std::vector<std::string>& args, const TempDir& dir) {
    auto result = welmora::testing::runWelmora(args, dir.path(), {}, dir.path());
    return {result.exitCode, result.output, result.errorOutput};
}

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
    Outcome run = runWelmora({"ingest", url, "--vault", "vault"}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Ingested " + url + " \xE2\x86\x92 sources/field-notes.md (1 images)\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(std::filesystem::exists(dir / "vault/sources/field-notes.md"));

    // Without --vault the working directory is the vault.
    Outcome here = runWelmora({"ingest", url}, dir);
    EXPECT_EQ(here.status, 0) << here.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "sources/field-notes.md"));
}

TEST_F(IngestCommand, FailuresAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string usage = "usage: welmora ingest <url> [--vault dir]\n";
    const std::vector<Case> cases = {
        {{"ingest"}, 2, usage},
        {{"ingest", "example.org/page"}, 2, usage},
        {{"ingest", "--vault", "v", server.url("/post")}, 2, usage},
        {{"ingest", "http://a b"}, 2, usage},
        {{"ingest", server.url("/missing"), "--vault", "v"}, 1, "ingest failed: fetch failed (HTTP 404)\n"},
        {{"ingest", "file:///etc/hostname", "--vault", "v"}, 1, "ingest failed: fetch failed (HTTP -1)\n"},
    };
    for (const auto& c : cases) {
        Outcome run = runWelmora(c.args, dir);
        EXPECT_EQ(run.status, c.status) << c.args.back();
        EXPECT_EQ(run.err, c.err) << c.args.back();
        EXPECT_EQ(run.out, "") << c.args.back();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "v/sources"));
}
