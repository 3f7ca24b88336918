/*
 * Builds the settings "About" page: an Adwaita preferences page with one group holding a centred
 * vertical box. The box shows the app icon, name and version, a blurb, a divider, an optional
 * support link and a legal line. Every widget is made once in the constructor and never changes
 * afterwards. buildAboutPage moves the AboutPage into attachView and returns its root widget. The
 * support button calls AppInfo::contactSupport with the stored address and URI launcher.
 */
#include "app/ui/settings/app_info.hpp"
#include "app/ui/settings/settings_pages.hpp"
#include "app/ui/settings/settings_rows.hpp"
#include "app/ui/view_binding.hpp"

#include <memory>
#include <string>

namespace welmora {

namespace {

using namespace settings_rows;

// The same name is used both to ask the icon theme whether the icon exists and to create the
// image.
constexpr const char* kIcon = "org.welmora.Welmora";

class AboutPage {
public:
    // The address and launcher are copied into members because the support button's handler reads
    // them later through this.
    AboutPage(std::string supportAddress, UriLauncher openURI)
        : supportAddress_(std::move(supportAddress)), openURI_(std::move(openURI)) {
        root_ = adw_preferences_page_new();
        adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(root_), "About");
        adw_preferences_page_set_icon_name(ADW_PREFERENCES_PAGE(root_), "help-about-symbolic");
        GtkWidget* aboutGroup = adw_preferences_group_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
        gtk_widget_set_halign(box, GTK_ALIGN_FILL);
        gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
        // All four margin setters share one signature, so a single loop gives the box a 24-pixel
        // margin on every side.
        for (auto side : {&gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom, &gtk_widget_set_margin_start,
                          &gtk_widget_set_margin_end})
            side(box, 24);
        // A width of -1 leaves the width free, while the box asks for at least 360 pixels of
        // height.
        gtk_widget_set_size_request(box, -1, 360);

        // The application icon, when the icon theme has it.
        if (gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gdk_display_get_default()), kIcon)) {
            GtkWidget* icon = gtk_image_new_from_icon_name(kIcon);
            gtk_image_set_pixel_size(GTK_IMAGE(icon), 84);
            gtk_box_append(GTK_BOX(box), icon);
        }

        GtkWidget* names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
        GtkWidget* name = plainLabel(AppInfo::appName());
        gtk_widget_add_css_class(name, "title-2");
        GtkWidget* version = plainLabel("Version " + AppInfo::version());
        gtk_widget_add_css_class(version, "dim-label");
        gtk_box_append(GTK_BOX(names), name);
        gtk_box_append(GTK_BOX(names), version);
        gtk_box_append(GTK_BOX(box), names);

        GtkWidget* blurb = plainLabel("A native Markdown vault reader & publisher.");
        gtk_label_set_wrap(GTK_LABEL(blurb), TRUE);
        gtk_label_set_justify(GTK_LABEL(blurb), GTK_JUSTIFY_CENTER);
        gtk_widget_add_css_class(blurb, "dim-label");
        gtk_box_append(GTK_BOX(box), blurb);

        GtkWidget* divider = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        // The divider asks for 220 pixels of width and is centred, so it does not stretch across
        // the page.
        gtk_widget_set_size_request(divider, 220, -1);
        gtk_widget_set_halign(divider, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(box), divider);

        GtkWidget* contact = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        // The support row only when this build names an address: none is made up.
        GtkWidget* support = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
        gtk_widget_set_halign(support, GTK_ALIGN_CENTER);
        GtkWidget* supportLabel = plainLabel("Support:");
        gtk_widget_add_css_class(supportLabel, "dim-label");
        GtkWidget* supportLink = gtk_button_new_with_label(supportAddress_.c_str());
        gtk_widget_add_css_class(supportLink, "link");
        gtk_widget_add_css_class(supportLink, "flat");
        // The handler reads supportAddress_ and openURI_ when clicked, not when connected.
        signals_.connect(supportLink, "clicked", [this] { AppInfo::contactSupport(supportAddress_, openURI_); });
        gtk_box_append(GTK_BOX(support), supportLabel);
        gtk_box_append(GTK_BOX(support), supportLink);
        // The support row is always built; an empty address only hides it, which leaves the button
        // in place with an empty label.
        gtk_widget_set_visible(support, !supportAddress_.empty());
        gtk_box_append(GTK_BOX(contact), support);
        GtkWidget* legal = plainLabel("© The Welmora developers. Provided as is, without warranty.");
        gtk_widget_add_css_class(legal, "caption");
        gtk_widget_add_css_class(legal, "dim-label");
        gtk_box_append(GTK_BOX(contact), legal);
        gtk_box_append(GTK_BOX(box), contact);

        adw_preferences_group_add(ADW_PREFERENCES_GROUP(aboutGroup), box);
        adw_preferences_page_add(ADW_PREFERENCES_PAGE(root_), ADW_PREFERENCES_GROUP(aboutGroup));
    }

    GtkWidget* root() const { return root_; }

private:
    std::string supportAddress_;
    UriLauncher openURI_;
    ViewSignals signals_;
    GtkWidget* root_ = nullptr;
};

}  // namespace

// The caller gets only the root widget; the AboutPage object itself is handed to attachView.
GtkWidget* buildAboutPage(const std::string& supportAddress, const UriLauncher& openURI) {
    return attachView(std::make_unique<AboutPage>(supportAddress, openURI))->root();
}

}  // namespace welmora
