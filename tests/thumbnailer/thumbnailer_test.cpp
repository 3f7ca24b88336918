// welmora-thumbnailer as desktops run it: real notes in, real PNGs out, also inside a bwrap
// sandbox; and what `cmake --install` puts in place for the desktop.
#include "kit/support/files.hpp"
#include "kit/support/process.hpp"
#include "support/broken_frontmatter.hpp"
#include "support/welmora_run.hpp"
#include "support/loaded_libraries.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "thumbnailer/page_drawing.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace welmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kThumbnailer = welmora::testing::thumbnailerProgram();
const fs::path kLeakSuppressions = fs::path(WELMORA_SOURCE_DIR) / "scripts/lsan-toolkit.supp";

// Font configuration keeps memory for the life of the process; the sanitizer build's leak
// check is told so, as for the window's tests.
process::Options childOptions() {
    process::Options options;
    options.environment = {"LSAN_OPTIONS=suppressions=" + kLeakSuppressions.string() + ":print_suppressions=0"};
    return options;
}

// The same, without the sanitizer build's leak check at exit, which costs more than drawing: for
// runs that compare images of notes the other tests already check.
process::Options comparisonOptions() {
    process::Options options = childOptions();
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    return options;
}

process::Result thumbnail(const std::vector<std::string>& arguments) {
    return process::run(kThumbnailer, arguments, childOptions());
}

struct Image {
    int width = 0;
    int height = 0;
    int darkPixels = 0;  // pixels of text: well below the page's lightness
};

// Decodes a PNG with cairo; fails the test when it does not decode.
Image decode(const fs::path& png) {
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create_from_png(png.c_str()), cairo_surface_destroy);
    EXPECT_EQ(cairo_surface_status(surface.get()), CAIRO_STATUS_SUCCESS) << png;
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return {};
    Image image{cairo_image_surface_get_width(surface.get()), cairo_image_surface_get_height(surface.get()), 0};
    const int stride = cairo_image_surface_get_stride(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    for (int y = 0; y < image.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < image.width; ++x) {
            const std::uint32_t p = row[x];
            const int luminance = (((p >> 16) & 0xFF) * 3 + ((p >> 8) & 0xFF) * 6 + (p & 0xFF)) / 10;
            if (luminance < 128) ++image.darkPixels;
        }
    }
    return image;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    return out;
}

// The notes a thumbnailer meets, the hostile ones included.
struct Fixture {
    const char* name;
    std::string content;
    std::uintmax_t sparseSize = 0;  // when set, the file is extended to this size with a hole
};

std::vector<Fixture> fixtures() {
    return {
        {"titled.md", "---\ntitle: Garden plans\ntags: [home]\n---\nTomatoes along the **south** wall.\n"},
        {"heading.md", "# Reading list\n\n- [[Books|Novels]]\n- Essays\n"},
        {"empty.md", ""},
        {"invalid.md", "# Bytes \xFF\xFE here\n\nA \xC3 broken \x80 line with a NUL \0 inside.\n"},
        {"crlf.md", "---\r\ntitle: Windows note\r\n---\r\nFirst line\r\nsecond line\r\n"},
        {"long-line.md", "# One line\n" + std::string(5 * 1024 * 1024, 'w')},
        {"sparse.md", "# Mostly hole\n\nThen a gigabyte of nothing.\n", 1024ull * 1024 * 1024},
        {"nested.md", std::string(100000, '>') + " deep\n" + std::string(100000, '[') + "\n"},
    };
}

void writeFixture(const fs::path& path, const Fixture& fixture) {
    files::writeAtomically(path, fixture.content);
    if (fixture.sparseSize > 0) fs::resize_file(path, fixture.sparseSize);
}

class Thumbnailer : public ::testing::Test {
protected:
    TempDir notes;
    TempDir out;

    fs::path write(const Fixture& fixture) {
        const fs::path path = notes / fixture.name;
        writeFixture(path, fixture);
        return path;
    }
    fs::path note(const std::string& name, const std::string& content) { return write(Fixture{name.c_str(), content}); }

    // The PNG bytes the thumbnailer writes for `input` at `size`.
    std::string run(const fs::path& input, int size, const std::string& outputName = "thumb.png") {
        const fs::path output = out / outputName;
        const process::Result result = thumbnail({"-s", std::to_string(size), input.string(), output.string()});
        EXPECT_EQ(result.exitCode, 0) << input << "\n" << result.errorOutput;
        return files::readFile(output);
    }
};

