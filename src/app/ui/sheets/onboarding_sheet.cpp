#include "app/ui/sheets/onboarding_sheet.hpp"

#include "app/model/documents_folder.hpp"
#include "kit/pages/sample_vault.hpp"

#include <adwaita.h>
#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace welmora {

namespace fs = std::filesystem;

namespace {

// One slide: its icon (a symbolic icon of the theme, drawn in `tint`, a CSS colour), title and
// body. The first slide shows the application's icon instead when the icon theme has it.
struct Slide {
    const char* symbol;
    const char* tint;
    const char* title;
    const char* body;
};

constexpr std::array<Slide, 5> kSlides{{
    {"emoji-nature-symbolic", "@green_4", "Welcome to Welmora 🌿",
     "A native Markdown vault reader & publisher. Your notes are plain .md files in a folder you control — no "
     "lock-in, no database."},
    {"x-office-document-symbolic", "@blue_3", "Read & edit",
     "Live-preview Markdown: callouts, code with copy + line numbers, tables, math, and Mermaid diagrams. Tune "
     "typography and theme to taste."},
    {"emblem-shared-symbolic", "@purple_3", "Connect ideas",
     "Link notes with [[wikilinks]], follow backlinks, explore the graph, and group with #tags — your own little wiki."},
    {"starred-symbolic", "@orange_3", "AI enhance (optional)",
     "Bring your own key — Anthropic, OpenAI, Gemini, or a local model — for summaries, drafting, and smarter "
     "linking. Always additive, never a rewrite."},
    {"web-browser-symbolic", "#2190a4", "Publish",
     "Turn published notes into a fast static site with search, a graph, and tag pages — and deploy to GitHub "
     "Pages in one click."},
}};
constexpr int kLastPage = static_cast<int>(kSlides.size()) - 1;

constexpr const char* kAppIcon = "org.welmora.Welmora";
constexpr int kDot = 7;         // a page dot's diameter
constexpr int kDotSpacing = 8;  // between two dots

// The slides' tints as CSS classes, installed once per display.
void installTints(GdkDisplay* display) {
    constexpr const char* kKey = "welmora-onboarding-tints";
    if (g_object_get_data(G_OBJECT(display), kKey)) return;
    std::string css;
    for (std::size_t i = 0; i < kSlides.size(); ++i) {
        css += ".welmora-onboarding-tint-" + std::to_string(i) + " { color: " + kSlides[i].tint + "; }\n";
    }
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(display), kKey, provider, g_object_unref);
}

GtkWidget* plainLabel(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
    gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
    return label;
}

GtkWidget* slideView(std::size_t index) {
    const Slide& slide = kSlides[index];
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
    gtk_widget_set_margin_start(box, 40);
    gtk_widget_set_margin_end(box, 40);
    gtk_widget_set_hexpand(box, TRUE);
    gtk_widget_set_vexpand(box, TRUE);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);

    GtkIconTheme* icons = gtk_icon_theme_get_for_display(gdk_display_get_default());
    GtkWidget* icon = nullptr;
    if (index == 0 && gtk_icon_theme_has_icon(icons, kAppIcon)) {
        icon = gtk_image_new_from_icon_name(kAppIcon);
        gtk_image_set_pixel_size(GTK_IMAGE(icon), 96);
    } else {
        icon = gtk_image_new_from_icon_name(slide.symbol);
        gtk_image_set_pixel_size(GTK_IMAGE(icon), 60);
        gtk_widget_add_css_class(icon, ("welmora-onboarding-tint-" + std::to_string(index)).c_str());
    }
    gtk_widget_set_size_request(icon, -1, 96);
    gtk_box_append(GTK_BOX(box), icon);

    GtkWidget* title = plainLabel(slide.title);
    gtk_widget_add_css_class(title, "title-1");
    gtk_label_set_wrap(GTK_LABEL(title), TRUE);
    gtk_label_set_justify(GTK_LABEL(title), GTK_JUSTIFY_CENTER);
    gtk_box_append(GTK_BOX(box), title);

    // The body, in regular weight, wraps within 430 pixels and is never cut short.
    GtkWidget* body = plainLabel(slide.body);
    gtk_widget_add_css_class(body, "title-3");
    gtk_widget_add_css_class(body, "dim-label");
    PangoAttrList* regular = pango_attr_list_new();
    pango_attr_list_insert(regular, pango_attr_weight_new(PANGO_WEIGHT_NORMAL));
    gtk_label_set_attributes(GTK_LABEL(body), regular);
    pango_attr_list_unref(regular);
    gtk_label_set_wrap(GTK_LABEL(body), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(body), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_justify(GTK_LABEL(body), GTK_JUSTIFY_CENTER);
    GtkWidget* clamp = adw_clamp_new();
    adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 430);
    adw_clamp_set_tightening_threshold(ADW_CLAMP(clamp), 430);
    adw_clamp_set_child(ADW_CLAMP(clamp), body);
    gtk_box_append(GTK_BOX(box), clamp);
    return box;
}

