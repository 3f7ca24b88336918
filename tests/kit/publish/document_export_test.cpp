// Export through pandoc: Debian's pandoc writes Word and ePub documents that it can read back,
// carrying the note's pictures the vault holds and nothing else a note names (the documents are
// unpacked to see); stand-in pandoc scripts show what the real one is handed (its sandbox, a
// private temporary file and working folder) and how each way of failing is reported. The
// temporary file and folder never outlive the export.
#include "kit/publish/document_export.hpp"
#include "kit/publish/document_pictures.hpp"

#include "kit/ingest/web_ingest.hpp"
#include "kit/support/base64.hpp"
#include "kit/support/process.hpp"
#include "kit/support/random.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_contents.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using welmora::WebIngest::WebIngestError;
using welmora::testing::TempDir;

namespace welmora::DocumentExport {

// How a failing comparison shows what was left out.
void PrintTo(const LeftOutPicture& picture, std::ostream* out) { *out << "{\"" << picture.source << "\": " << picture.reason << "}"; }

namespace {

const std::string kNote =
    "---\ntitle: Quarterly plan\ntags: [plan]\n---\n\n# Quarterly plan\n\nShip the *export* before spring.\n\n"
    "- first step\n- second step\n";

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

std::vector<std::string> lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A picture's bytes: a PNG signature and a text that tells the pictures apart.
std::string picture(const std::string& name) { return "\x89PNG\r\n\x1a\n" + name; }

// Runs the test's process in `folder` for a while: the folder a window may have been started in.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path before_;
};

// A folder for the temporary file, one for the documents, and stand-in pandoc scripts.
class DocumentExportTest : public ::testing::Test {
protected:
    DocumentExportTest() {
        fs::create_directories(temporary());
        fs::create_directories(dir_ / "out");
    }
    fs::path temporary() const { return dir_ / "tmp"; }
    fs::path out(const std::string& name) const { return dir_ / "out" / name; }

    // A stand-in pandoc: a shell script with `body`, executable unless told otherwise. `$out`
    // names the file after "-o", `$to` the format after "-t".
    fs::path fakePandoc(const std::string& body, bool executable = true) const {
        const std::string prelude =
            "out=; to=; prev=\nfor a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; [ \"$prev\" = -t ] && to=$a; prev=$a; done\n";
        const fs::path script = dir_.write("bin/pandoc", "#!/bin/sh\n" + prelude + body);
        fs::permissions(script, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
        return script;
    }
    Services with(const std::optional<fs::path>& pandoc) const {
        Services services;
        services.findPandoc = [pandoc]() -> std::optional<std::string> {
            if (pandoc) return pandoc->string();
            return std::nullopt;
        };
        services.temporaryFolder = temporary();
        return services;
    }
    Services realPandoc() const {
        Services services;
        services.temporaryFolder = temporary();
        return services;
    }

    TempDir dir_;
};

TEST_F(DocumentExportTest, DebiansPandocWritesDocumentsItCanReadBack) {
    if (!WebIngest::pandocAvailable()) GTEST_SKIP() << "pandoc is not installed";
    ASSERT_TRUE(pandocAvailable(realPandoc()));
    const std::string pandoc = *WebIngest::pandocPath();
    // Debian's own, and one whose data files are not where its package puts them (asked of it).
    const fs::path elsewhere = dir_.write("elsewhere/bin/pandoc", "#!/bin/sh\nexec " + pandoc + " \"$@\"\n");
    fs::permissions(elsewhere, fs::perms::owner_all);
    for (const std::optional<fs::path>& program : {std::optional<fs::path>(), std::optional<fs::path>(elsewhere)}) {
        for (const char* format : {"docx", "epub"}) {
            SCOPED_TRACE(std::string(format) + " " + (program ? program->string() : pandoc));
            const fs::path document = out(std::string("plan.") + format);
            const Services services = program ? with(*program) : realPandoc();
            EXPECT_EQ(viaPandoc(kNote, document, format, std::nullopt, services), std::vector<LeftOutPicture>{});
            ASSERT_TRUE(fs::is_regular_file(document));
            const process::Result back = process::run(pandoc, {"-f", format, "-t", "plain", "--wrap=none", document.string()});
            ASSERT_EQ(back.exitCode, 0) << back.errorOutput;
            EXPECT_NE(back.output.find("Ship the export before spring."), std::string::npos) << back.output;
            EXPECT_NE(back.output.find("second step"), std::string::npos) << back.output;
            EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
        }
    }
}

// Every picture a note names goes through the gate of the site and the HTML and PDF exports,
// read from the note's folder: only pictures the vault holds reach the document, each once; the
// rest is named with the reason, and nothing else the note names (a key, a file of the folder the
// window runs in, a page on the network) is read.
TEST_F(DocumentExportTest, OnlyPicturesOfTheVaultGoIntoTheDocument) {
    if (!WebIngest::pandocAvailable()) GTEST_SKIP() << "pandoc is not installed";
    const fs::path vault = dir_ / "vault";
    dir_.write("vault/notes/beside.png", picture("beside"));
    dir_.write("vault/notes/my pic.png", picture("my pic"));
    dir_.write("vault/pics/sibling.png", picture("sibling"));
    dir_.write("vault/pics/raw.png", picture("raw html"));
    dir_.write("vault/notes/cover.png", picture("cover"));
    dir_.write("vault/notes/.hidden.png", picture("SECRET hidden"));
    dir_.write("vault/notes/.pics/in-hidden.png", picture("SECRET in hidden folder"));
    dir_.write("vault/notes/notes.txt", "SECRET text file");
    dir_.write("vault/notes/clip.mp4", "SECRET video");
    dir_.write("vault/notes/style.css", "SECRET style sheet");
    dir_.write("outside/id_rsa", "SECRET KEY");
    dir_.write("outside/outside.png", picture("SECRET outside"));
    fs::create_symlink(dir_ / "outside/outside.png", vault / "notes/link.png");
    dir_.write("cwd/cwd.png", picture("SECRET working folder"));
    dir_.write("cwd/.ssh/id_rsa", "SECRET KEY of the working folder");

    std::atomic<int> requests = 0;
    welmora::testing::LocalServer server;
    server.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(picture("SECRET from the network"), "image/png");
    });
    server.start();
    const std::string web = server.url("/remote.png");
    const std::string inlined = "data:image/png;base64," + base64Encode(picture("inline"));
    const std::string key = (dir_ / "outside/id_rsa").string();
    const std::string outsidePicture = (dir_ / "outside/outside.png").string();

