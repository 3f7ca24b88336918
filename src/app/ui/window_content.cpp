#include "app/ui/window_content.hpp"

#include "app/ui/first_paint.hpp"
#include "app/ui/web/reader_view.hpp"
#include "kit/vault/vault.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace welmora {

namespace {

// The reader following the model: the selected note's page, its folder as base, the heading
// asked for. Lives as long as the widget.
class ReaderContent {
public:
    ReaderContent(AppModel& model, std::function<void()> firstPagePainted)
        : model_(model), firstPagePainted_(std::move(firstPagePainted)) {
        subscription_ = model_.observe([this](Field field) {
            switch (field) {
                case Field::html:
                case Field::selectedNote:
                case Field::vault:
                case Field::readerScrollSlug:
                case Field::readerScrollToken: show(); break;
                default: break;
            }
        });
        show();
    }

    GtkWidget* widget() const { return reader_.widget(); }

private:
    void show() {
        std::optional<std::filesystem::path> vaultFolder;
        if (const Vault* vault = model_.vault()) vaultFolder = vault->root();
        reader_.update({.html = model_.html(),
                        .baseFolder = model_.baseURL(),
                        .vaultFolder = std::move(vaultFolder),
                        .scrollSlug = model_.readerScrollSlug(),
                        .scrollToken = model_.readerScrollToken(),
                        .callbacks = {.onWikilink = [this](const std::string& target) { model_.resolveWikilink(target); },
                                      .onTag = [this](const std::string& tag) { model_.selectTag(tag); },
                                      .onOpenNote = [this](const std::string& path) { model_.selectByPath(path); },
                                      .onPageLoaded = [this] { pageLoaded(); }}});
    }

    // The first note's page has loaded: the frame that shows it is the first painted page.
    void pageLoaded() {
        if (!firstPagePainted_ || model_.html().empty()) return;
        afterFirstFrame(reader_.widget(), std::move(firstPagePainted_));
        firstPagePainted_ = nullptr;
    }

    AppModel& model_;
    std::function<void()> firstPagePainted_;
    ReaderView reader_;
    Subscription subscription_;
};

}  // namespace

GtkWidget* makeWindowContent(AppModel& model, std::function<void()> firstPagePainted) {
    // The reader keeps its web view alive, so the reader's life hangs on a box around the view:
    // when the window lets the box go, the reader goes and releases the view.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    auto* content = new ReaderContent(model, std::move(firstPagePainted));
    gtk_widget_set_hexpand(content->widget(), TRUE);
    gtk_widget_set_vexpand(content->widget(), TRUE);
    gtk_box_append(GTK_BOX(box), content->widget());
    g_object_set_data_full(G_OBJECT(box), "welmora-reader-content", content,
                           [](gpointer p) { delete static_cast<ReaderContent*>(p); });
    return box;
}

}  // namespace welmora