// The sheet's state: the page shown, and the widgets that follow it. Owned by the content widget.
class Onboarding {
public:
    explicit Onboarding(const SheetContext& context)
        : model_(context.model), parent_(context.parent), services_(context.services) {}

    SheetContent build();

private:
    void setPage(int page);
    GtkWindow* sheetWindow() const;
    void createVault();
    void openExisting();
    // Runs `open` unless `folder` is the file-system root or the home folder, for which the user
    // is asked first.
    void confirmFolder(const fs::path& folder, std::function<void()> open);
    void drawDots(cairo_t* cr) const;
    // A button calling `action` on this sheet; the action must not touch the sheet after a model
    // call that may close it.
    GtkWidget* button(const char* label, void (*action)(Onboarding&));

    AppModel& model_;
    GtkWindow* parent_;
    FrameServices services_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // expires with the sheet
    int page_ = 0;
    GtkWidget* root_ = nullptr;
    GtkWidget* stack_ = nullptr;
    GtkWidget* dots_ = nullptr;
    GtkWidget* pagingControls_ = nullptr;
    GtkWidget* lastControls_ = nullptr;
    GtkWidget* back_ = nullptr;
    GtkWidget* continue_ = nullptr;
    GtkWidget* example_ = nullptr;
};

GtkWidget* Onboarding::button(const char* label, void (*action)(Onboarding&)) {
    GtkWidget* widget = gtk_button_new_with_label(label);
    gtk_button_set_use_underline(GTK_BUTTON(widget), FALSE);
    // A click leaves the keyboard where it was, so Return keeps reaching the default button.
    gtk_widget_set_focus_on_click(widget, FALSE);
    g_object_set_data(G_OBJECT(widget), "welmora-onboarding-action", reinterpret_cast<gpointer>(action));
    g_signal_connect(widget, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                         auto act = reinterpret_cast<void (*)(Onboarding&)>(
                             g_object_get_data(G_OBJECT(b), "welmora-onboarding-action"));
                         act(*static_cast<Onboarding*>(self));
                     }),
                     this);
    return widget;
}