    const std::string note = "---\ntitle: Plan\ncover-image: cover.png\nstylesheet: style.css\n---\n\n# Plan\n\n"
                             "![key](" + key + ")\n\n![abs](" + outsidePicture + ")\n\n![cwd](cwd.png) ![dotkey](.ssh/id_rsa)\n\n"
                             "![hidden](.hidden.png)\n\n![text](notes.txt)\n\n![in hidden](.pics/in-hidden.png)\n\n"
                             "![beside](beside.png)\n\n![sibling](../pics/sibling.png)\n\n![climb](../../outside/outside.png)\n\n"
                             "![spaced](my%20pic.png)\n\n![link](link.png)\n\n![video](clip.mp4)\n\n![web](" + web + ")\n\n"
                             "![inline](" + inlined + ")\n\n![not a picture](data:text/plain;base64,U0VDUkVU)\n\n"
                             "![again](beside.png) ![missing](missing.png)\n\n"
                             "<img src='../pics/raw.png'> <img src=" + key + "> <img alt=\"x\" src=\"beside.png\">\n";
    const std::vector<LeftOutPicture> inBoth = {
        {key, "it lies outside the vault"},
        {outsidePicture, "it lies outside the vault"},
        {".hidden.png", "hidden files and folders are not part of the vault"},
        {"notes.txt", "it is not a picture file"},
        {".pics/in-hidden.png", "hidden files and folders are not part of the vault"},
        {"../../outside/outside.png", "it lies outside the vault"},
        {"link.png", "it lies outside the vault"},
        {"clip.mp4", "it is not a picture file"},
        {web, "pictures on the web are not downloaded"},
        {"data:text/plain;base64,\u2026", "it is not a picture file"},  // named without its bytes
    };
    struct Case {
        const char* format;
        const char* media;  // where the document keeps its pictures
        std::vector<std::string> pictures;
        std::vector<LeftOutPicture> leftOut;
    };
    // The frontmatter heads the note; the raw HTML's key is the same source as the image's, named once.
    std::vector<LeftOutPicture> book = {{"style.css", "an ePub takes no style sheet from a note"}};
    book.insert(book.end(), inBoth.begin(), inBoth.end());
    const Case cases[] = {
        {"docx", "word/media/", {picture("beside"), picture("sibling"), picture("my pic"), picture("inline")}, inBoth},
        // An ePub also takes the media of raw HTML and its cover, and no style sheet.
        {"epub", "EPUB/media/",
         {picture("beside"), picture("sibling"), picture("my pic"), picture("inline"), picture("raw html"), picture("cover")},
         book},
    };
    InFolder running(dir_ / "cwd");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const fs::path document = out(std::string("plan.") + c.format);
        const std::vector<LeftOutPicture> leftOut = viaPandoc(note, document, c.format, NotePlace{vault, "notes"}, realPandoc());
        EXPECT_EQ(leftOut, c.leftOut);

