#include "app/ui/detail_column.hpp"

#include "app/ui/first_paint.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>

namespace welmora {

StatusTexts statusTexts(const DocStats& stats) {
    // Plain decimal integers, no grouping; the texts have no singular form.
    StatusTexts texts{std::to_string(stats.words) + " words", std::to_string(stats.characters) + " characters", ""};
    if (stats.readingMinutes >= 1) texts.readingTime = "~" + std::to_string(stats.readingMinutes) + " min read";
    return texts;
}

namespace {

// A label showing `text` as it is: never parsed as markup or mnemonics.
GtkWidget* columnLabel(const std::string& text) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
    gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    return label;
}

GtkWidget* separator() {
    GtkWidget* label = columnLabel("·");
    gtk_widget_add_css_class(label, "dim-label");
    return label;
}

void onClicked(GtkWidget* button, std::function<void()>* fn) {
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
        fn, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
}

void onClicked(GtkWidget* button, std::function<void()> fn) { onClicked(button, new std::function<void()>(std::move(fn))); }

// A button whose child is a label of its own (not set with gtk_button_set_label) has no name for
// screen readers: it is named by its text.
void nameButton(GtkWidget* button, const char* name) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}

}  // namespace

DetailColumn::DetailColumn(Sources sources, GtkWidget* reader)
    : editing_(sources.editing),
      appearance_(sources.appearance),
      session_(sources.session),
      openExample_(std::move(sources.openExample)),
      createVault_(std::move(sources.createVault)),
      reader_(reader) {
    // The editor is the page the window opens on: it is made first, so that its first load
    // starts the web engine's processes before the rest of the window is built, while they start
    // up. The reader's web view is the one made when it first shows.
    makeEditor();

    // The column lives as long as this widget (its owner hangs it on the widget).
    stack_ = gtk_stack_new();
    gtk_widget_set_hexpand(stack_, TRUE);
    gtk_widget_set_vexpand(stack_, TRUE);

    empty_ = buildEmptyState();
    gtk_stack_add_named(GTK_STACK(stack_), empty_, "empty");
    opening_ = buildOpeningState();
    gtk_stack_add_named(GTK_STACK(stack_), opening_, "opening");

    // The note area: reader or editor, the banner above it, the status bar below.
    noteStack_ = gtk_stack_new();
    gtk_widget_set_hexpand(noteStack_, TRUE);
    gtk_widget_set_vexpand(noteStack_, TRUE);
    gtk_widget_set_hexpand(reader_, TRUE);
    gtk_widget_set_vexpand(reader_, TRUE);
    gtk_stack_add_named(GTK_STACK(noteStack_), reader_, "reader");

    // The banner stands above the note area and pushes the text down while it shows, so it
    // never hides the first lines of the note.
    banner_ = buildBanner();
    GtkWidget* note = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(note), banner_);
    gtk_box_append(GTK_BOX(note), noteStack_);
    gtk_box_append(GTK_BOX(note), buildStatusBar());
    gtk_stack_add_named(GTK_STACK(stack_), note, "note");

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
    g_signal_handlers_disconnect_by_data(editor_->widget(), this);
    editingSubscription_ = Subscription();
    appearanceSubscription_ = Subscription();
    sessionSubscription_ = Subscription();
}

void DetailColumn::makeEditor() {
    editor_ = std::make_unique<EditorView>();
    GtkWidget* web = editor_->widget();
    gtk_widget_set_hexpand(web, TRUE);
    gtk_widget_set_vexpand(web, TRUE);
    // The first editor page of a note that has loaded: the frame that shows it is a painted page.
    g_signal_connect(web, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         auto* column = static_cast<DetailColumn*>(self);
                         if (event != WEBKIT_LOAD_FINISHED || !column->editorPainted_ || !column->editing_.selectedNote()) return;
                         afterFirstFrame(column->editor_->widget(), std::move(column->editorPainted_));
                         column->editorPainted_ = nullptr;
                     }),
                     this);
    feedEditor();
}