TEST_F(Thumbnailer, EveryFixtureGivesAPageOfTheAskedSize) {
    for (const Fixture& fixture : fixtures()) {
        const fs::path input = write(fixture);
        for (int size : {128, 256}) {
            const fs::path output = out / (std::string(fixture.name) + ".png");
            const process::Result result = thumbnail({"-s", std::to_string(size), input.string(), output.string()});
            ASSERT_EQ(result.exitCode, 0) << fixture.name << "\n" << result.errorOutput;
            const Image image = decode(output);
            EXPECT_EQ(std::max(image.width, image.height), size) << fixture.name;
            EXPECT_LT(image.width, image.height) << fixture.name;
            EXPECT_GT(image.darkPixels, 0) << fixture.name << " at " << size << " is blank";
        }
    }
    // Nothing but the thumbnails was left in the output folder.
    EXPECT_EQ(filesIn(out.path()).size(), fixtures().size());
}

// Frontmatter that is not YAML is drawn as the body's text, in every build.
TEST_F(Thumbnailer, NotesWhoseFrontmatterIsNotYAMLAreDrawn) {
    for (const auto& broken : testing::brokenFrontmatterNotes()) {
        SCOPED_TRACE(broken.name);
        const fs::path png = out / (std::string(broken.name) + ".png");
        const process::Result result = thumbnail({"-s", "128", note(std::string(broken.name) + ".md", broken.text).string(), png.string()});
        EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
        EXPECT_GT(decode(png).darkPixels, 0);
    }
}

TEST_F(Thumbnailer, SizeIsClampedToTheDrawableRange) {
    const fs::path input = note("n.md", "# Clamp\n");
    for (const auto& [asked, expected] : std::vector<std::pair<std::string, int>>{
             {"0", 16}, {"8", 16}, {"16", 16}, {"1024", 1024}, {"5000", 1024}, {"99999999999999999999", 1024}}) {
        const fs::path output = out / "t.png";
        ASSERT_EQ(thumbnail({"-s", asked, input.string(), output.string()}).exitCode, 0) << asked;
        const Image image = decode(output);
        EXPECT_EQ(std::max(image.width, image.height), expected) << asked;
    }
}

TEST_F(Thumbnailer, DifferentNotesGiveDifferentImages) {
    // (Images are compared as booleans: a failure need not print two PNG files.)
    EXPECT_TRUE(run(note("a.md", "# Alpha\n\nSame body.\n"), 256) != run(note("b.md", "# Omega\n\nSame body.\n"), 256));
    EXPECT_TRUE(run(note("c.md", "# Same\n\nOne body.\n"), 256) != run(note("d.md", "# Same\n\nAnother body.\n"), 256));
}

// The note's text is drawn as it is written: a title or line that looks like Pango markup is not
// read as markup. Each pair below would draw the same image if it were: the title is bold anyway,
// and "&amp;" and "&#38;" are both "&" in markup.
TEST_F(Thumbnailer, TextThatLooksLikeMarkupIsDrawnAsText) {
    EXPECT_TRUE(run(note("m1.md", "---\ntitle: <b>Plain</b>\n---\n"), 256) != run(note("m2.md", "---\ntitle: Plain\n---\n"), 256));
    EXPECT_TRUE(run(note("m3.md", "# T\n\nFish &amp;amp; chips\n"), 256) != run(note("m4.md", "# T\n\nFish &amp;#38; chips\n"), 256));
    // A title that markup would refuse is drawn too.
    run(note("m5.md", "---\ntitle: <span foo='\n---\n"), 128);
    EXPECT_GT(decode(out / "thumb.png").darkPixels, 0);
}

// Desktops start the thumbnailer for every new Markdown file: it loads no window toolkit (the
// dynamic loader's own report of a run says what it loaded).
TEST_F(Thumbnailer, LoadsNoToolkitLibrary) {
    const fs::path reports = out / "ld";
    fs::create_directories(reports);
    process::Options options = childOptions();
    for (auto& entry : testing::loaderReportEnvironment(reports)) options.environment.push_back(entry);
    const process::Result result =
        process::run(kThumbnailer, {"-s", "128", note("n.md", "# N\n\nText.\n").string(), (out / "n.png").string()}, options);
    ASSERT_EQ(result.exitCode, 0) << result.errorOutput;
    const auto libraries = testing::loadedLibraries(reports);
    EXPECT_TRUE(std::any_of(libraries.begin(), libraries.end(), [](const std::string& n) { return n.starts_with("libcairo"); }));
    EXPECT_EQ(testing::toolkitLibraries(libraries), std::vector<std::string>{});
}

