#include "app/ui/detail_column.hpp"

#include "app/ui/first_paint.hpp"
#include "app/ui/ui_resources.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>

namespace welmora {

namespace {

// What the editor shows: the editing session's note and text, drawn with the appearance.
EditorView::Input editorInput(EditingSession& editing, AppearanceStore& appearance, EditorView::Callbacks callbacks) {
    return {.note = editing.selectedNote(),
            .reloadToken = editing.editorReloadToken(),
            .content = editing.editorContent(),
            .noteNames = editing.editorNoteNames(),
            .tags = editing.editorTags(),
            .appearance = appearance.appearance(),
            .callbacks = std::move(callbacks),
            // The same note's text refreshed (from disk, or a move's rewrite of its links): the
            // page keeps its caret and scroll.
            .inPlace = editing.editorReloadInPlace(),
            .readOnlyNotice = editing.readOnlyNotice()};
}

}  // namespace

std::unique_ptr<EditorView> DetailColumn::startEditor(EditingSession& editing, AppearanceStore& appearance) {
    auto editor = std::make_unique<EditorView>();
    editor->update(editorInput(editing, appearance, {}));
    return editor;
}

StatusTexts statusTexts(const DocStats& stats) {
    // Plain decimal integers, no grouping; the texts have no singular form.
    StatusTexts texts{std::to_string(stats.words) + " words", std::to_string(stats.characters) + " characters", ""};
    if (stats.readingMinutes >= 1) texts.readingTime = "~" + std::to_string(stats.readingMinutes) + " min read";
    return texts;
}

namespace {

// The application's icon when the icon theme has it, else a leaf.
GtkWidget* applicationIcon() {
    GtkIconTheme* icons = gtk_icon_theme_get_for_display(gdk_display_get_default());
    if (gtk_icon_theme_has_icon(icons, "org.welmora.Welmora")) {
        GtkWidget* image = gtk_image_new_from_icon_name("org.welmora.Welmora");
        gtk_image_set_pixel_size(GTK_IMAGE(image), 72);
        return image;
    }
    GtkWidget* leaf = gtk_label_new("🌿");
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_size_new_absolute(56 * PANGO_SCALE));
    gtk_label_set_attributes(GTK_LABEL(leaf), attrs);
    pango_attr_list_unref(attrs);
    return leaf;
}

// The conflict banner's look, as GNOME's banners have it in both themes: the accent colour at a
// third over the window's background, a little padding, the buttons a size smaller than pills.
void installBannerStyle() {
    static bool installed = false;
    GdkDisplay* display = gdk_display_get_default();
    if (installed || !display) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    ".welmora-banner { background-color: alpha(@accent_bg_color, 0.3); padding: 6px; }\n"
                                    ".welmora-banner > label { margin: 0 12px; }\n"
                                    ".welmora-banner > button.pill { padding: 5px 17px; min-height: 24px; }\n",
                                    -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    installed = true;
}

}  // namespace

