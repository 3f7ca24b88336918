#include "app/ui/sheets/onboarding_sheet.hpp"

#include "app/model/app_model.hpp"
#include "app/model/documents_folder.hpp"
#include "app/ui/ui_resources.hpp"
#include "app/ui/view_binding.hpp"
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

// A slide from its layout (onboarding_slide.ui), filled with `kSlides[index]`.
GtkWidget* slideView(std::size_t index) {
    const Slide& slide = kSlides[index];
    g_type_ensure(ADW_TYPE_CLAMP);
    Layout layout("sheets/onboarding_slide.ui");
    GtkWidget* icon = layout.widget("icon");
    GtkIconTheme* icons = gtk_icon_theme_get_for_display(gdk_display_get_default());
    if (index == 0 && gtk_icon_theme_has_icon(icons, kAppIcon)) {
        gtk_image_set_from_icon_name(GTK_IMAGE(icon), kAppIcon);
        gtk_image_set_pixel_size(GTK_IMAGE(icon), 96);
    } else {
        gtk_image_set_from_icon_name(GTK_IMAGE(icon), slide.symbol);
        gtk_image_set_pixel_size(GTK_IMAGE(icon), 60);
        gtk_widget_add_css_class(icon, ("welmora-onboarding-tint-" + std::to_string(index)).c_str());
    }
    // Set as plain text: the layout's labels read no markup and no mnemonic.
    gtk_label_set_text(GTK_LABEL(layout.widget("title")), slide.title);
    gtk_label_set_text(GTK_LABEL(layout.widget("body")), slide.body);
    return layout.takeRoot("slide");
}

// The sheet's state: the page shown, and the widgets that follow it. Owned by the content widget.
class Onboarding {
public:
    explicit Onboarding(const SheetContext& context)
        : model_(context.model), parent_(context.parent), services_(context.services) {
        build();
    }
    Onboarding(const Onboarding&) = delete;
    Onboarding& operator=(const Onboarding&) = delete;

    GtkWidget* root() const { return root_; }
    GtkWidget* continueButton() const { return continue_; }

private:
    void build();
    void setPage(int page);
    GtkWindow* sheetWindow() const;
    void createVault();
    void openExisting();
    // Runs `open` unless `folder` is the file-system root or the home folder, for which the user
    // is asked first.
    void confirmFolder(const fs::path& folder, std::function<void()> open);
    void drawDots(cairo_t* cr) const;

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
    ViewSignals signals_;
};

void Onboarding::build() {
    installTints(gdk_display_get_default());
    Layout layout("sheets/onboarding_sheet.ui");
    root_ = layout.takeRoot("root");
    stack_ = layout.widget("slides");
    dots_ = layout.widget("dots");
    pagingControls_ = layout.widget("paging-controls");
    lastControls_ = layout.widget("last-controls");
    back_ = layout.widget("back");
    continue_ = layout.widget("continue");
    example_ = layout.widget("example");

    for (std::size_t i = 0; i < kSlides.size(); ++i) {
        gtk_stack_add_named(GTK_STACK(stack_), slideView(i), std::to_string(i).c_str());
    }

    // One dot per slide, the current one in the accent colour.
    const int count = static_cast<int>(kSlides.size());
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(dots_), count * kDot + (count - 1) * kDotSpacing);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(dots_), kDot);
    // The dots are inside the root, which owns this view: the view outlives every drawing of them.
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(dots_),
        +[](GtkDrawingArea*, cairo_t* cr, int, int, gpointer self) { static_cast<const Onboarding*>(self)->drawDots(cr); },
        this, nullptr);

    // A click leaves the keyboard where it was (the layout's buttons take no focus on a click), so
    // Return keeps reaching the default button. Skip, the example vault, and a vault chosen or
    // made close the sheet, which destroys this view: nothing is touched after those calls.
    signals_.connect(layout.widget("skip"), "clicked", [this] { model_.finishOnboarding(); });
    signals_.connect(back_, "clicked", [this] { setPage(page_ - 1); });
    signals_.connect(layout.widget("last-back"), "clicked", [this] { setPage(page_ - 1); });
    signals_.connect(continue_, "clicked", [this] { setPage(page_ + 1); });
    signals_.connect(example_, "clicked", [this] { model_.openExampleVault(); });
    signals_.connect(layout.widget("create"), "clicked", [this] { createVault(); });
    signals_.connect(layout.widget("open"), "clicked", [this] { openExisting(); });

    setPage(0);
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
                       "Choose a folder for your new vault (its “Create Folder” button makes an empty one).", "Create Vault", ""},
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
    auto* onboarding = attachView(std::make_unique<Onboarding>(context));
    SheetContent content;
    content.title = "Welcome to Welmora";
    content.content = onboarding->root();
    content.defaultWidget = onboarding->continueButton();
    content.focus = onboarding->continueButton();
    content.width = 560;
    content.height = 540;
    content.holdsWindow = false;
    return content;
}

}  // namespace welmora