TEST_F(Thumbnailer, BadArgumentsAreAUsageError) {
    const fs::path input = note("n.md", "# Usage\n");
    const std::string output = (out / "t.png").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-s"},
        {"-s", "128", input.string()},
        {"-s", "128", input.string(), output, "extra"},
        {"-x", "128", input.string(), output},
        {"-s", "abc", input.string(), output},
        {"-s", "-5", input.string(), output},
        {"-s", "12px", input.string(), output},
        {"-s", "", input.string(), output},
        {"-s", "128", "", output},
        {"-s", "128", input.string(), ""},
    };
    for (const auto& arguments : cases) {
        const process::Result result = thumbnail(arguments);
        EXPECT_EQ(result.exitCode, 2) << ::testing::PrintToString(arguments);
        EXPECT_NE(result.errorOutput.find("Usage: welmora-thumbnailer -s SIZE INPUT OUTPUT"), std::string::npos);
    }
    EXPECT_TRUE(filesIn(out.path()).empty());
}

TEST_F(Thumbnailer, FailureLeavesNoOutput) {
    const fs::path input = note("n.md", "# Fine\n");
    fs::create_directory(notes / "folder.md");
    // A named pipe, a socket and a device are no notes: refused at once, never waited on.
    testing::SpecialFiles special(notes.path());
    std::vector<std::pair<std::string, fs::path>> cases = {
        {"missing input", notes / "missing.md"},
        {"input is a folder", notes / "folder.md"},
    };
    for (const std::string& name : special.names()) cases.emplace_back("input is " + name, notes / name);
    process::Options bounded = childOptions();
    bounded.timeout = std::chrono::seconds(60);
    for (const auto& [name, bad] : cases) {
        const process::Result result = process::run(kThumbnailer, {"-s", "64", bad.string(), (out / "t.png").string()}, bounded);
        EXPECT_FALSE(result.timedOut) << name;
        EXPECT_EQ(result.exitCode, 1) << name;
        EXPECT_FALSE(result.errorOutput.empty()) << name;
        EXPECT_TRUE(filesIn(out.path()).empty()) << name;
    }
    // An output folder that does not exist.
    const process::Result result = thumbnail({"-s", "64", input.string(), (out / "no/such/t.png").string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(filesIn(out.path()).empty());
}

// The sandbox a desktop gives a thumbnailer: system folders read-only, the program and its
// input readable, only the output folder writable, no network and no other namespace shared.
std::vector<std::string> sandboxed(const fs::path& input, const fs::path& outputFolder, std::vector<std::string> command) {
    std::vector<std::string> args = {"--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"};
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code ec;
        if (fs::is_symlink(top, ec)) {
            args.insert(args.end(), {"--symlink", fs::read_symlink(top).string(), top});
        } else if (fs::is_directory(top, ec)) {
            args.insert(args.end(), {"--ro-bind", top, top});
        }
    }
    if (fs::is_directory("/var/cache/fontconfig")) {
        args.insert(args.end(), {"--ro-bind", "/var/cache/fontconfig", "/var/cache/fontconfig"});
    }
    args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                             "--ro-bind", kThumbnailer.string(), kThumbnailer.string(),
                             "--ro-bind", kLeakSuppressions.string(), kLeakSuppressions.string(),
                             "--ro-bind", input.string(), input.string(),
                             "--bind", outputFolder.string(), outputFolder.string(),
                             "--unshare-all", "--die-with-parent", "--chdir", "/", "--"});
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

TEST_F(Thumbnailer, SandboxedRunGivesTheSameImages) {
    const auto bwrap = process::findProgram("bwrap", {"/usr/bin"});
    ASSERT_TRUE(bwrap) << "bwrap is not installed (scripts/deps/thumbnailer.txt)";
    TempDir sandboxOut;
    for (const Fixture& fixture : fixtures()) {
        const fs::path input = write(fixture);
        const fs::path direct = out / "direct.png";
        ASSERT_EQ(process::run(kThumbnailer, {"-s", "128", input.string(), direct.string()}, comparisonOptions()).exitCode, 0);
        const fs::path output = sandboxOut / "thumb.png";
        const process::Result result = process::run(
            *bwrap, sandboxed(input, sandboxOut.path(), {kThumbnailer.string(), "-s", "128", input.string(), output.string()}),
            comparisonOptions());
        ASSERT_EQ(result.exitCode, 0) << fixture.name << "\n" << result.errorOutput;
        EXPECT_TRUE(files::readFile(output) == files::readFile(direct)) << fixture.name << ": the sandboxed image differs";
    }
    // The sandbox is as tight as it says: outside the output folder nothing can be written.
    const fs::path input = note("n.md", "# Confined\n");
    const process::Result refused = process::run(
        *bwrap, sandboxed(input, sandboxOut.path(), {kThumbnailer.string(), "-s", "64", input.string(), (out / "t.png").string()}),
        comparisonOptions());
    EXPECT_EQ(refused.exitCode, 1) << refused.errorOutput;
    EXPECT_FALSE(fs::exists(out / "t.png"));
}

