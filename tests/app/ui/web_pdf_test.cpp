// The window's PDF maker: a real page printed through WebKit, read back with poppler's tools;
// and a note exported as the window exports it (math, a diagram, a picture), to PDF on the
// paper of the locale and to HTML.
#include "app/model/app_model.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/web/web_pdf_maker.hpp"
#include "kit/pages/resources.hpp"
#include "kit/support/files.hpp"
#include "kit/support/preferences.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"
#include "window_test_services.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace welmora;
using namespace welmora::testing;

// Runs a program and answers what it printed on standard output.
std::string programOutput(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const char* tool = argv.front();
    char* out = nullptr;
    int status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                      &status, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return "";
    }
    std::string text = out ? out : "";
    g_free(out);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << tool;
    return text;
}

// Runs a poppler tool on `pdf` and answers what it printed.
std::string popplerOutput(const char* tool, const fs::path& pdf) {
    if (std::string(tool) == "pdfinfo") return programOutput({tool, pdf.string()});
    return programOutput({tool, pdf.string(), "-"});
}

int pageCount(const fs::path& pdf) {
    const std::string info = popplerOutput("pdfinfo", pdf);
    const auto pages = info.find("Pages:");
    return pages == std::string::npos ? 0 : std::stoi(info.substr(pages + 6));
}

std::string page(int paragraphs) {
    std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Plan</title></head><body>"
                       "<h1>Quarterly Plan</h1><p>Welmora prints this page.</p><img src=\"dot.svg\" alt=\"\">";
    for (int i = 1; i <= paragraphs; ++i)
        html += "<p>Paragraph number " + std::to_string(i) + " of the plan, long enough to fill a line.</p>";
    return html + "<p>The last words.</p></body></html>";
}

struct Outcome {
    bool done = false;
    PdfMaker::Result result;
};

TEST(WebPdfMaker, PrintsThePagesTextIntoAPdfAndLeavesNoTemporaryFile) {
    startToolkit();
    TempDir temp;
    temp.write("notes/dot.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>");
    fs::create_directories(temp / "tmp");
    auto maker = makeWebPdfMaker(temp / "tmp");

    Outcome outcome;
    maker->make(page(120), temp / "notes", [&](PdfMaker::Result r) {
        outcome.result = std::move(r);
        outcome.done = true;
    });
    ASSERT_TRUE(iterateUntil([&] { return outcome.done; }));
    auto* bytes = std::get_if<std::string>(&outcome.result);
    ASSERT_NE(bytes, nullptr) << std::get<PdfMaker::Failure>(outcome.result).message;
    ASSERT_TRUE(bytes->starts_with("%PDF-"));
    const fs::path pdf = temp.write("out/Plan.pdf", *bytes);

    std::string info = popplerOutput("pdfinfo", pdf);
    auto pages = info.find("Pages:");
    ASSERT_NE(pages, std::string::npos) << info;
    EXPECT_GT(std::stoi(info.substr(pages + 6)), 1) << "120 paragraphs take more than one page";
    std::string text = popplerOutput("pdftotext", pdf);
    for (const char* words : {"Quarterly Plan", "Welmora prints this page.", "Paragraph number 57", "The last words."})
        EXPECT_NE(text.find(words), std::string::npos) << words;
    EXPECT_TRUE(fs::is_empty(temp / "tmp")) << "the temporary folder went with the job";
}

