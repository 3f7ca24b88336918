// Exporting the open note: HTML pages written whole, Word and ePub through Debian's pandoc (read
// back by pandoc), failures reported in the status, and PDFs through a fake maker that the test
// finishes by hand, so the order of overlapping exports is chosen by the test.
#include "kit/ingest/web_ingest.hpp"
#include "kit/support/process.hpp"
#include "model_fixture.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/zip_contents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::ModelFixture;
using welmora::testing::TempDir;
namespace fs = std::filesystem;
using Format = AppModel::ExportFormat;

// The note has emphasis and two wikilinks: Budget is a note the fixture writes, and Missing has no
// note. Exports can therefore be checked for a resolved link and an unresolved one.
const std::string kPlan = "---\ntags: [plan]\n---\n# Plan\n\nShip the *export* before spring, see [[Budget]] and [[Missing]].\n";

// Remembers each request; the test answers them.
class FakePdfMaker : public PdfMaker {
public:
    // One call to make, stored with its callback so the test can answer it later and in any order.
    struct Request {
        std::string html;
        fs::path base;
        std::function<void(Result)> done;
    };
    // Stores the request and returns without calling done. The export stays pending until the test
    // calls requests[i].done itself.
    void make(std::string html, fs::path baseFolder, std::function<void(Result)> done) override {
        requests.push_back({std::move(html), std::move(baseFolder), std::move(done)});
    }
    // Kept in call order. The PDF tests read requests[0] and count the entries to see how many
    // PDFs the model asked for.
    std::vector<Request> requests;
};

// A vault with "Plan.md" selected and a folder for the exported files.
struct ExportFixture : ModelFixture {
    // The maker and the pandoc services are set before create() builds the model. The temporary
    // folder is out, so a leftover temporary file would show in the count of files there.
    // Budget.md gives Plan's first link a target, and sub/Chart.md is a note in a subfolder for
    // the PDF base-folder case.
    explicit ExportFixture(std::shared_ptr<PdfMaker> maker = nullptr, DocumentExport::Services pandoc = {}) {
        pdfMaker = std::move(maker);
        documentExport = std::move(pandoc);
        documentExport.temporaryFolder = out.path();
        create();
        vaultDir.write("Plan.md", kPlan);
        vaultDir.write("Budget.md", "# Budget\n");
        vaultDir.write("sub/Chart.md", "![chart](chart.png)\n");
        openAndWait(vaultDir.path());
        model->editing().select(note("Plan.md"));
    }
    // Waits until the export's background work is done.
    bool settled() { return until([this] { return !model->isServiceBusy() && main.size() == 0; }); }
    // As a member, out is built before the constructor body runs, so out.path() is already usable
    // there.
    TempDir out;
};

// The scope lets the wait run while descriptors are short. Leaving it ends the shortage before the
// retry below.
TEST(NoteExport, ANoteThatCannotBeReadForNowIsNotExportedAndTheStatusSaysWhy) {
    // Out of descriptors, the note's text is not known: the export fails and says so, where it
    // ended in silence as for a note that was deleted.
    ExportFixture f;
    // One export first: the types the sanitizers check are met while descriptors last.
    f.model->exportNote(Format::html, f.out.path() / "Before.html");
    ASSERT_TRUE(f.settled());
    const fs::path destination = f.out.path() / "Plan.html";
    bool reported = false;
    {
        welmora::testing::NoDescriptorsLeft shortage;
        f.model->exportNote(Format::html, destination);
        reported = f.until([&] { return f.model->status().starts_with("Export failed: cannot read "); });
    }
    EXPECT_TRUE(reported) << f.model->status();
    // The message marks the failure as passing. A deleted note instead leaves the status as it
    // was, as NothingHappensWithoutANoteToRead checks.
    EXPECT_NE(f.model->status().find("try again shortly"), std::string::npos) << f.model->status();
    EXPECT_FALSE(fs::exists(destination));
    // The same call after the shortage succeeds, so the failed attempt left nothing that blocks a
    // retry.
    f.model->exportNote(Format::html, destination);
    ASSERT_TRUE(f.settled());
    EXPECT_EQ(f.model->status(), "Exported Plan.html");
}

