// Export through pandoc: Debian's pandoc writes Word and ePub documents that it can read back;
// stand-in pandoc scripts show what the real one is handed (the arguments and a private
// temporary file) and how each way of failing is reported. The temporary file never outlives
// the export.
#include "kit/publish/document_export.hpp"

#include "kit/ingest/web_ingest.hpp"
#include "kit/support/process.hpp"
#include "kit/support/random.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using welmora::WebIngest::WebIngestError;
using welmora::testing::TempDir;

namespace welmora::DocumentExport {
namespace {

const std::string kNote =
    "---\ntitle: Quarterly plan\ntags: [plan]\n---\n\n# Quarterly plan\n\nShip the *export* before spring.\n\n"
    "- first step\n- second step\n";

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// A folder for the temporary file, one for the documents, and stand-in pandoc scripts.
class DocumentExportTest : public ::testing::Test {
protected:
    DocumentExportTest() {
        fs::create_directories(temporary());
        fs::create_directories(dir_ / "out");
    }
    fs::path temporary() const { return dir_ / "tmp"; }
    fs::path out(const std::string& name) const { return dir_ / "out" / name; }

    // A stand-in pandoc: a shell script with `body`, executable unless told otherwise.
    fs::path fakePandoc(const std::string& body, bool executable = true) const {
        const fs::path script = dir_.write("bin/pandoc", "#!/bin/sh\n" + body);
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
    for (const char* format : {"docx", "epub"}) {
        SCOPED_TRACE(format);
        const fs::path document = out(std::string("plan.") + format);
        viaPandoc(kNote, document, format, realPandoc());
        ASSERT_TRUE(fs::is_regular_file(document));
        EXPECT_GT(fs::file_size(document), 0u);
        const process::Result back = process::run(pandoc, {"-f", format, "-t", "plain", "--wrap=none", document.string()});
        ASSERT_EQ(back.exitCode, 0) << back.errorOutput;
        EXPECT_NE(back.output.find("Ship the export before spring."), std::string::npos) << back.output;
        EXPECT_NE(back.output.find("second step"), std::string::npos) << back.output;
        EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
    }
}

TEST_F(DocumentExportTest, PandocGetsThePrivateTemporaryFileAndTheFormatUnchanged) {
    // The stand-in records its arguments, the input's permission bits and a copy of the input.
    const fs::path record = dir_ / "record";
    fakePandoc("for a in \"$@\"; do echo \"$a\"; done > '" + record.string() + "'\n" +
               "stat -c %a \"$6\" > '" + record.string() + ".mode'\n" +
               "cp \"$6\" '" + record.string() + ".input'\n" + "echo done > \"$8\"\n");
    for (const char* format : {"docx", "epub", "odt"}) {
        SCOPED_TRACE(format);
        const fs::path document = out(std::string("plan.") + format);
        viaPandoc(kNote, document, format, with(dir_ / "bin/pandoc"));

        std::istringstream lines(dir_.read("record"));
        std::vector<std::string> args;
        for (std::string line; std::getline(lines, line);) args.push_back(line);
        ASSERT_EQ(args.size(), 8u);
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
                  (std::vector<std::string>{"-f", "gfm", "-t", format, "--standalone"}));
        const fs::path input = args[5];
        EXPECT_EQ(input.parent_path(), fs::absolute(temporary()));
        const std::string name = input.filename().string();
        ASSERT_TRUE(name.starts_with("welmora-export-") && name.ends_with(".md")) << name;
        EXPECT_TRUE(UUID::parse(name.substr(15, name.size() - 18)).has_value()) << name;
        EXPECT_EQ(args[6], "-o");
        EXPECT_EQ(args[7], document.string());

        // Only its owner may read the note's text while pandoc works on it.
        EXPECT_EQ(dir_.read("record.mode"), "600\n");
        EXPECT_EQ(dir_.read("record.input"), kNote);  // frontmatter included
        EXPECT_EQ(dir_.read(std::string("out/plan.") + format), "done\n");
        EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
    }
}

TEST_F(DocumentExportTest, PandocsFailureIsReportedWithItsErrorOutput) {
    const std::string large(200000, 'e');  // more than a pipe holds before it is read
    const struct {
        const char* name;
        std::string script;
        std::string description;
    } cases[] = {
        {"status 1 with a message", "echo partial > \"$8\"\necho 'bad input at line 3' >&2\nexit 1\n",
         "pandoc conversion failed: bad input at line 3\n"},
        {"status 1, nothing said", "exit 1\n", "pandoc conversion failed: "},
        {"status 64", "printf 'unknown writer' >&2\nexit 64\n", "pandoc conversion failed: unknown writer"},
        {"error output not UTF-8", "printf 'bad \\377\\376' >&2\nexit 1\n", "pandoc conversion failed: "},
        {"killed", "kill -9 $$\n", "pandoc conversion failed: "},
        {"more error output than a pipe holds", "head -c 200000 /dev/zero | tr '\\0' e >&2\nexit 2\n",
         "pandoc conversion failed: " + large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out("plan.docx"));
        fakePandoc(c.script);
        try {
            viaPandoc(kNote, out("plan.docx"), "docx", with(dir_ / "bin/pandoc"));
            ADD_FAILURE() << "no error";
        } catch (const WebIngestError& error) {
            EXPECT_EQ(error.kind(), WebIngestError::Kind::convertFailed);
            EXPECT_EQ(error.what(), c.description);
        }
        EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
    }
    // What a failing pandoc left at the destination stays as it left it.
    fakePandoc("echo partial > \"$8\"\nexit 1\n");
    EXPECT_THROW(viaPandoc(kNote, out("plan.docx"), "docx", with(dir_ / "bin/pandoc")), WebIngestError);
    EXPECT_EQ(dir_.read("out/plan.docx"), "partial\n");
}

TEST_F(DocumentExportTest, FailuresBeforePandocRunsLeaveNothingBehind) {
    const fs::path ran = dir_ / "ran";
    const std::string recordRun = "touch '" + ran.string() + "'\n";

    // No pandoc: nothing is written.
    EXPECT_FALSE(pandocAvailable(with(std::nullopt)));
    try {
        viaPandoc(kNote, out("plan.docx"), "docx", with(std::nullopt));
        ADD_FAILURE() << "no error";
    } catch (const WebIngestError& error) {
        EXPECT_EQ(error.kind(), WebIngestError::Kind::pandocNotFound);
        EXPECT_EQ(error.what(), std::string(WebIngestError::pandocNotFound().what()));
    }

    // A pandoc that cannot be started: the start error, and the temporary file is removed.
    EXPECT_THROW(viaPandoc(kNote, out("plan.docx"), "docx", with(fakePandoc(recordRun, false))), process::ProcessError);

    // A temporary folder that cannot be written: the write error, and pandoc is not started.
    Services missingFolder = with(fakePandoc(recordRun));
    missingFolder.temporaryFolder = dir_ / "no-such-folder";
    EXPECT_THROW(viaPandoc(kNote, out("plan.docx"), "docx", missingFolder), IOError);

    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(out("plan.docx")));
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
    EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
}

}  // namespace
}  // namespace welmora::DocumentExport
