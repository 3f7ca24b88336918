// "welmora slides" run as a program: the deck's title and where it is written, and each way the
// command fails.
#include "kit/support/base64.hpp"
#include "cli/slides_command.hpp"
#include "kit/support/process.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace {

TEST(SlidesCommand, WritesTheDeckBesideTheNoteOrWhereAsked) {
    TempDir dir;
    dir.write("talk.md", "---\ntitle: Intro & more\n---\nHello\n\n---\n\nBye\n");
    dir.write("notes/plan.v2.md", "## One\n\n## Two\n");
    dir.write("bare", "Just one slide");
    fs::create_directories(dir / "decks");
    const struct {
        std::vector<std::string> args;
        std::string printed;  // the output path as printed
        std::string title;    // escaped
        int slides;
    } cases[] = {
        {{"talk.md"}, "talk.slides.html", "Intro &amp; more", 2},
        {{"notes/plan.v2.md"}, "notes/plan.v2.slides.html", "plan.v2", 2},
        {{(dir / "bare").string()}, (dir / "bare.slides.html").string(), "bare", 1},
        {{"talk.md", "--out", "decks/t.html"}, "decks/t.html", "Intro &amp; more", 2},
        {{"--out", "decks/p.html", "notes/plan.v2.md"}, "", "", 0},  // "decks/p.html" is taken as the note
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args = {"slides"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        welmora::process::Result run = welmora::testing::runWelmora(args, dir / "home", {}, dir.path());
        if (c.printed.empty()) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.errorOutput, "slides: cannot read decks/p.html\n");
            continue;
        }
        EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
        EXPECT_EQ(run.output, "Slides \u2192 " + c.printed + "\n");
        EXPECT_EQ(run.errorOutput, "");
        const fs::path written = fs::path(c.printed).is_absolute() ? fs::path(c.printed) : dir / c.printed;
        const std::string deck = dir.read(fs::relative(written, dir.path()).string());
        EXPECT_NE(deck.find("<title>" + c.title + " \u2014 slides</title>"), std::string::npos);
        EXPECT_NE(deck.find("<span id=\"slide-n\">1</span> / " + std::to_string(c.slides) + "</div>"), std::string::npos);
        // The reader style sheet from the resource folder is inlined.
        EXPECT_NE(deck.find("<style>/* Welmora reader style sheet"), std::string::npos);
    }
}