void DetailColumn::feedEditor() {
    // The editor page stays alive across mode switches, so a visit to the reader and back keeps
    // the unsaved text in it; a fresh page (another note, a reload) starts from the model's text.
    editor_->update({.note = editing_.selectedNote(),
                    .reloadToken = editing_.editorReloadToken(),
                    .content = editing_.editorContent(),
                    .noteNames = editing_.editorNoteNames(),
                    .tags = editing_.editorTags(),
                    .appearance = appearance_.appearance(),
                    .callbacks = {.onChange = [this](const Note& n, const std::string& t) { editing_.onEditorChange(n, t); },
                                  .onSave = [this](const Note& n, const std::string& t) { editing_.onEditorSave(n, t); },
                                  .onFocus = [this](const Note& n) { editing_.onEditorFocus(n); },
                                  .onBlur = [this](const Note& n) { editing_.onEditorBlur(n); },
                                  .onWikilink = [this](const Note&, const std::string& target) {
                                      editing_.resolveWikilink(target);
                                  }},
                    // The same note's text refreshed (from disk, or a move's rewrite of its
                    // links): the page keeps its caret and scroll.
                    .inPlace = editing_.editorReloadInPlace(),
                    .readOnlyNotice = editing_.readOnlyNotice()});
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
        editor_->focusAtEnd(*noteId);
    } else if (const auto& note = editing_.selectedNote()) {
        editor_->focusAtEnd(note->id());
    }
}

std::string DetailColumn::openingTitle() const { return gtk_label_get_text(GTK_LABEL(openingTitle_)); }

std::string DetailColumn::page() const { return gtk_stack_get_visible_child_name(GTK_STACK(stack_)); }
std::string DetailColumn::noteArea() const { return gtk_stack_get_visible_child_name(GTK_STACK(noteStack_)); }
bool DetailColumn::bannerShown() const { return gtk_widget_get_visible(banner_); }

StatusTexts DetailColumn::shownStatus() const {
    return {gtk_label_get_text(GTK_LABEL(words_)), gtk_label_get_text(GTK_LABEL(characters_)),
            gtk_widget_get_visible(readingTime_) ? gtk_label_get_text(GTK_LABEL(readingTime_)) : ""};
}

GtkWidget* DetailColumn::buildEmptyState() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);

    // The application's icon when the icon theme has it, else a leaf.
    GtkIconTheme* icons = gtk_icon_theme_get_for_display(gdk_display_get_default());
    if (gtk_icon_theme_has_icon(icons, "org.welmora.Welmora")) {
        GtkWidget* image = gtk_image_new_from_icon_name("org.welmora.Welmora");
        gtk_image_set_pixel_size(GTK_IMAGE(image), 72);
        gtk_box_append(GTK_BOX(box), image);
    } else {
        GtkWidget* leaf = columnLabel("🌿");
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs, pango_attr_size_new_absolute(56 * PANGO_SCALE));
        gtk_label_set_attributes(GTK_LABEL(leaf), attrs);
        pango_attr_list_unref(attrs);
        gtk_box_append(GTK_BOX(box), leaf);
    }

    GtkWidget* title = columnLabel("No vault open");
    gtk_widget_add_css_class(title, "title-2");
    gtk_box_append(GTK_BOX(box), title);
    GtkWidget* line = columnLabel("A vault is just a folder of Markdown notes.");
    gtk_widget_add_css_class(line, "dim-label");
    gtk_box_append(GTK_BOX(box), line);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_margin_top(buttons, 4);
    GtkWidget* example = gtk_button_new();
    GtkWidget* exampleContent = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(exampleContent, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(exampleContent), gtk_image_new_from_icon_name("starred-symbolic"));
    gtk_box_append(GTK_BOX(exampleContent), columnLabel("Open the Example Vault"));
    gtk_button_set_child(GTK_BUTTON(example), exampleContent);
    nameButton(example, "Open the Example Vault");
    gtk_widget_add_css_class(example, "suggested-action");
    gtk_widget_add_css_class(example, "pill");
    onClicked(example, [this] {
        if (openExample_) openExample_();
    });
    gtk_box_append(GTK_BOX(buttons), example);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    GtkWidget* create = gtk_button_new();
    gtk_button_set_child(GTK_BUTTON(create), columnLabel("Create a New Vault…"));
    nameButton(create, "Create a New Vault…");
    onClicked(create, [this] {
        if (createVault_) createVault_();
    });
    gtk_box_append(GTK_BOX(row), create);
    // The same command as the header bar's "Open Vault", with its accelerator.
    GtkWidget* existing = gtk_button_new();
    gtk_button_set_child(GTK_BUTTON(existing), columnLabel("Open an Existing Vault…"));
    nameButton(existing, "Open an Existing Vault…");
    gtk_actionable_set_action_name(GTK_ACTIONABLE(existing), "win.open-vault");
    gtk_box_append(GTK_BOX(row), existing);
    gtk_box_append(GTK_BOX(buttons), row);
    gtk_box_append(GTK_BOX(box), buttons);
    return box;
}