TEST(NoteExport, WritesEachFormat) {
    // Checked once. The Word and ePub cases are skipped without a note when pandoc is absent,
    // while HTML always runs.
    const bool pandoc = WebIngest::pandocAvailable();
    struct Case {
        Format format;
        const char* file;
        bool needsPandoc;
    };
    const Case cases[] = {{Format::html, "Plan.html", false}, {Format::docx, "Plan.docx", true},
                          {Format::epub, "Plan.epub", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.needsPandoc && !pandoc) continue;
        // A fresh fixture per case, so the output folder holds only this case's file for the count
        // at the end.
        ExportFixture f;
        const fs::path destination = f.out.path() / c.file;
        f.model->exportNote(c.format, destination);
        ASSERT_TRUE(f.settled());
        EXPECT_EQ(f.model->status(), std::string("Exported ") + c.file);
        ASSERT_TRUE(fs::is_regular_file(destination));
        // HTML is checked by its markup: emphasis is rendered, the Budget link is resolved and the
        // Missing link is marked unresolved.
        if (c.format == Format::html) {
            const std::string page = f.out.read(c.file);
            EXPECT_NE(page.find("<em>export</em>"), std::string::npos);
            EXPECT_NE(page.find("<a class=\"wikilink\" data-target=\"Budget\""), std::string::npos);
            EXPECT_NE(page.find("<a class=\"wikilink unresolved\" data-target=\"Missing\""), std::string::npos);
        } else {
            // Word and ePub are zip archives, so pandoc turns them back into plain text. The
            // sentence is then searched without its emphasis markers, and --wrap=none keeps it on
            // one line.
            const process::Result back = process::run(*WebIngest::pandocPath(),
                                                       {"-f", c.format == Format::docx ? "docx" : "epub", "-t",
                                                        "plain", "--wrap=none", destination.string()});
            ASSERT_EQ(back.exitCode, 0) << back.errorOutput;
            EXPECT_NE(back.output.find("Ship the export before spring"), std::string::npos) << back.output;
        }
        // Only the document is left beside it (no temporary file).
        EXPECT_EQ(std::distance(fs::directory_iterator(f.out.path()), fs::directory_iterator()), 1);
    }
}

// Word and ePub documents carry the note's pictures from its folder, wherever the window runs,
// and the status names what they went without and why.
TEST(NoteExport, DocumentsCarryTheNotesPicturesAndTheStatusNamesTheOthers) {
    if (!WebIngest::pandocAvailable()) GTEST_SKIP() << "pandoc is not installed";
    // Each tuple gives the format, the file name and the folder inside the archive that should
    // hold the pictures.
    for (const auto& [format, file, media] : {std::tuple{Format::docx, "Chart.docx", "word/media/"},
                                              std::tuple{Format::epub, "Chart.epub", "EPUB/media/"}}) {
        SCOPED_TRACE(file);
        ExportFixture f;
        TempDir outside;
        // A file beside no vault, linked by absolute path. Its marker text must not reach any
        // entry of the archive.
        const fs::path key = outside.write("id_rsa", "SECRET KEY");
        // The picture lies beside the note in pics, and the note links it by a bare relative name.
        f.vaultDir.write("pics/chart.png", "\x89PNG chart");
        f.vaultDir.write("pics/Chart.md", "# Chart\n\n![chart](chart.png)\n\n![key](" + key.string() + ")\n");
        // The notes are written after the vault opened, so the test waits until the vault lists
        // pics/Chart.md and loading has ended before selecting it.
        ASSERT_TRUE(f.until([&] { return f.model->vault()->note("pics/Chart.md") != nullptr && !f.model->isLoading(); }));
        f.model->editing().select(f.note("pics/Chart.md"));
        ASSERT_TRUE(f.settled());
        const fs::path destination = f.out.path() / file;
        f.model->exportNote(format, destination);
        ASSERT_TRUE(f.settled());
        // The success message comes first, then the left-out path in quotes and the reason.
        EXPECT_EQ(f.model->status(), std::string("Exported ") + file + "; left out \"" + key.string() + "\": it lies outside the vault");
        const std::map<std::string, std::string> files = welmora::testing::zipContents(destination);
        // Exactly one media file, with the picture's bytes. This shows chart.png was resolved
        // against the note's folder pics.
        EXPECT_EQ(welmora::testing::filesBelow(files, media), std::vector<std::string>{"\x89PNG chart"});
        // Every entry is searched, so the outside file is carried under no name at all.
        for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.find("SECRET"), std::string::npos) << name;
    }
}