TEST(WebPdfMaker, ANewerCallAbandonsTheOlderOne) {
    startToolkit();
    TempDir temp;
    fs::create_directories(temp / "tmp");
    auto maker = makeWebPdfMaker(temp / "tmp");
    Outcome first, second;
    maker->make(page(1) + "<p>First export</p>", temp.path(), [&](PdfMaker::Result r) {
        first.result = std::move(r);
        first.done = true;
    });
    maker->make(page(1) + "<p>Second export</p>", temp.path(), [&](PdfMaker::Result r) {
        second.result = std::move(r);
        second.done = true;
    });
    ASSERT_TRUE(iterateUntil([&] { return second.done; }));
    EXPECT_FALSE(first.done) << "the abandoned job never reports";
    auto* bytes = std::get_if<std::string>(&second.result);
    ASSERT_NE(bytes, nullptr);
    std::string text = popplerOutput("pdftotext", temp.write("second.pdf", *bytes));
    EXPECT_NE(text.find("Second export"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(temp / "tmp"));
}

TEST(WebPdfMaker, ReportsAFailureLaterWhenItHasNowhereToPrint) {
    startToolkit();
    TempDir temp;
    // A file where the temporary folder's parent should be: no folder can be made below it.
    auto maker = makeWebPdfMaker(temp.write("not-a-folder", "x"));
    Outcome outcome;
    maker->make(page(1), temp.path(), [&](PdfMaker::Result r) {
        outcome.result = std::move(r);
        outcome.done = true;
    });
    EXPECT_FALSE(outcome.done) << "never inside the call";
    ASSERT_TRUE(iterateUntil([&] { return outcome.done; }));
    auto* failure = std::get_if<PdfMaker::Failure>(&outcome.result);
    ASSERT_NE(failure, nullptr);
    EXPECT_FALSE(failure->message.empty());
}

// A note with a formula, a diagram and, below the first screen, a picture from a folder beside
// it, in a model as the window makes it: the program's resource folder and the web view's PDF
// maker.
class ExportedNote : public ::testing::Test {
protected:
    void SetUp() override {
        startToolkit();
        std::string text = "# Euler\n\nThe identity $e^{i\\pi}+1=0$ holds.\n\n```mermaid\ngraph LR\n"
                           "  Start --> Finish\n```\n\n";
        for (int i = 1; i <= 30; ++i)
            text += "Paragraph " + std::to_string(i) + " of the proof, long enough to fill a line of the page.\n\n";
        text += "![a red square](../pictures/red%20square.svg)\n\nThe last words.\n";
        vault.write("maths/Euler.md", text);
        vault.write("pictures/red square.svg",
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"240\" height=\"160\">"
                    "<rect width=\"240\" height=\"160\" fill=\"#ff0000\"/></svg>");
        Preferences(home / "preferences.json").setInteger("serverPort", 0);
        AppModel::Services services = windowTestServices(home.path());
        services.resources = ResourceBundle(Resources::bundleFolder());
        services.pdfMaker = makeWebPdfMaker(home / "tmp");
        model = std::make_unique<AppModel>(executor, std::move(services));
        model->open(vault.path());
        ASSERT_TRUE(iterateUntil([&] { return model->vault() && !model->isLoading(); }));
        model->editing().selectByPath("maths/Euler.md");
        ASSERT_TRUE(iterateUntil([&] { return model->selectedNote().has_value(); }));
    }

    // Exports the note to `name` in the output folder and answers where it went.
    fs::path exportAs(AppModel::ExportFormat format, const std::string& name) {
        const fs::path destination = out / name;
        model->exportNote(format, destination);
        EXPECT_TRUE(iterateUntil([&] {
            return model->status() == "Exported " + name || model->status().starts_with("Export failed");
        })) << model->status();
        EXPECT_EQ(model->status(), "Exported " + name);
        return destination;
    }

    TempDir home, vault, out;
    GLibMainExecutor executor;
    std::unique_ptr<AppModel> model;
};

// The pages of `pdf` drawn as PNG files at 40 dots per inch, in page order.
std::vector<fs::path> drawnPages(const fs::path& pdf, const fs::path& folder) {
    fs::create_directories(folder);
    programOutput({"pdftoppm", "-r", "40", "-png", pdf.string(), (folder / "page").string()});
    std::vector<fs::path> pages;
    for (const auto& entry : fs::directory_iterator(folder)) pages.push_back(entry.path());
    std::sort(pages.begin(), pages.end());
    return pages;
}

struct Ink {
    int drawn = 0;  // pixels that are not white
    int red = 0;    // pixels of the picture's pure red
};

Ink inkOf(const fs::path& png) {
    Ink ink;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (!picture) return ink;
    const int channels = gdk_pixbuf_get_n_channels(picture), stride = gdk_pixbuf_get_rowstride(picture);
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (p[0] < 245 || p[1] < 245 || p[2] < 245) ++ink.drawn;
            if (p[0] > 230 && p[1] < 30 && p[2] < 30) ++ink.red;
        }
    }
    g_object_unref(picture);
    return ink;
}

