#include "app/ui/web/web_pdf_maker.hpp"

#include "app/ui/view_binding.hpp"
#include "app/ui/web/hosted_web_view.hpp"
#include "kit/support/error.hpp"
#include "kit/support/files.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <system_error>
#include <utility>

namespace welmora {

namespace fs = std::filesystem;

namespace {

// The body of the function the job waits on before it prints: the fonts, then the page's own
// promise, for at most 20 seconds (a runaway script does not hold the export forever).
constexpr const char* kAwaitReady =
    "await document.fonts.ready;"
    "if (window.welmoraPrintReady)"
    "    await Promise.race([window.welmoraPrintReady, new Promise(function(r) { setTimeout(r, 20000); })]);"
    "return true;";

// The paper of the user's locale: its LC_PAPER category, which glibc answers for the locales it
// knows (A4 in most of the world, Letter in North America), else GTK's guess from the locale's
// name. Read at each export, so the export follows the process's locale as it stands.
GtkPaperSize* localPaper() { return gtk_paper_size_new(gtk_paper_size_get_default()); }

// A length on paper in CSS pixels (96 to the inch), as the web view lays pages out.
int cssPixels(double points) { return static_cast<int>(points * 96.0 / 72.0 + 0.5); }

std::string fileURI(const fs::path& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string result = uri ? uri : "";
    g_free(uri);
    return result;
}

// One page being laid out and printed. Its web view, print operation and temporary folder go
// with it.
class PdfJob {
public:
    using Report = std::function<void(PdfMaker::Result)>;

    PdfJob(const std::string& html, const fs::path& baseFolder, const fs::path& tempParent, Report report)
        : report_(std::move(report)) {
        std::string pattern = (tempParent / "welmora-pdf-XXXXXX").string();
        std::error_code ec;
        fs::create_directories(tempParent, ec);
        if (char* made = g_mkdtemp_full(pattern.data(), 0700)) {
            folder_ = fs::path(made);
        } else {
            fail("Could not make a temporary folder for the PDF");
            return;
        }
        content_ = webkit_user_content_manager_new();
        view_ = newHostedWebView(content_);
        // The page is laid out as wide and high as the paper it is printed on.
        paper_ = localPaper();
        gtk_widget_set_size_request(GTK_WIDGET(view_), cssPixels(gtk_paper_size_get_width(paper_, GTK_UNIT_POINTS)),
                                    cssPixels(gtk_paper_size_get_height(paper_, GTK_UNIT_POINTS)));
        signals_.connect<&PdfJob::loadChanged>(view_, "load-changed", this);
        signals_.connect<&PdfJob::loadFailed>(view_, "load-failed", this);
        std::string base = fileURI(baseFolder);
        if (!base.empty() && base.back() != '/') base += '/';
        webkit_web_view_load_html(view_, html.c_str(), base.empty() ? nullptr : base.c_str());
    }

    ~PdfJob() {
        signals_.disconnectAll();
        if (cancel_) {
            g_cancellable_cancel(cancel_);
            g_object_unref(cancel_);
        }
        if (operation_) g_object_unref(operation_);
        if (paper_) gtk_paper_size_free(paper_);
        if (view_) {
            g_object_unref(view_);
            g_object_unref(content_);
        }
        removeFolder();
    }

    PdfJob(const PdfJob&) = delete;
    PdfJob& operator=(const PdfJob&) = delete;

private:
    void fail(std::string message) { finish(PdfMaker::Failure{std::move(message)}); }

    void finish(PdfMaker::Result result) {
        removeFolder();
        if (report_) std::exchange(report_, nullptr)(std::move(result));
    }

    void removeFolder() {
        if (folder_.empty()) return;
        std::error_code ec;
        fs::remove_all(folder_, ec);
        folder_.clear();
    }

    void loadChanged(WebKitWebView* view, WebKitLoadEvent event) {
        if (event != WEBKIT_LOAD_FINISHED || failedLoad_ || cancel_) return;
        // Print once the page's fonts are ready, so the text is set in them, and once the page
        // says it is drawn (PdfMaker::make), for no longer than a while.
        cancel_ = g_cancellable_new();
        // The answer may come after the job is gone: it finds the job through a weak reference.
        webkit_web_view_call_async_javascript_function(view, kAwaitReady, -1, nullptr, nullptr, nullptr, cancel_,
                                                       fontsReady, new std::weak_ptr<PdfJob*>(self_));
    }

    gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError* error) {
        failedLoad_ = true;
        fail(std::string("The page could not be laid out: ") + error->message);
        return TRUE;
    }

    static void fontsReady(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<PdfJob*>> job(static_cast<std::weak_ptr<PdfJob*>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);  // a page without font support prints all the same
        if (auto self = job->lock()) (*self)->print();
    }

    void print() {
        output_ = folder_ / "page.pdf";
        GtkPrintSettings* settings = gtk_print_settings_new();
        gtk_print_settings_set_printer(settings, "Print to File");
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, fileURI(output_).c_str());
        GtkPageSetup* setup = gtk_page_setup_new();
        gtk_page_setup_set_paper_size_and_default_margins(setup, paper_);
        operation_ = webkit_print_operation_new(view_);
        webkit_print_operation_set_print_settings(operation_, settings);
        webkit_print_operation_set_page_setup(operation_, setup);
        g_object_unref(settings);
        g_object_unref(setup);
        signals_.connect<&PdfJob::printFailed>(operation_, "failed", this);
        signals_.connect<&PdfJob::printFinished>(operation_, "finished", this);
        webkit_print_operation_print(operation_);
    }

    void printFailed(WebKitPrintOperation*, GError* error) { printError_ = error->message; }

    void printFinished(WebKitPrintOperation*) {
        if (!printError_.empty()) {
            fail("The PDF could not be made: " + printError_);
            return;
        }
        std::string bytes;
        try {
            bytes = files::readFile(output_);
        } catch (const std::exception&) {
        }
        if (bytes.empty())
            fail("The PDF could not be made");
        else
            finish(std::move(bytes));
    }

    std::shared_ptr<PdfJob*> self_ = std::make_shared<PdfJob*>(this);
    Report report_;
    fs::path folder_;
    fs::path output_;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitPrintOperation* operation_ = nullptr;
    GtkPaperSize* paper_ = nullptr;
    GCancellable* cancel_ = nullptr;
    bool failedLoad_ = false;
    std::string printError_;
    ViewSignals signals_;  // of the view and the print operation
};

class WebPdfMaker final : public PdfMaker, public std::enable_shared_from_this<WebPdfMaker> {
public:
    explicit WebPdfMaker(fs::path tempParent) : tempParent_(std::move(tempParent)) {}

    void make(std::string html, fs::path baseFolder, std::function<void(Result)> done) override {
        const std::uint64_t run = ++run_;
        job_.reset();  // abandons the job in flight: its folder goes, it never reports
        job_ = std::make_unique<PdfJob>(html, baseFolder, tempParent_,
                                        [weak = weak_from_this(), run, done = std::move(done)](Result result) mutable {
                                            deliverLater(std::move(weak), run, std::move(done), std::move(result));
                                        });
    }

private:
    struct Delivery {
        std::weak_ptr<WebPdfMaker> maker;
        std::uint64_t run;
        std::function<void(Result)> done;
        Result result;
    };

    // The job reports from inside its own signals; the result is handed over from an idle
    // source, where the job can also be let go.
    static void deliverLater(std::weak_ptr<WebPdfMaker> maker, std::uint64_t run, std::function<void(Result)> done,
                             Result result) {
        auto* delivery = new Delivery{std::move(maker), run, std::move(done), std::move(result)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) {
                auto* d = static_cast<Delivery*>(data);
                auto maker = d->maker.lock();
                if (maker && maker->run_ == d->run) {
                    maker->job_.reset();
                    if (d->done) std::exchange(d->done, nullptr)(std::move(d->result));
                }
                return G_SOURCE_REMOVE;
            },
            delivery, [](gpointer data) { delete static_cast<Delivery*>(data); });
    }

    fs::path tempParent_;
    std::uint64_t run_ = 0;
    std::unique_ptr<PdfJob> job_;
};

}  // namespace

std::shared_ptr<PdfMaker> makeWebPdfMaker(std::optional<fs::path> tempParent) {
    return std::make_shared<WebPdfMaker>(tempParent ? *tempParent : fs::path(g_get_tmp_dir()));
}

}  // namespace welmora