TEST(NoteExport, FailuresAreReported) {
    TempDir bin;
    // A script that writes to stderr and exits with 3. owner_all makes it executable.
    const fs::path failing = bin.write("pandoc", "#!/bin/sh\necho 'cannot convert' >&2\nexit 3\n");
    fs::permissions(failing, fs::perms::owner_all);
    struct Case {
        const char* name;
        Format format;
        std::optional<fs::path> pandoc;  // none: no pandoc found
        std::string destination;         // below the output folder
    };
    const Case cases[] = {
        {"pandoc exits with an error", Format::docx, failing, "Plan.docx"},
        {"no pandoc", Format::epub, std::nullopt, "Plan.epub"},
        {"html into a missing folder", Format::html, std::nullopt, "missing/Plan.html"},
    };
    for (const auto& c : cases) {
        DocumentExport::Services pandoc;
        // findPandoc replaces the lookup, so each case chooses between that script and no pandoc
        // at all.
        pandoc.findPandoc = [p = c.pandoc]() -> std::optional<std::string> {
            if (p) return p->string();
            return std::nullopt;
        };
        // No PDF maker is needed, since no case exports PDF. The HTML case fails because the
        // folder named missing does not exist.
        ExportFixture f(nullptr, pandoc);
        f.model->exportNote(c.format, f.out.path() / c.destination);
        ASSERT_TRUE(f.settled()) << c.name;
        EXPECT_TRUE(f.model->status().starts_with("Export failed: ")) << c.name << ": " << f.model->status();
        // The status must carry a reason after the prefix, not the prefix alone.
        EXPECT_GT(f.model->status().size(), std::string("Export failed: ").size()) << c.name;
    }
}

TEST(NoteExport, NothingHappensWithoutANoteToRead) {
    struct Case {
        const char* name;
        bool deselect;
        bool deleteFile;
    };
    const Case cases[] = {{"no selection", true, false}, {"file deleted outside", false, true}};
    for (const auto& c : cases) {
        // Every format, PDF included, each with its own fixture and fake maker.
        for (Format format : {Format::pdf, Format::html, Format::docx, Format::epub}) {
            auto maker = std::make_shared<FakePdfMaker>();
            ExportFixture f(maker);
            if (c.deselect) f.model->editing().select(std::nullopt);
            // The file goes from disk while Plan.md stays selected in the model.
            if (c.deleteFile) fs::remove(f.vaultDir.path() / "Plan.md");
            // Captured before the call. A missing note must leave the status unchanged rather than
            // report a failure.
            const std::string before = f.model->status();
            f.model->exportNote(format, f.out.path() / "Plan.out");
            ASSERT_TRUE(f.settled()) << c.name;
            EXPECT_EQ(f.model->status(), before) << c.name;
            EXPECT_TRUE(maker->requests.empty()) << c.name;
            // One destination name serves all four formats. No file of any kind may appear there.
            EXPECT_FALSE(fs::exists(f.out.path() / "Plan.out")) << c.name;
        }
    }
}