// The PDF shows the formula and the diagram drawn, not their source, holds the picture from
// below the first screen, and every page of it has something on it.
TEST_F(ExportedNote, ThePdfDrawsMathDiagramsAndPicturesAndEndsOnAPageWithText) {
    const fs::path pdf = exportAs(AppModel::ExportFormat::pdf, "Euler.pdf");
    const std::string text = popplerOutput("pdftotext", pdf);
    EXPECT_NE(text.find("The identity"), std::string::npos) << text;
    for (const char* source : {"e^{i", "\\pi", "$", "graph LR", "-->"})
        EXPECT_EQ(text.find(source), std::string::npos) << "printed as source: " << source << "\n" << text;
    for (const char* drawn : {"Start", "Finish", "The last words."})
        EXPECT_NE(text.find(drawn), std::string::npos) << "not drawn: " << drawn << "\n" << text;
    // Typeset, the formula's letters are mathematical italics.
    EXPECT_NE(text.find("\U0001D70B"), std::string::npos) << "no italic pi\n" << text;

    const int count = pageCount(pdf);
    ASSERT_GT(count, 1) << "thirty paragraphs and a picture take more than one page";
    const std::vector<fs::path> pages = drawnPages(pdf, out / "pages");
    ASSERT_EQ(static_cast<int>(pages.size()), count);
    int red = 0;
    for (const fs::path& page : pages) {
        const Ink ink = inkOf(page);
        EXPECT_GT(ink.drawn, 0) << page.filename() << " is blank";
        red += ink.red;
        if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR"))
            fs::copy_file(page, fs::path(keep) / ("pdf-export-" + page.filename().string()),
                          fs::copy_options::overwrite_existing);
    }
    // The picture, 240 x 160 CSS pixels, is 100 x 67 pixels at 40 dots per inch.
    EXPECT_GT(red, 4000) << "the picture is missing";
}

// A note that fills its page to the foot makes a PDF of that one page, with no blank page after
// it: the note is cut to the lines a longer one has on its first page.
TEST_F(ExportedNote, ANoteThatFillsItsPageIsOnePage) {
    auto exportLines = [&](int lines, const std::string& name) {
        std::string text;
        for (int i = 1; i <= lines; ++i) text += "Line " + std::to_string(i) + " of the page\\\n";
        vault.write(name + ".md", text + "The end\n");
        // Selected once the vault has seen the new note.
        EXPECT_TRUE(iterateUntil([&] {
            if (!model->selectedNote() || model->selectedNote()->relativePath != name + ".md") model->editing().selectByPath(name + ".md");
            return model->selectedNote() && model->selectedNote()->relativePath == name + ".md";
        }));
        return exportAs(AppModel::ExportFormat::pdf, name + ".pdf");
    };
    const fs::path longer = exportLines(80, "Longer");
    ASSERT_GT(pageCount(longer), 1);
    const std::string first = programOutput({"pdftotext", "-f", "1", "-l", "1", longer.string(), "-"});
    int onFirst = 0;
    while (first.find("Line " + std::to_string(onFirst + 1) + " of") != std::string::npos) ++onFirst;
    ASSERT_GT(onFirst, 10) << first;

    const fs::path full = exportLines(onFirst - 1, "Full");  // with "The end", as many lines
    EXPECT_EQ(pageCount(full), 1);
    for (const fs::path& page : drawnPages(full, out / "pages")) EXPECT_GT(inkOf(page).drawn, 0) << page.filename() << " is blank";
}

