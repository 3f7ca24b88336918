#include "app/ui/window_content.hpp"

#include "app/ui/first_paint.hpp"
#include "app/ui/view_binding.hpp"
#include "app/ui/web/reader_view.hpp"
#include "kit/vault/vault.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace welmora {

namespace {

// The reader following the open note: its page, its folder as base, the heading
// asked for. Its web view (and the web process that comes with it) is made the first time the
// reader shows, so a window that opens on the editor starts no reader. Its root is a box around
// the reader's view: when the window lets the box go, the reader goes and releases the view.
class ReaderContent {
public:
    ReaderContent(EditingSession& editing, VaultSession& session, NavigationStore& navigation,
                  std::function<void()> firstPagePainted, std::function<void(const std::string&)> missingFile)
        : editing_(editing), session_(session), navigation_(navigation), box_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)),
          firstPagePainted_(std::move(firstPagePainted)), missingFile_(std::move(missingFile)) {
        gtk_widget_set_hexpand(box_, TRUE);
        gtk_widget_set_vexpand(box_, TRUE);
        subscription_ = editing_.observe([this](EditingSession::Change change) {
            using Change = EditingSession::Change;
            switch (change) {
                case Change::html:
                case Change::selectedNote:
                case Change::readerScrollSlug:
                case Change::readerScrollToken: show(); break;
                default: break;
            }
        });
        vaultSubscription_ = session_.observe([this](VaultSession::Change change) {
            if (change == VaultSession::Change::vault) show();
        });
        signals_.connect(box_, "map", [this] { make(); });
    }

    GtkWidget* root() const { return box_; }

private:
    void make() {
        if (reader_) return;
        reader_ = std::make_unique<ReaderView>();
        GtkWidget* web = reader_->widget();
        gtk_widget_set_hexpand(web, TRUE);
        gtk_widget_set_vexpand(web, TRUE);
        gtk_box_append(GTK_BOX(box_), web);
        show();
    }

    void show() {
        if (!reader_) return;
        std::optional<std::filesystem::path> vaultFolder;
        if (const auto& vault = session_.vault()) vaultFolder = vault->root();
        const auto& note = editing_.selectedNote();
        reader_->update({.html = editing_.html(),
                         .noteId = note ? note->id() : std::string(),
                         .baseFolder = editing_.baseURL(),
                         .vaultFolder = std::move(vaultFolder),
                         .scrollSlug = editing_.readerScrollSlug(),
                         .scrollToken = editing_.readerScrollToken(),
                         .callbacks = {.onWikilink = [this](const std::string& target) { editing_.resolveWikilink(target); },
                                       .onTag = [this](const std::string& tag) { navigation_.selectTag(tag); },
                                       .onOpenNote = [this](const std::string& path) { editing_.selectByPath(path); },
                                       .onMissingFile = [this](const std::string& path) {
                                           if (missingFile_) missingFile_(path);
                                       },
                                       .onPageLoaded = [this] { pageLoaded(); }}});
    }

    // The first note's page has loaded: the frame that shows it is the first painted page.
    void pageLoaded() {
        if (!firstPagePainted_ || editing_.html().empty()) return;
        afterFirstFrame(reader_->widget(), std::move(firstPagePainted_));
        firstPagePainted_ = nullptr;
    }

    EditingSession& editing_;
    VaultSession& session_;
    NavigationStore& navigation_;
    GtkWidget* box_;
    std::function<void()> firstPagePainted_;
    std::function<void(const std::string&)> missingFile_;
    std::unique_ptr<ReaderView> reader_;  // none until the reader first shows
    Subscription subscription_;
    Subscription vaultSubscription_;
    ViewSignals signals_;
};

}  // namespace

GtkWidget* makeWindowContent(EditingSession& editing, VaultSession& session, NavigationStore& navigation,
                             std::function<void()> firstPagePainted, std::function<void(const std::string&)> missingFile) {
    return attachView(std::make_unique<ReaderContent>(editing, session, navigation, std::move(firstPagePainted),
                                                      std::move(missingFile)))
        ->root();
}

}  // namespace welmora
