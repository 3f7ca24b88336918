// The window's PDF maker: a real page printed through WebKit, read back with poppler's tools.
#include "app/ui/web/web_pdf_maker.hpp"
#include "kit/support/files.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"

#include <filesystem>
#include <variant>

namespace {

namespace fs = std::filesystem;
using namespace welmora;
using namespace welmora::testing;

// Runs a poppler tool on `pdf` and answers what it printed.
std::string popplerOutput(const char* tool, const fs::path& pdf) {
    const char* argv[] = {tool, pdf.c_str(), "-", nullptr};
    if (std::string(tool) == "pdfinfo") argv[2] = nullptr;
    char* out = nullptr;
    int status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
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

}  // namespace