// Locales for LC_PAPER by name ("de_DE.UTF-8"): the system's where it has them all, else compiled
// with localedef from the system's locale sources into a folder of the test's, which LOCPATH
// names (set before the toolkit and the model start threads, and put back after the test).
class ExportedOnLocalPaper : public ExportedNote {
protected:
    void SetUp() override {
        const std::vector<std::string> wanted = {"en_US.UTF-8", "de_DE.UTF-8"};
        auto installed = [](const std::string& name) {
            locale_t made = newlocale(LC_PAPER_MASK, name.c_str(), static_cast<locale_t>(0));
            if (made) freelocale(made);
            return made != static_cast<locale_t>(0);
        };
        if (!std::all_of(wanted.begin(), wanted.end(), installed)) {
            for (const std::string& name : wanted) {
                const std::string source = name.substr(0, name.find('.'));
                const fs::path made = locales / name;
                std::vector<const char*> argv = {"localedef", "-i", source.c_str(), "-f", "UTF-8", made.c_str(), nullptr};
                int status = 0;
                if (!g_spawn_sync(nullptr, const_cast<char**>(argv.data()), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, nullptr, nullptr, &status, nullptr) ||
                    !fs::exists(made / "LC_PAPER")) {
                    missing = name + " is not installed and localedef could not make it from the system's locale sources";
                    return;
                }
            }
            environment = std::make_unique<ScopedEnvironment>(ScopedEnvironment::Variables{{"LOCPATH", locales.path().string()}});
        }
        ExportedNote::SetUp();
        saved = std::setlocale(LC_PAPER, nullptr);
    }

    void TearDown() override {
        model.reset();
        if (!saved.empty()) std::setlocale(LC_PAPER, saved.c_str());
    }

    // Sets the process's paper category as a session's LC_PAPER does when the toolkit starts.
    bool usePaperOf(const std::string& name) { return std::setlocale(LC_PAPER, name.c_str()) != nullptr; }

    TempDir locales;
    std::unique_ptr<ScopedEnvironment> environment;
    std::string missing;  // why the locales cannot be had here
    std::string saved;    // the paper category before the test
};

// The PDF is on the paper of the user's locale, not always on Letter.
TEST_F(ExportedOnLocalPaper, ThePdfIsOnThePaperOfTheLocale) {
    if (!missing.empty()) GTEST_SKIP() << missing;
    struct Case {
        const char* locale;
        const char* file;
        double width, height;  // in points
        const char* paper;     // as pdfinfo names it
    };
    const Case cases[] = {
        {"en_US.UTF-8", "Letter.pdf", 612, 792, "(letter)"},
        {"de_DE.UTF-8", "A4.pdf", 595.28, 841.89, "(A4)"},
    };
    const std::regex size(R"(Page size:\s+([0-9.]+) x ([0-9.]+) pts)");
    for (const Case& c : cases) {
        ASSERT_TRUE(usePaperOf(c.locale)) << c.locale;
        const fs::path pdf = exportAs(AppModel::ExportFormat::pdf, c.file);
        const std::string info = popplerOutput("pdfinfo", pdf);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(info, found, size)) << info;
        EXPECT_NEAR(std::stod(found[1]), c.width, 1) << c.locale << "\n" << info;
        EXPECT_NEAR(std::stod(found[2]), c.height, 1) << c.locale << "\n" << info;
        EXPECT_NE(info.find(c.paper), std::string::npos) << c.locale << "\n" << info;
        const std::string text = popplerOutput("pdftotext", pdf);
        EXPECT_NE(text.find("The last words."), std::string::npos) << c.locale << ": the note is there whole\n" << text;
    }
}

// The HTML file shows its picture wherever it is kept: opened from a folder far from the vault.
TEST_F(ExportedNote, TheHtmlFileHoldsItsPicture) {
    const fs::path html = exportAs(AppModel::ExportFormat::html, "Euler.html");
    TempDir elsewhere;
    const fs::path moved = elsewhere / "Copied.html";
    fs::copy_file(html, moved);
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
    char* uri = g_filename_to_uri(moved.c_str(), nullptr, nullptr);
    webkit_web_view_load_uri(view, uri);
    g_free(uri);
    ASSERT_TRUE(iterateUntil([&] { return !webkit_web_view_is_loading(view); }));
    EXPECT_EQ(evaluateAsync(view, "const i = document.querySelector('img'); if (!i) return 'no picture';"
                                  "i.loading = 'eager'; try { await i.decode(); } catch (e) { return 'broken'; }"
                                  "return i.naturalWidth + 'x' + i.naturalHeight;"),
              "\"240x160\"");
    g_object_unref(view);
}

}  // namespace