TEST(NoteExport, PdfThroughTheMaker) {
    struct Case {
        const char* name;
        std::string note;
        PdfMaker::Result result;
        std::string status;
        fs::path base;  // below the vault
    };
    // A result is either the PDF bytes as a string or a Failure with its message. The second case
    // still writes to Plan.pdf though the note is Chart.
    const Case cases[] = {
        {"made", "Plan.md", std::string("%PDF-1.7 plan"), "Exported Plan.pdf", ""},
        {"images lead into the note's folder", "sub/Chart.md", std::string("%PDF chart"), "Exported Plan.pdf", "sub"},
        {"the maker fails", "Plan.md", PdfMaker::Failure{"the page did not load"},
         "Export failed: the page did not load", ""},
    };
    for (const auto& c : cases) {
        auto maker = std::make_shared<FakePdfMaker>();
        ExportFixture f(maker);
        f.model->editing().select(f.note(c.note));
        const fs::path destination = f.out.path() / "Plan.pdf";
        f.model->exportNote(Format::pdf, destination);
        // The request reaches the maker after background work, so the test waits for it before
        // checking.
        ASSERT_TRUE(f.until([&] { return !maker->requests.empty(); })) << c.name;
        ASSERT_TRUE(f.settled()) << c.name;
        // Until done is called, the status stays at the progress text and nothing is written.
        EXPECT_EQ(f.model->status(), "Exporting PDF\u2026") << c.name;
        EXPECT_FALSE(fs::exists(destination)) << c.name;
        // The base is the exported note's folder, so sub for Chart.md, where its relative image
        // lies. equivalent compares the paths as files rather than as text.
        EXPECT_TRUE(fs::equivalent(maker->requests[0].base, f.vaultDir.path() / c.base)) << c.name << ": " << maker->requests[0].base;
        EXPECT_NE(maker->requests[0].html.find("<html"), std::string::npos) << c.name;

        maker->requests[0].done(c.result);
        ASSERT_TRUE(f.until([&] { return f.model->status() != "Exporting PDF\u2026"; })) << c.name;
        ASSERT_TRUE(f.settled()) << c.name;
        EXPECT_EQ(f.model->status(), c.status) << c.name;
        // On success the bytes are written verbatim. On failure no file appears.
        if (auto* bytes = std::get_if<std::string>(&c.result))
            EXPECT_EQ(f.out.read("Plan.pdf"), *bytes) << c.name;
        else
            EXPECT_FALSE(fs::exists(destination)) << c.name;
        // Still one request, so a failure is not retried.
        EXPECT_EQ(maker->requests.size(), 1u) << c.name;
    }
}

TEST(NoteExport, ANewerPdfExportAbandonsTheOlder) {
    struct Case {
        const char* name;
        std::vector<int> answerOrder;  // which request answers first
    };
    const Case cases[] = {{"older answers first", {0, 1}}, {"older answers last", {1, 0}}};
    for (const auto& c : cases) {
        auto maker = std::make_shared<FakePdfMaker>();
        ExportFixture f(maker);
        f.model->exportNote(Format::pdf, f.out.path() / "first.pdf");
        // The second export starts only once the first request has reached the maker, so both are
        // pending at once.
        ASSERT_TRUE(f.until([&] { return maker->requests.size() == 1; })) << c.name;
        f.model->exportNote(Format::pdf, f.out.path() / "second.pdf");
        ASSERT_TRUE(f.until([&] { return maker->requests.size() == 2; })) << c.name;
        ASSERT_TRUE(f.settled()) << c.name;

        // Status changes are counted from here, after both exports reported progress.
        const std::size_t statusBefore = f.count(Field::status);
        for (int i : c.answerOrder) {
            // Each answer carries its index, so the file contents show whose bytes were written.
            maker->requests[i].done(std::string("%PDF ") + std::to_string(i));
            ASSERT_TRUE(f.settled()) << c.name;
        }
        // In both orders, only the newer answer, "%PDF 1", lands, in second.pdf. first.pdf never
        // appears, and the status changes just once.
        EXPECT_EQ(f.model->status(), "Exported second.pdf") << c.name;
        EXPECT_EQ(f.count(Field::status), statusBefore + 1) << c.name << ": one final status";
        EXPECT_FALSE(fs::exists(f.out.path() / "first.pdf")) << c.name;
        EXPECT_EQ(f.out.read("second.pdf"), "%PDF 1") << c.name;
    }
}

}  // namespace