SheetContent Onboarding::build() {
    installTints(gdk_display_get_default());

    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(root_, 560, 540);

    // Skip, at the top right of every page.
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_margin_top(top, 16);
    gtk_widget_set_margin_end(top, 16);
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    gtk_box_append(GTK_BOX(top), spacer);
    GtkWidget* skip = button("Skip", [](Onboarding& self) { self.model_.finishOnboarding(); });
    gtk_widget_add_css_class(skip, "flat");
    gtk_widget_add_css_class(skip, "dim-label");
    gtk_box_append(GTK_BOX(top), skip);
    gtk_box_append(GTK_BOX(root_), top);

    // The slides; a change of page fades the old one out and the new one in.
    stack_ = gtk_stack_new();
    gtk_stack_set_transition_type(GTK_STACK(stack_), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
    gtk_stack_set_hhomogeneous(GTK_STACK(stack_), TRUE);
    gtk_stack_set_vhomogeneous(GTK_STACK(stack_), TRUE);
    gtk_widget_set_vexpand(stack_, TRUE);
    for (std::size_t i = 0; i < kSlides.size(); ++i) {
        gtk_stack_add_named(GTK_STACK(stack_), slideView(i), std::to_string(i).c_str());
    }
    gtk_box_append(GTK_BOX(root_), stack_);

    // One dot per slide, the current one in the accent colour; they do not react to clicks.
    dots_ = gtk_drawing_area_new();
    const int count = static_cast<int>(kSlides.size());
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(dots_), count * kDot + (count - 1) * kDotSpacing);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(dots_), kDot);
    gtk_widget_set_halign(dots_, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_bottom(dots_, 18);
    gtk_widget_set_can_target(dots_, FALSE);
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(dots_),
        +[](GtkDrawingArea*, cairo_t* cr, int, int, gpointer self) { static_cast<Onboarding*>(self)->drawDots(cr); },
        this, nullptr);
    gtk_box_append(GTK_BOX(root_), dots_);

    // Pages before the last: Back (from the second page on) and Continue.
    GtkWidget* controls = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_margin_bottom(controls, 28);
    pagingControls_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(pagingControls_, GTK_ALIGN_CENTER);
    back_ = button("Back", [](Onboarding& self) { self.setPage(self.page_ - 1); });
    gtk_widget_set_valign(back_, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(pagingControls_), back_);
    continue_ = button("Continue", [](Onboarding& self) { self.setPage(self.page_ + 1); });
    gtk_widget_add_css_class(continue_, "suggested-action");
    gtk_widget_add_css_class(continue_, "pill");
    gtk_box_append(GTK_BOX(pagingControls_), continue_);
    gtk_box_append(GTK_BOX(controls), pagingControls_);

    // The last page: the three ways to get a vault, and Back.
    lastControls_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_halign(lastControls_, GTK_ALIGN_CENTER);
    example_ = button("Open the Example Vault", [](Onboarding& self) { self.model_.openExampleVault(); });
    gtk_widget_add_css_class(example_, "suggested-action");
    gtk_widget_add_css_class(example_, "pill");
    gtk_widget_set_size_request(example_, 260, -1);
    gtk_widget_set_halign(example_, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(lastControls_), example_);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(row), button("Create a New Vault…", [](Onboarding& self) { self.createVault(); }));
    gtk_box_append(GTK_BOX(row), button("Open an Existing Vault…", [](Onboarding& self) { self.openExisting(); }));
    gtk_box_append(GTK_BOX(lastControls_), row);
    GtkWidget* lastBack = button("Back", [](Onboarding& self) { self.setPage(self.page_ - 1); });
    gtk_widget_add_css_class(lastBack, "flat");
    gtk_widget_add_css_class(lastBack, "dim-label");
    gtk_widget_set_halign(lastBack, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(lastBack, 2);
    gtk_box_append(GTK_BOX(lastControls_), lastBack);
    gtk_box_append(GTK_BOX(controls), lastControls_);
    gtk_box_append(GTK_BOX(root_), controls);

    setPage(0);

    SheetContent content;
    content.title = "Welcome to Welmora";
    content.content = root_;
    content.defaultWidget = continue_;
    content.focus = continue_;
    content.width = 560;
    content.height = 540;
    return content;
}