DetailColumn::DetailColumn(Sources sources, const Layout& layout, GtkWidget* reader)
    : editing_(sources.editing),
      appearance_(sources.appearance),
      session_(sources.session),
      openExample_(std::move(sources.openExample)),
      createVault_(std::move(sources.createVault)),
      reader_(reader) {
    // The editor is the page the window opens on: it is made first (or was made before the
    // window, startEditor), so that its first load starts the web engine's processes while the
    // rest of the window is built. The reader's web view is the one made when it first shows.
    makeEditor(std::move(sources.editor));

    // The column's pages come from the window's layout (main_window.ui): the empty state, the
    // opening state and the note area with its banner and status bar.
    stack_ = layout.widget("detail-stack");
    empty_ = layout.widget("empty-state");
    gtk_box_prepend(GTK_BOX(empty_), applicationIcon());
    signals_.connect(layout.widget("open-example"), "clicked", [this] {
        if (openExample_) openExample_();
    });
    signals_.connect(layout.widget("create-vault"), "clicked", [this] {
        if (createVault_) createVault_();
    });
    opening_ = layout.widget("opening-state");
    openingSpinner_ = layout.widget("opening-spinner");
    openingTitle_ = layout.widget("opening-title");
    openingPath_ = layout.widget("opening-path");
    openingProgress_ = layout.widget("opening-progress");

    banner_ = layout.widget("banner");
    installBannerStyle();
    signals_.connect(layout.widget("reload"), "clicked", [this] { editing_.reloadEditorFromDisk(); });
    signals_.connect(layout.widget("keep-mine"), "clicked", [this] { editing_.keepMine(); });
    words_ = layout.widget("words");
    characters_ = layout.widget("characters");
    readingSeparator_ = layout.widget("reading-separator");
    readingTime_ = layout.widget("reading-time");

    // The note area: the reader (made by its owner) or the editor (made below).
    noteStack_ = layout.widget("note-stack");
    gtk_widget_set_hexpand(reader_, TRUE);
    gtk_widget_set_vexpand(reader_, TRUE);
    gtk_stack_add_named(GTK_STACK(noteStack_), reader_, "reader");

    // The open note and its editor; the appearance the editor page is drawn with; the vault
    // being opened.
    editingSubscription_ = editing_.observe([this](EditingSession::Change change) {
        using Change = EditingSession::Change;
        switch (change) {
            case Change::selectedNote:
            case Change::editorReloadToken:
            case Change::editorContent:
            case Change::editorNoteNames:
            case Change::editorTags: feedEditor(); break;
            default: break;
        }
        show();
    });
    appearanceSubscription_ = appearance_.observe([this](AppearanceStore::Change) {
        feedEditor();
        show();
    });
    sessionSubscription_ = session_.observe([this](VaultSession::Change change) {
        if (change == VaultSession::Change::opening) show();
    });
    gtk_stack_add_named(GTK_STACK(noteStack_), editor_->widget(), "editor");
    show();
}

DetailColumn::~DetailColumn() {
    signals_.disconnectAll();
    editingSubscription_.cancel();
    appearanceSubscription_.cancel();
    sessionSubscription_.cancel();
}

void DetailColumn::makeEditor(std::unique_ptr<EditorView> started) {
    editor_ = started ? std::move(started) : std::make_unique<EditorView>();
    GtkWidget* web = editor_->widget();
    gtk_widget_set_hexpand(web, TRUE);
    gtk_widget_set_vexpand(web, TRUE);
    signals_.connect<&DetailColumn::editorLoadChanged>(web, "load-changed", this);
    feedEditor();
}

void DetailColumn::editorLoadChanged(WebKitWebView*, WebKitLoadEvent event) {
    // The first editor page of a note that has loaded: the frame that shows it is a painted page.
    if (event != WEBKIT_LOAD_FINISHED || !editorPainted_ || !editing_.selectedNote()) return;
    afterFirstFrame(editor_->widget(), std::move(editorPainted_));
    editorPainted_ = nullptr;
}

void DetailColumn::feedEditor() {
    // The editor page stays alive across mode switches, so a visit to the reader and back keeps
    // the unsaved text in it; a fresh page (another note, a reload) starts from the model's text.
    // A page already loading for the same note and token (a started editor's first page) stays;
    // only the handlers change.
    editor_->update(editorInput(editing_, appearance_,
                                {.onChange = [this](const Note& n, const std::string& t, std::int64_t basedOn) {
                                     editing_.onEditorChange(n, t, basedOn);
                                 },
                                 .onSave = [this](const Note& n, const std::string& t, std::int64_t basedOn) {
                                     editing_.onEditorSave(n, t, basedOn);
                                 },
                                 .onFocus = [this](const Note& n) { editing_.onEditorFocus(n); },
                                 .onBlur = [this](const Note& n) { editing_.onEditorBlur(n); },
                                 .onWikilink = [this](const Note&, const std::string& target) {
                                     editing_.resolveWikilink(target);
                                 }}));
}