GtkWidget* DetailColumn::buildOpeningState() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    openingSpinner_ = gtk_spinner_new();
    gtk_widget_set_size_request(openingSpinner_, 48, 48);
    gtk_box_append(GTK_BOX(box), openingSpinner_);
    openingTitle_ = columnLabel("");
    gtk_widget_add_css_class(openingTitle_, "title-2");
    gtk_label_set_ellipsize(GTK_LABEL(openingTitle_), PANGO_ELLIPSIZE_MIDDLE);
    gtk_box_append(GTK_BOX(box), openingTitle_);
    openingPath_ = columnLabel("");
    gtk_widget_add_css_class(openingPath_, "dim-label");
    gtk_label_set_ellipsize(GTK_LABEL(openingPath_), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(openingPath_), 60);
    gtk_box_append(GTK_BOX(box), openingPath_);
    return box;
}

GtkWidget* DetailColumn::buildBanner() {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_add_css_class(row, "welmora-conflict-banner");
    gtk_widget_add_css_class(row, "osd");
    gtk_widget_set_margin_start(row, 12);
    gtk_widget_set_margin_end(row, 12);
    gtk_widget_set_margin_top(row, 12);
    gtk_widget_set_margin_bottom(row, 12);
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning-symbolic");
    gtk_widget_add_css_class(icon, "warning");
    gtk_widget_set_margin_start(icon, 14);
    gtk_box_append(GTK_BOX(row), icon);
    GtkWidget* text = columnLabel("This file changed on disk.");
    gtk_widget_set_hexpand(text, TRUE);
    gtk_widget_set_halign(text, GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(row), text);
    GtkWidget* reload = gtk_button_new_with_label("Reload");
    onClicked(reload, [this] { editing_.reloadEditorFromDisk(); });
    gtk_box_append(GTK_BOX(row), reload);
    GtkWidget* keep = gtk_button_new_with_label("Keep Mine");
    gtk_widget_set_margin_end(keep, 14);
    onClicked(keep, [this] { editing_.keepMine(); });
    gtk_box_append(GTK_BOX(row), keep);
    for (GtkWidget* w : {reload, keep}) {
        gtk_widget_set_margin_top(w, 10);
        gtk_widget_set_margin_bottom(w, 10);
    }
    return row;
}

GtkWidget* DetailColumn::buildStatusBar() {
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_add_css_class(bar, "welmora-status-bar");
    gtk_widget_add_css_class(bar, "caption");
    gtk_widget_add_css_class(bar, "numeric");
    gtk_widget_set_margin_start(bar, 14);
    gtk_widget_set_margin_end(bar, 14);
    gtk_widget_set_margin_top(bar, 4);
    gtk_widget_set_margin_bottom(bar, 4);
    GtkWidget* space = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(space, TRUE);
    gtk_box_append(GTK_BOX(bar), space);
    words_ = columnLabel("");
    characters_ = columnLabel("");
    readingTime_ = columnLabel("");
    readingSeparator_ = separator();
    for (GtkWidget* w : {words_, characters_, readingTime_}) gtk_widget_add_css_class(w, "dim-label");
    gtk_box_append(GTK_BOX(bar), words_);
    gtk_box_append(GTK_BOX(bar), separator());
    gtk_box_append(GTK_BOX(bar), characters_);
    gtk_box_append(GTK_BOX(bar), readingSeparator_);
    gtk_box_append(GTK_BOX(bar), readingTime_);
    return bar;
}

}  // namespace welmora