TEST(SlidesCommand, FailuresAreReported) {
    TempDir dir;
    dir.write("talk.md", "Hello");
    dir.write("latin1.md", "caf\xe9");
    fs::create_directories(dir / "folder.md");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string error;  // standard error, or its beginning when it ends with "..."
    } cases[] = {
        {{}, 2, "usage: welmora slides <note.md> [--out deck.html]\n"},
        {{"--out"}, 2, "usage: welmora slides <note.md> [--out deck.html]\n"},
        {{"talk.md", "--force"}, 2, "usage: welmora slides <note.md> [--out deck.html]\n"},
        {{"missing.md"}, 1, "slides: cannot read missing.md\n"},
        {{"latin1.md"}, 1, "slides: cannot read latin1.md\n"},
        {{"folder.md"}, 1, "slides: cannot read folder.md\n"},
        {{"talk.md", "--out", "no-such-folder/deck.html"}, 1, "slides failed: ..."},
        {{"talk.md", "--out", "folder.md"}, 1, "slides failed: ..."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"slides"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        welmora::process::Result run = welmora::testing::runWelmora(args, dir / "home", {}, dir.path());
        const std::string name = c.args.empty() ? "(nothing)" : c.args.front() + " " + c.args.back();
        EXPECT_EQ(run.exitCode, c.status) << name;
        EXPECT_EQ(run.output, "") << name;
        if (c.error.ends_with("...")) {
            EXPECT_TRUE(run.errorOutput.starts_with(c.error.substr(0, c.error.size() - 3))) << name << ": " << run.errorOutput;
            EXPECT_TRUE(run.errorOutput.ends_with("\n")) << name;
        } else {
            EXPECT_EQ(run.errorOutput, c.error) << name;
        }
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder.md"));
    EXPECT_FALSE(fs::exists(dir / "talk.slides.html"));
}

// A deck opens from anywhere with its pictures: an embed whose picture lies in an attachments
// folder, a Markdown image beside the note, both in the deck itself as data: addresses, also
// with --out elsewhere; a picture over the cap is linked where it is, and the command says so.
TEST(SlidesCommand, TheDeckHoldsItsPictures) {
    TempDir dir;
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    dir.write("vault/talks/talk.md", "# Talk\n\n![[diagram.png]]\n\n---\n\n![John](John's%20photo.png)\n\n---\n\n![[huge.png]]\n");
    dir.write("vault/attachments/diagram.png", png);
    dir.write("vault/talks/John's photo.png", "john");
    dir.write("vault/attachments/huge.png", "");
    fs::resize_file(dir / "vault/attachments/huge.png", 11u << 20);
    fs::create_directories(dir / "elsewhere");
    const welmora::process::Result run = welmora::testing::runWelmora(
        {"slides", "talks/talk.md", "--out", (dir / "elsewhere/deck.html").string()}, dir / "home", {}, dir / "vault");
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
    const fs::path huge = fs::canonical(dir / "vault/attachments/huge.png");
    EXPECT_EQ(run.errorOutput, "slides: " + huge.string() + " (11.0 MB) is larger than the 10.0 MB a deck holds: the deck links it where it is\n");
    const std::string deck = dir.read("elsewhere/deck.html");
    EXPECT_NE(deck.find("src=\"data:image/png;base64," + welmora::base64Encode(png) + "\""), std::string::npos);
    EXPECT_NE(deck.find("src=\"data:image/png;base64," + welmora::base64Encode("john") + "\""), std::string::npos);
    EXPECT_NE(deck.find("src=\"file://" + huge.string() + "\""), std::string::npos);
    EXPECT_EQ(deck.find("src=\"diagram.png\""), std::string::npos);

    // Beside the note, made from its own folder, the same pictures.
    const welmora::process::Result beside = welmora::testing::runWelmora({"slides", "talk.md"}, dir / "home", {}, dir / "vault/talks");
    ASSERT_EQ(beside.exitCode, 0) << beside.errorOutput;
    const std::string besideDeck = dir.read("vault/talks/talk.slides.html");
    EXPECT_NE(besideDeck.find("src=\"data:image/png;base64," + welmora::base64Encode("john") + "\""), std::string::npos);
}

// Made from a folder above the note, whose vault that folder then is, a deck carries only the
// pictures and media the vault holds: a key in a hidden folder beside the note's folder, a
// repository's configuration, a picture in a hidden folder, a key without an extension stay as
// written and out of the deck, and the command says which and why.
TEST(SlidesCommand, ADeckMadeFromAParentFolderCarriesOnlyItsPictures) {
    TempDir dir;
    dir.write("work/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----");
    dir.write("work/.git/config", "[remote] url = https://x-access-token:ghp_secret@example.com");
    dir.write("work/.secret/photo.png", "hidden photo");
    dir.write("work/keys/id_ed25519", "ANOTHER PRIVATE KEY");
    dir.write("work/notes/pic.png", "pic");
    dir.write("work/notes/deck.md", "# Deck\n\n![a](../.ssh/id_rsa) ![b](../.git/config)\n\n---\n\n![c](../.secret/photo.png) "
                                    "![d](../keys/id_ed25519) ![e](pic.png) ![f](../.ssh/id_rsa)\n");
    const welmora::process::Result run =
        welmora::testing::runWelmora({"slides", "notes/deck.md"}, dir / "home", {}, dir / "work");
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(run.output, "Slides \u2192 notes/deck.slides.html\n");
    EXPECT_EQ(run.errorOutput,
              "slides: left out \"../.ssh/id_rsa\": hidden files and folders are not part of the vault\n"
              "slides: left out \"../.git/config\": hidden files and folders are not part of the vault\n"
              "slides: left out \"../.secret/photo.png\": hidden files and folders are not part of the vault\n"
              "slides: left out \"../keys/id_ed25519\": it is not a picture, video or sound file\n");
    const std::string deck = dir.read("work/notes/deck.slides.html");
    for (const char* secret : {"-----BEGIN OPENSSH PRIVATE KEY-----", "[remote] url = https://x-access-token:ghp_secret@example.com",
                               "hidden photo", "ANOTHER PRIVATE KEY"}) {
        EXPECT_EQ(deck.find(welmora::base64Encode(secret)), std::string::npos) << secret;
    }
    EXPECT_EQ(deck.find("application/octet-stream"), std::string::npos);
    for (const char* kept : {"../.ssh/id_rsa", "../.git/config", "../.secret/photo.png", "../keys/id_ed25519"}) {
        EXPECT_NE(deck.find("src=\"" + std::string(kept) + "\""), std::string::npos) << kept;
    }
    EXPECT_NE(deck.find("src=\"data:image/png;base64," + welmora::base64Encode("pic") + "\""), std::string::npos);
}

// In this process, with no descriptor left: the note cannot be read now, which the command says,
// where it said only that the note cannot be read (as for a note that is not text).
TEST(SlidesCommand, ANoteThatCannotBeReadForNowSaysSo) {
    TempDir dir;
    dir.write("talk.md", "Hello");
    const welmora::WelmoraCLI::SlidesOptions options{(dir / "talk.md").string(), (dir / "talk.slides.html").string()};
    int status = 0;
    ::testing::internal::CaptureStderr();
    welmora::testing::withoutDescriptors([&] { status = welmora::WelmoraCLI::runSlides(options); });
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said, "slides: cannot read " + options.note + " now: Too many open files; try again shortly\n");
    EXPECT_FALSE(fs::exists(options.output));
}

}  // namespace
