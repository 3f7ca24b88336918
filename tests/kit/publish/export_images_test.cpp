// The pictures an exported page carries inside it: which addresses become data: addresses, which
// stay as written, and a picture that is there but cannot be read failing the export.
#include "kit/publish/export_images.hpp"

#include "kit/markdown/markdown_renderer.hpp"
#include "kit/support/base64.hpp"
#include "kit/support/error.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora::DocumentExport {
namespace {

// A vault with the note folder "notes", its pictures and what only looks like one, and a picture
// outside the vault that a link inside leads to.
struct PictureVault {
    PictureVault() {
        temp.write("vault/notes/Plan.md", "# Plan\n");
        temp.write("vault/notes/dot.png", "PNG dot");
        temp.write("vault/notes/my pic.svg", "<svg/>");
        temp.write("vault/notes/a&b.gif", "GIF a&b");
        temp.write("vault/notes/UPPER.JPG", "JPEG upper");
        temp.write("vault/shared/logo.webp", "WEBP logo");
        temp.write("vault/notes/readme.txt", "not a picture");
        fs::create_directories(temp / "vault/notes/folder.png");
        ::mkfifo((temp / "vault/notes/pipe.png").c_str(), 0600);
        temp.write("outside/secret.png", "PNG secret");
        fs::create_symlink(temp / "outside/secret.png", temp / "vault/notes/link.png");
        temp.write("vault/.private/face.png", "PNG hidden");
        temp.write("vault/notes/.draft.png", "PNG draft");
        fs::create_symlink("../.private/face.png", temp / "vault/notes/face.png");
    }
    fs::path root() const { return temp / "vault"; }
    TempDir temp;
};

std::string data(const char* type, const std::string& bytes) {
    return std::string("data:") + type + ";base64," + base64Encode(bytes);
}

std::string image(const std::string& source) { return "<p><img src=\"" + source + "\" alt=\"x\" /></p>"; }

TEST(ExportImages, PicturesOfTheVaultGoIntoThePageAndTheRestStays) {
    PictureVault vault;
    const std::string absolute = (vault.root() / "notes/dot.png").string();
    struct Case {
        const char* name;
        std::string source;
        std::string embedded;  // "" when the address stays as written
    };
    const std::vector<Case> cases = {
        {"beside the note", "dot.png", data("image/png", "PNG dot")},
        {"from the note's folder", "./dot.png", data("image/png", "PNG dot")},
        {"percent-encoded", "my%20pic.svg", data("image/svg+xml", "<svg/>")},
        {"as typed", "my pic.svg", data("image/svg+xml", "<svg/>")},
        {"escaped in the page", "a&amp;b.gif", data("image/gif", "GIF a&b")},
        {"query and fragment", "dot.png?v=2#top", data("image/png", "PNG dot")},
        {"another folder of the vault", "../shared/logo.webp", data("image/webp", "WEBP logo")},
        {"extension in capitals", "UPPER.JPG", data("image/jpeg", "JPEG upper")},
        {"no picture", "readme.txt", ""},
        {"a folder", "folder.png", ""},
        {"a named pipe", "pipe.png", ""},
        {"a link out of the vault", "link.png", ""},
        {"a path out of the vault", "../../outside/secret.png", ""},
        {"a picture in a hidden folder", "../.private/face.png", ""},
        {"a hidden picture", ".draft.png", ""},
        {"a link into a hidden folder", "face.png", ""},
        {"missing", "missing.png", ""},
        {"an absolute path", absolute, ""},
        {"a file address", "file://" + absolute, ""},
        {"the web", "https://example.com/dot.png", ""},
        {"another host", "//example.com/dot.png", ""},
        {"already data", "data:image/png;base64,AAAA", ""},
    };
    for (const Case& c : cases) {
        const std::string page = image(c.source);
        const std::string expected = c.embedded.empty() ? page : image(c.embedded);
        EXPECT_EQ(embedImages(page, vault.root(), "notes"), expected) << c.name;
    }
}

// What the renderer writes (a Markdown picture, an embedded one, raw HTML) is what is embedded;
// links and text that only name a picture are not.
TEST(ExportImages, TheRenderersPicturesAreEmbedded) {
    PictureVault vault;
    const RenderedNote note = MarkdownRenderer::render(
        "![a dot](dot.png) ![[my pic.svg]] <img alt=\"a > b\" src=\"../shared/logo.webp\">\n\n"
        "[the dot](dot.png) and `<img src=\"dot.png\">`\n");
    const std::string page = embedImages(note.bodyHTML, vault.root(), "notes");
    EXPECT_NE(page.find("src=\"" + data("image/png", "PNG dot") + "\""), std::string::npos) << page;
    EXPECT_NE(page.find("src=\"" + data("image/svg+xml", "<svg/>") + "\""), std::string::npos) << page;
    EXPECT_NE(page.find("src=\"" + data("image/webp", "WEBP logo") + "\""), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"dot.png\""), std::string::npos) << page;
    EXPECT_NE(page.find("<code>&lt;img src=\"dot.png\"&gt;</code>"), std::string::npos) << page;
    // At the vault's root the note's folder is "".
    EXPECT_EQ(embedImages(image("shared/logo.webp"), vault.root(), ""), image(data("image/webp", "WEBP logo")));
}

// A picture that is there but cannot be read now fails the export rather than leaving it out.
TEST(ExportImages, APassingFailureToReadAPictureIsAnError) {
    PictureVault vault;
    for (int error : {EMFILE, ENFILE, ENOMEM, EIO}) {
        const OpenPicture failing = [error](const fs::path&) {
            errno = error;
            return -1;
        };
        EXPECT_THROW(embedImages(image("dot.png"), vault.root(), "notes", failing), IOError) << error;
    }
    const OpenPicture gone = [](const fs::path&) {
        errno = ENOENT;
        return -1;
    };
    EXPECT_EQ(embedImages(image("dot.png"), vault.root(), "notes", gone), image("dot.png"));
}

// The same with a real input/output error: a picture whose reads fail (the process's own memory
// file, which answers EIO at address 0, bound over it).
TEST(ExportImages, AnInputOutputErrorOnAPictureIsAnError) {
    PictureVault vault;
    const fs::path broken = vault.temp.write("vault/notes/broken.png", "");
    if (::mount("/proc/self/mem", broken.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "this process may not bind a file over another: " << std::strerror(errno);
    try {
        embedImages(image("broken.png"), vault.root(), "notes");
        ADD_FAILURE() << "the picture's read error went unnoticed";
    } catch (const IOError& e) {
        EXPECT_NE(std::string(e.what()).find("broken.png"), std::string::npos) << e.what();
    }
    ::umount2(broken.c_str(), MNT_DETACH);
}

TEST(ExportImages, MediaTypesFollowTheExtension) {
    for (const auto& [name, type] : std::vector<std::pair<const char*, const char*>>{
             {"a.png", "image/png"}, {"a.jpeg", "image/jpeg"}, {"a.Svg", "image/svg+xml"}, {"b.ico", "image/x-icon"},
             {"c.avif", "image/avif"}, {"d.bmp", "image/bmp"}}) {
        EXPECT_EQ(imageMediaType(name), std::optional<std::string>(type)) << name;
    }
    for (const char* name : {"a.txt", "png", "a.png.md", ""}) EXPECT_EQ(imageMediaType(name), std::nullopt) << name;
}

}  // namespace
}  // namespace welmora::DocumentExport
