// Note export: the selected note written as a standalone HTML page, a Word document, an ePub
// or a PDF. Reading, rendering, pandoc and writing run on the model's worker, so the window
// keeps responding; the PDF is laid out by the injected maker on the main thread. Every format
// carries the note's pictures that the vault holds, read from the note's folder, and nothing else
// the note names.
#include "app/model/app_model.hpp"
#include "app/model/app_model_batch.hpp"

#include "kit/markdown/markdown_renderer.hpp"
#include "kit/pages/reader_page.hpp"
#include "kit/publish/document_export.hpp"
#include "kit/publish/export_images.hpp"
#include "kit/support/files.hpp"
#include "kit/vault/vault.hpp"

#include <unordered_map>
#include <utility>

namespace welmora {

namespace fs = std::filesystem;

namespace {

std::string exportedStatus(const fs::path& destination) { return "Exported " + destination.filename().string(); }
std::string failedStatus(const std::string& reason) { return "Export failed: " + reason; }

}  // namespace

void AppModel::exportNote(ExportFormat format, const fs::path& destination) {
    if (!editing_.selectedNote() || !session_.vault() || !session_.links()) return;
    const Note note = *editing_.selectedNote();

    // Links to missing notes are marked as in the reader. The index belongs to the main thread,
    // so what it says about each of the note's links is taken along.
    auto resolved = std::make_shared<std::unordered_map<std::string, bool>>();
    for (const Wikilink& link : session_.links()->outgoingLinks(note))
        resolved->emplace(link.raw, session_.links()->isResolved(link, &note));

    const std::uint64_t run = format == ExportFormat::pdf ? ++pdfExportRun_ : 0;
    runService([this, format, destination, note, resolved, run, root = session_.vault()->root(),
                resources = services_.resources, pandoc = services_.documentExport]() -> std::function<void()> {
        std::optional<std::string> text;
        try {
            text = files::readTextFileIfReadable(note.url);
        } catch (const IOError& e) {
            // Out of descriptors or memory: the export fails for now, and says so.
            return [this, status = failedStatus(NoteOperations::describe(e)), run] {
                if (run == 0 || run == pdfExportRun_) setStatus(status);
            };
        }
        if (!text) return {};  // deleted or unreadable: nothing to report
        // The page carries the note's pictures: the HTML file is read wherever it is saved, and the
        // PDF's web view reads no files of the vault.
        auto render = [&] {
            RenderedNote rendered = MarkdownRenderer::render(*text, [&resolved](const Wikilink& link) {
                auto found = resolved->find(link.raw);
                return found == resolved->end() || found->second;
            });
            rendered.bodyHTML = DocumentExport::embedImages(rendered.bodyHTML, root, note.folder());
            return rendered;
        };
        std::string status;
        try {
            switch (format) {
                case ExportFormat::docx:
                case ExportFormat::epub: {
                    // The document takes the note's pictures as the site does, and says which it
                    // went without.
                    const std::vector<DocumentExport::LeftOutPicture> leftOut = DocumentExport::viaPandoc(
                        *text, destination, format == ExportFormat::docx ? "docx" : "epub",
                        DocumentExport::NotePlace{root, note.folder()}, pandoc);
                    status = exportedStatus(destination);
                    if (!leftOut.empty()) status += "; " + DocumentExport::leftOutSummary(leftOut);
                    return [this, status, run] {
                        if (run == 0 || run == pdfExportRun_) setStatus(status);
                    };
                }
                case ExportFormat::html:
                    files::writeAtomically(destination, HTMLPage::standalone(render(), note.name(), false, resources));
                    break;
                case ExportFormat::pdf: {
                    std::string page = HTMLPage::standalone(render(), note.name(), true, resources);
                    return [this, run, destination, note, page = std::move(page)]() mutable {
                        startPdf(run, destination, note, std::move(page));
                    };
                }
            }
            status = exportedStatus(destination);
        } catch (const std::exception& e) {
            status = failedStatus(NoteOperations::describe(e));
        }
        return [this, status, run] {
            if (run == 0 || run == pdfExportRun_) setStatus(status);
        };
    });
}

void AppModel::startPdf(std::uint64_t run, const fs::path& destination, const Note& note, std::string page) {
    if (run != pdfExportRun_) return;  // a newer export was asked for meanwhile
    if (!services_.pdfMaker) {
        setStatus(failedStatus("PDF export is not available"));
        return;
    }
    setStatus("Exporting PDF\u2026");
    // Relative image addresses are resolved against the note's folder, as in the reader.
    fs::path base = note.url.parent_path();
    services_.pdfMaker->make(
        std::move(page), std::move(base),
        [main = &main_, alive = std::weak_ptr<int>(alive_), this, run, destination](PdfMaker::Result result) {
            main->post([alive, this, run, destination, result = std::move(result)]() mutable {
                if (!alive.lock() || run != pdfExportRun_) return;  // gone, or abandoned for a newer one
                Batch batch(*this);
                if (auto* failure = std::get_if<PdfMaker::Failure>(&result)) {
                    setStatus(failedStatus(failure->message));
                    return;
                }
                runService([this, run, destination, bytes = std::get<std::string>(std::move(result))] {
                    std::string status = exportedStatus(destination);
                    try {
                        files::writeAtomically(destination, bytes);
                    } catch (const std::exception& e) {
                        status = failedStatus(NoteOperations::describe(e));
                    }
                    return std::function<void()>([this, run, status] {
                        if (run == pdfExportRun_) setStatus(status);
                    });
                });
            });
        });
}

}  // namespace welmora
