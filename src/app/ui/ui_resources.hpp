#pragma once
// The window's static layouts: GtkBuilder files beside their views in src/app/ui, listed in
// window.gresource.xml and compiled into the program. A view builds its layout while it is made,
// takes the widgets it needs by their ids and connects their signals itself, through its
// ViewSignals; rows that come from data are still made in code.
//
//     Layout layout("sheets/onboarding_sheet.ui");
//     root_ = layout.takeRoot("root");
//     continue_ = layout.widget("continue");
#include <gtk/gtk.h>

namespace welmora {

class Layout {
public:
    // Builds the layout `name` ("sheets/onboarding_sheet.ui"). A layout that is missing or does
    // not build is a fault of the program, not of the user's data: it aborts.
    explicit Layout(const char* name);
    ~Layout();
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    // The widget with `id`; aborts when the layout has none.
    GtkWidget* widget(const char* id) const;
    // The menu with `id` (a <menu>, or a <section> or <submenu> given an id); aborts when the
    // layout has none. The layout's reference goes with it: a caller that keeps the menu takes
    // one of its own.
    GMenu* menu(const char* id) const;
    // The widget with `id` as a widget made in code is: held by a floating reference, so it
    // belongs to the container it is put in (the rest of the layout goes with the builder).
    GtkWidget* takeRoot(const char* id) const;

private:
    GtkBuilder* builder_;
};

}  // namespace welmora