void DetailColumn::show() {
    const bool hasNote = editing_.selectedNote().has_value();
    // While a vault is read there is no note to show yet, but there is a vault on its way: the
    // empty state is for when there is none.
    const auto& opening = session_.openingFolder();
    const bool showOpening = !hasNote && opening.has_value();
    if (showOpening) {
        const std::string name = opening->filename().string();
        gtk_label_set_text(GTK_LABEL(openingTitle_), ("Opening \u201C" + name + "\u201D\u2026").c_str());
        gtk_label_set_text(GTK_LABEL(openingPath_), opening->string().c_str());
    }
    gtk_spinner_set_spinning(GTK_SPINNER(openingSpinner_), showOpening);
    // The reading runs on the model's worker and tells nobody of each note: while the opening
    // state shows, its count is read a few times a second.
    if (showOpening && !progressTimer_.pending()) {
        progressTimer_.every(std::chrono::milliseconds(200), [this] {
            showProgress();
            return true;
        });
    } else if (!showOpening) {
        progressTimer_.cancel();
    }
    showProgress();
    // The note area first, then the page: showing the note page maps the note area's visible
    // child, and only the one the mode asks for is to be mapped (a mapped reader makes its view).
    const bool reading = editing_.isReadingPreview();
    // Without a note the note area is hidden.
    gtk_stack_set_visible_child_name(GTK_STACK(noteStack_), reading ? "reader" : "editor");
    gtk_stack_set_visible_child_name(GTK_STACK(stack_), hasNote ? "note" : showOpening ? "opening" : "empty");
    gtk_widget_set_visible(banner_, !reading && editing_.fileChangedOnDisk());

    const StatusTexts texts = statusTexts(editing_.stats());
    gtk_label_set_text(GTK_LABEL(words_), texts.words.c_str());
    gtk_label_set_text(GTK_LABEL(characters_), texts.characters.c_str());
    gtk_label_set_text(GTK_LABEL(readingTime_), texts.readingTime.c_str());
    gtk_widget_set_visible(readingSeparator_, !texts.readingTime.empty());
    gtk_widget_set_visible(readingTime_, !texts.readingTime.empty());
}

void DetailColumn::focusEditor(const std::optional<std::string>& noteId) {
    if (editing_.isReadingPreview()) return;
    if (noteId) {
        editor_->focus(*noteId);
    } else if (const auto& note = editing_.selectedNote()) {
        editor_->focus(note->id());
    }
}

void DetailColumn::focusEditorAtEnd(const std::string& noteId) {
    if (!editing_.isReadingPreview()) editor_->focusAtEnd(noteId);
}

void DetailColumn::showProgress() {
    const auto progress = progressTimer_.pending() ? session_.openingProgress() : std::nullopt;
    gtk_widget_set_visible(openingProgress_, progress.has_value());
    if (!progress) return;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(openingProgress_), double(progress->indexed) / double(progress->notes));
    const std::string text = "Read " + std::to_string(progress->indexed) + " of " + std::to_string(progress->notes) + " notes";
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(openingProgress_), text.c_str());
}

std::string DetailColumn::openingProgressText() const {
    if (!gtk_widget_get_visible(openingProgress_)) return "";
    const char* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(openingProgress_));
    return text ? text : "";
}

std::string DetailColumn::openingTitle() const { return gtk_label_get_text(GTK_LABEL(openingTitle_)); }

std::string DetailColumn::page() const { return gtk_stack_get_visible_child_name(GTK_STACK(stack_)); }
std::string DetailColumn::noteArea() const { return gtk_stack_get_visible_child_name(GTK_STACK(noteStack_)); }
bool DetailColumn::bannerShown() const { return gtk_widget_get_visible(banner_); }

StatusTexts DetailColumn::shownStatus() const {
    return {gtk_label_get_text(GTK_LABEL(words_)), gtk_label_get_text(GTK_LABEL(characters_)),
            gtk_widget_get_visible(readingTime_) ? gtk_label_get_text(GTK_LABEL(readingTime_)) : ""};
}

}  // namespace welmora