void Onboarding::setPage(int page) {
    if (page < 0 || page > kLastPage) return;
    page_ = page;
    gtk_stack_set_visible_child_name(GTK_STACK(stack_), std::to_string(page).c_str());
    const bool last = page == kLastPage;
    gtk_widget_set_visible(pagingControls_, !last);
    gtk_widget_set_visible(lastControls_, last);
    gtk_widget_set_visible(back_, page >= 1);
    gtk_widget_queue_draw(dots_);

    // Return takes the page's default button: Continue, or on the last page the example vault.
    GtkWidget* wanted = last ? example_ : continue_;
    if (GtkRoot* root = gtk_widget_get_root(root_); root && GTK_IS_WINDOW(root)) {
        gtk_window_set_default_widget(GTK_WINDOW(root), wanted);
        gtk_widget_grab_focus(wanted);
    }
}

void Onboarding::drawDots(cairo_t* cr) const {
    GtkStyleContext* style = gtk_widget_get_style_context(dots_);
    GdkRGBA accent{0.21f, 0.52f, 0.89f, 1.0f};
    if (!gtk_style_context_lookup_color(style, "accent_bg_color", &accent)) {
        gtk_style_context_lookup_color(style, "accent_color", &accent);
    }
    // The others: the secondary text colour (the foreground as dimmed labels show it) at 0.3.
    GdkRGBA other;
    gtk_style_context_get_color(style, &other);
    other.alpha *= 0.55f * 0.3f;
    for (int i = 0; i < static_cast<int>(kSlides.size()); ++i) {
        gdk_cairo_set_source_rgba(cr, i == page_ ? &accent : &other);
        const double radius = kDot / 2.0;
        cairo_arc(cr, i * (kDot + kDotSpacing) + radius, radius, radius, 0, 2 * G_PI);
        cairo_fill(cr);
    }
}

GtkWindow* Onboarding::sheetWindow() const {
    GtkRoot* root = gtk_widget_get_root(root_);
    return root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : parent_;
}

void Onboarding::createVault() {
    if (!services_.chooser) return;
    std::weak_ptr<bool> alive = alive_;
    services_.chooser(sheetWindow(),
                      {ChooserRequest::Kind::createFolder,
                       "Choose a folder for your new vault (use “New Folder” to make an empty one).", "Create Vault", ""},
                      [this, alive](std::optional<fs::path> folder) {
                          if (!folder || alive.expired()) return;
                          confirmFolder(*folder, [&model = model_, folder = *folder] {
                              // The welcome note goes only into a folder without notes at its top.
                              SampleVault::seedWelcomeIfEmpty(folder);
                              model.open(folder);
                          });
                      });
}

void Onboarding::openExisting() {
    if (!services_.chooser) return;
    std::weak_ptr<bool> alive = alive_;
    services_.chooser(sheetWindow(), {ChooserRequest::Kind::openFolder, "Choose a folder of Markdown notes", "Open Vault", ""},
                      [this, alive](std::optional<fs::path> folder) {
                          if (!folder || alive.expired()) return;
                          confirmFolder(*folder, [&model = model_, folder = *folder] { model.open(folder); });
                      });
}

void Onboarding::confirmFolder(const fs::path& folder, std::function<void()> open) {
    const char* home = g_get_home_dir();
    if (!needsVaultConfirmation(folder, home ? fs::path(home) : fs::path())) {
        open();
        return;
    }
    if (!services_.confirm) return;
    std::weak_ptr<bool> alive = alive_;
    services_.confirm(sheetWindow(), "Open “" + folder.string() + "” as a vault?",
                      "Every file below it would be watched and offered to agents through the local server.", "Open",
                      "", [alive, open = std::move(open)](ConfirmAnswer answer) {
                          if (answer == ConfirmAnswer::accept && !alive.expired()) open();
                      });
}

}  // namespace

SheetContent buildOnboardingSheet(const SheetContext& context) {
    auto* onboarding = new Onboarding(context);
    SheetContent content = onboarding->build();
    g_object_set_data_full(G_OBJECT(content.content), "welmora-onboarding", onboarding,
                           [](gpointer p) { delete static_cast<Onboarding*>(p); });
    return content;
}

}  // namespace welmora