        const std::map<std::string, std::string> files = welmora::testing::zipContents(document);
        std::vector<std::string> media = welmora::testing::filesBelow(files, c.media);
        std::vector<std::string> expected = c.pictures;
        std::sort(media.begin(), media.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(media, expected);
        for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.find("SECRET"), std::string::npos) << name;
        EXPECT_EQ(requests.load(), 0);
        EXPECT_EQ(entries(temporary()), std::vector<std::string>{});

        // A picture left out leaves its description.
        const process::Result back =
            process::run(*WebIngest::pandocPath(), {"-f", c.format, "-t", "plain", "--wrap=none", document.string()});
        EXPECT_NE(back.output.find("in hidden"), std::string::npos) << back.output;
    }
}

TEST_F(DocumentExportTest, SummaryOfWhatWasLeftOut) {
    EXPECT_EQ(leftOutSummary({}), "");
    EXPECT_EQ(leftOutSummary({{"a.txt", "it is not a picture file"}}), "left out \"a.txt\": it is not a picture file");
    EXPECT_EQ(leftOutSummary({{"/k", "it lies outside the vault"}, {"a.txt", "it is not a picture file"}}),
              "left out 2 pictures the note names, such as \"/k\": it lies outside the vault");
}

// The media elements of raw HTML an ePub takes files for, however the element is written: an
// address that passes names the copy, one that does not goes from the element.
TEST_F(DocumentExportTest, RawHTMLOfAnEPubGoesThroughTheGateToo) {
    dir_.write("vault/a.png", picture("a"));
    dir_.write("vault/.h.png", picture("h"));
    struct Case {
        std::string html;
        std::string expected;
        std::vector<LeftOutPicture> leftOut;
    };
    const Case cases[] = {
        {"<img src=\"a.png\">", "<img src=\"data/pictures/1.png\">", {}},
        {"<IMG SRC='a.png' alt=x>", "<IMG src=\"data/pictures/1.png\" alt=x>", {}},
        {"<img alt=\"a\" src=a.png />", "<img alt=\"a\" src=\"data/pictures/1.png\" />", {}},
        {"<video poster=\".h.png\" src = \"/etc/passwd\"></video>", "<video  ></video>",
         {{".h.png", "hidden files and folders are not part of the vault"}, {"/etc/passwd", "it lies outside the vault"}}},
        {"<source src=\"a&amp;b.png\"><audio src=\"x.mp3\">", "<source ><audio >", {}},
        {"<a href=\"/etc/passwd\">k</a> <image src=\"/etc/passwd\">", "<a href=\"/etc/passwd\">k</a> <image src=\"/etc/passwd\">", {}},
        {"<img src=\"/etc/passwd", "<img ", {{"/etc/passwd", "it lies outside the vault"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        TempDir copies;
        nlohmann::json document = {{"blocks", nlohmann::json::array({{{"t", "RawBlock"}, {"c", {"html", c.html}}}})}};
        const std::vector<LeftOutPicture> leftOut = takePictures(document, NotePlace{dir_ / "vault", ""}, "epub", copies.path(), "data/pictures");
        EXPECT_EQ(document["blocks"][0]["c"][1], c.expected);
        EXPECT_EQ(leftOut, c.leftOut);
        // Word documents leave raw HTML out: it is not looked at.
        nlohmann::json word = {{"blocks", nlohmann::json::array({{{"t", "RawBlock"}, {"c", {"html", c.html}}}})}};
        EXPECT_EQ(takePictures(word, NotePlace{dir_ / "vault", ""}, "docx", copies.path(), "data/pictures"), std::vector<LeftOutPicture>{});
        EXPECT_EQ(word["blocks"][0]["c"][1], c.html);
    }
}

TEST_F(DocumentExportTest, ADeeplyNestedNoteFailsWithAReason) {
    if (!WebIngest::pandocAvailable()) GTEST_SKIP() << "pandoc is not installed";
    const std::string deep = std::string(1500, '>') + " deep\n";
    try {
        viaPandoc(deep, out("deep.docx"), "docx", std::nullopt, realPandoc());
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "the note nests lists or quotes too deeply to be exported");
    }
    EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
    // Nesting a note may hold goes through.
    viaPandoc(std::string(200, '>') + " deep\n", out("nested.docx"), "docx", std::nullopt, realPandoc());
    EXPECT_TRUE(fs::is_regular_file(out("nested.docx")));
}

// pandoc runs twice, in its sandbox and in a private working folder: it reads the private
// temporary file into its document tree, then writes the document from that tree, allowed to
// read only the folder with the pictures and its own data files (asked of it when they are not
// where its package puts them).
TEST_F(DocumentExportTest, PandocRunsInItsSandboxOnThePrivateTemporaryFile) {
    dir_.write("vault/p.png", picture("p"));
    const fs::path record = dir_ / "record";
    const std::string tree = R"({"pandoc-api-version":[1,22,2,1],"meta":{},"blocks":[{"t":"Para","c":[)"
                             R"({"t":"Image","c":[["",[],[]],[{"t":"Str","c":"p"}],["p.png",""]]}]}]})";
    fakePandoc("r='" + record.string() + "'\n"
               "if [ \"$1\" = --print-default-data-file ]; then printf 'data of %s' \"$2\"; exit 0; fi\n"
               "if [ \"$to\" = json ]; then\n"
               "  for a in \"$@\"; do echo \"$a\"; done > \"$r.read\"; pwd > \"$r.read.cwd\"; stat -c %a . > \"$r.cwd.mode\"\n"
               "  stat -c %a \"$6\" > \"$r.mode\"; cp \"$6\" \"$r.input\"\n"
               "  printf '%s' '" + tree + "'\n"
               "else\n"
               "  for a in \"$@\"; do echo \"$a\"; done > \"$r.write\"; pwd > \"$r.write.cwd\"; cat > \"$r.tree\"\n"
               "  find data/ -type f -o -type l | LC_ALL=C sort > \"$r.files\"; cat data/pictures/1.png > \"$r.picture\"\n"
               "  echo done > \"$out\"\n"
               "fi\n");
    for (const char* format : {"docx", "epub", "odt"}) {
        SCOPED_TRACE(format);
        const fs::path document = out(std::string("plan.") + format);
        EXPECT_EQ(viaPandoc(kNote, document, format, NotePlace{dir_ / "vault", ""}, with(dir_ / "bin/pandoc")),
                  std::vector<LeftOutPicture>{});

        const std::vector<std::string> read = lines(dir_.read("record.read"));
        ASSERT_EQ(read.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(read.begin(), read.begin() + 5),
                  (std::vector<std::string>{"--sandbox", "-f", "gfm", "-t", "json"}));
        const fs::path input = read[5];
        EXPECT_EQ(input.parent_path(), fs::absolute(temporary()));
        const std::string name = input.filename().string();
        ASSERT_TRUE(name.starts_with("welmora-export-") && name.ends_with(".md")) << name;
        EXPECT_TRUE(UUID::parse(name.substr(15, name.size() - 18)).has_value()) << name;
        // Only its owner may read the note's text while pandoc works on it, and the working folder.
        EXPECT_EQ(dir_.read("record.mode"), "600\n");
        EXPECT_EQ(dir_.read("record.input"), kNote);  // frontmatter included
        const fs::path work = input.parent_path() / input.stem();
        EXPECT_EQ(dir_.read("record.read.cwd"), work.string() + "\n");
        EXPECT_EQ(dir_.read("record.cwd.mode"), "700\n");

        const std::string readable = std::string(format) == "epub" ? "--reference-doc=data" : "--epub-embed-font=data";
        EXPECT_EQ(lines(dir_.read("record.write")), (std::vector<std::string>{"--sandbox", "-f", "json", "-t", format, "--standalone",
                                                                               readable, "-o", document.string()}));
        EXPECT_EQ(dir_.read("record.write.cwd"), work.string() + "\n");
        // The tree came on its standard input, its picture pointed at the copy.
        const nlohmann::json written = nlohmann::json::parse(dir_.read("record.tree"));
        EXPECT_EQ(written["blocks"][0]["c"][0]["c"][2][0], "data/pictures/1.png");
        EXPECT_EQ(dir_.read("record.picture"), picture("p"));
        std::vector<std::string> files = {"data/pictures/1.png"};
        for (const std::string& file : dataFilesFor(format)) files.push_back("data/data/" + file);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(lines(dir_.read("record.files")), files);
        if (std::string(format) == "epub") {
            EXPECT_EQ(dir_.read("record.files").find("docx"), std::string::npos);
        }
        EXPECT_EQ(dir_.read(std::string("out/plan.") + format), "done\n");
        EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
    }
    EXPECT_EQ(dataFilesFor("docx").size(), 16u);
    EXPECT_EQ(dataFilesFor("epub"), std::vector<std::string>{"epub.css"});
}

TEST_F(DocumentExportTest, PandocsFailureIsReportedWithItsErrorOutput) {
    const std::string large(200000, 'e');  // more than a pipe holds before it is read
    const std::string tree = R"({"pandoc-api-version":[1,22,2,1],"meta":{},"blocks":[]})";
    const struct {
        const char* name;
        std::string script;
        std::string description;
    } cases[] = {
        {"status 1 with a message", "echo 'bad input at line 3' >&2\nexit 1\n", "pandoc conversion failed: bad input at line 3\n"},
        {"status 1, nothing said", "exit 1\n", "pandoc conversion failed: "},
        {"status 64", "printf 'unknown writer' >&2\nexit 64\n", "pandoc conversion failed: unknown writer"},
        {"error output not UTF-8", "printf 'bad \\377\\376' >&2\nexit 1\n", "pandoc conversion failed: "},
        {"killed", "kill -9 $$\n", "pandoc conversion failed: "},
        {"more error output than a pipe holds", "head -c 200000 /dev/zero | tr '\\0' e >&2\nexit 2\n",
         "pandoc conversion failed: " + large},
        {"no document read", "printf 'not json'\n", "pandoc conversion failed: pandoc read the note into no document it can write"},
        {"the writer fails", "[ \"$to\" = json ] && { printf '%s' '" + tree + "'; exit 0; }\necho 'writer broke' >&2\nexit 1\n",
         "pandoc conversion failed: writer broke\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out("plan.docx"));
        fakePandoc(c.script);
        try {
            viaPandoc(kNote, out("plan.docx"), "docx", std::nullopt, with(dir_ / "bin/pandoc"));
            ADD_FAILURE() << "no error";
        } catch (const WebIngestError& error) {
            EXPECT_EQ(error.kind(), WebIngestError::Kind::convertFailed);
            EXPECT_EQ(error.what(), c.description);
        }
        EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
    }
    // What a failing pandoc left at the destination stays as it left it.
    fakePandoc("[ \"$to\" = json ] && { printf '%s' '" + tree + "'; exit 0; }\necho partial > \"$out\"\nexit 1\n");
    EXPECT_THROW(viaPandoc(kNote, out("plan.docx"), "docx", std::nullopt, with(dir_ / "bin/pandoc")), WebIngestError);
    EXPECT_EQ(dir_.read("out/plan.docx"), "partial\n");
}

TEST_F(DocumentExportTest, FailuresBeforePandocRunsLeaveNothingBehind) {
    const fs::path ran = dir_ / "ran";
    const std::string recordRun = "touch '" + ran.string() + "'\n";

    // No pandoc: nothing is written.
    EXPECT_FALSE(pandocAvailable(with(std::nullopt)));
    try {
        viaPandoc(kNote, out("plan.docx"), "docx", std::nullopt, with(std::nullopt));
        ADD_FAILURE() << "no error";
    } catch (const WebIngestError& error) {
        EXPECT_EQ(error.kind(), WebIngestError::Kind::pandocNotFound);
        EXPECT_EQ(error.what(), std::string(WebIngestError::pandocNotFound().what()));
    }

    // A pandoc that cannot be started: the start error, and the temporary file is removed.
    EXPECT_THROW(viaPandoc(kNote, out("plan.docx"), "docx", std::nullopt, with(fakePandoc(recordRun, false))), process::ProcessError);

    // A temporary folder that cannot be written: the write error, and pandoc is not started.
    Services missingFolder = with(fakePandoc(recordRun));
    missingFolder.temporaryFolder = dir_ / "no-such-folder";
    EXPECT_THROW(viaPandoc(kNote, out("plan.docx"), "docx", std::nullopt, missingFolder), IOError);

    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(out("plan.docx")));
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
    EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
}

}  // namespace
}  // namespace welmora::DocumentExport