// "Key=Value" lines of the one group `group` of a desktop-style file.
std::map<std::string, std::string> keysOf(const fs::path& path, const std::string& group) {
    std::map<std::string, std::string> keys;
    std::ifstream in(path);
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            inGroup = line == "[" + group + "]";
        } else if (inGroup && line.find('=') != std::string::npos) {
            keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        }
    }
    return keys;
}

TEST(Installation, PutsTheProgramsAndTheDesktopFilesInPlace) {
    TempDir prefix;
    const auto cmake = process::findInPath("cmake");
    ASSERT_TRUE(cmake);
    const process::Result installed =
        process::run(*cmake, {"--install", WELMORA_BINARY_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(installed.exitCode, 0) << installed.output << installed.errorOutput;

    const fs::path share = prefix / "share";
    for (const char* program : {"bin/welmora", "bin/welmora-window", "bin/welmora-thumbnailer"}) {
        EXPECT_EQ(::access((prefix / program).c_str(), X_OK), 0) << program;
    }
    // The installed command line runs on its own.
    const fs::path page = prefix.write("page.md", "# Page\n");
    const process::Result dumped = process::run(prefix / "bin/welmora", {"--dump", page.string()});
    EXPECT_EQ(dumped.exitCode, 0) << dumped.errorOutput;
    EXPECT_NE(dumped.output.find("Page</h1>"), std::string::npos) << dumped.output;
    // The resource folder beside the programs, where the resource lookup looks first.
    EXPECT_TRUE(fs::is_directory(prefix / "bin/Welmora_WelmoraKit.bundle"));
    EXPECT_FALSE(fs::is_empty(prefix / "bin/Welmora_WelmoraKit.bundle"));
    for (const char* icon : {"icons/hicolor/scalable/apps/org.welmora.Welmora.svg",
                             "icons/hicolor/symbolic/apps/org.welmora.Welmora-symbolic.svg"}) {
        EXPECT_TRUE(fs::is_regular_file(share / icon)) << icon;
    }

    const fs::path desktop = share / "applications/org.welmora.Welmora.desktop";
    const auto validate = process::findProgram("desktop-file-validate", {"/usr/bin"});
    ASSERT_TRUE(validate) << "desktop-file-validate is not installed (scripts/deps/thumbnailer.txt)";
    const process::Result valid = process::run(*validate, {desktop.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.output << valid.errorOutput;
    EXPECT_EQ(valid.output + valid.errorOutput, "");
    const auto entry = keysOf(desktop, "Desktop Entry");
    EXPECT_EQ(entry.at("Exec"), "welmora %f");
    EXPECT_EQ(entry.at("Icon"), "org.welmora.Welmora");
    EXPECT_EQ(entry.at("MimeType"), "text/markdown;");

    const auto thumbnailer = keysOf(share / "thumbnailers/welmora.thumbnailer", "Thumbnailer Entry");
    EXPECT_EQ(thumbnailer.at("TryExec"), "welmora-thumbnailer");
    EXPECT_EQ(thumbnailer.at("Exec"), "welmora-thumbnailer -s %s %i %o");
    EXPECT_EQ(thumbnailer.at("MimeType"), "text/markdown;text/x-markdown;");

    // With the MIME package in the database, "*.mdown" files are Markdown.
    const auto updateMime = process::findProgram("update-mime-database", {"/usr/bin"});
    const auto gio = process::findProgram("gio", {"/usr/bin"});
    ASSERT_TRUE(updateMime && gio) << "shared-mime-info and libglib2.0-bin are needed (scripts/deps/thumbnailer.txt)";
    const process::Result updated = process::run(*updateMime, {(share / "mime").string()});
    ASSERT_EQ(updated.exitCode, 0) << updated.errorOutput;
    TempDir home;
    const fs::path note = home.write("x.mdown", "Some notes\n");
    process::Options options;
    options.environment = {"XDG_DATA_DIRS=" + share.string() + ":/usr/share", "XDG_DATA_HOME=" + (home / "data").string(),
                           "GIO_USE_VFS=local"};
    const process::Result info = process::run(*gio, {"info", "-a", "standard::content-type", note.string()}, options);
    ASSERT_EQ(info.exitCode, 0) << info.errorOutput;
    EXPECT_NE(info.output.find("standard::content-type: text/markdown\n"), std::string::npos) << info.output;
}

}  // namespace
}  // namespace welmora
