// How views are tied to GTK: a view goes with its root widget and takes its handlers with it, even
// those on objects that outlive it; a layout's root is a widget like one made in code, owned by
// the container it is put in; and every layout compiled into the program builds.
#include "app/ui/ui_resources.hpp"
#include "app/ui/view_binding.hpp"
#include "window_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using welmora::attachedView;
using welmora::attachView;
using welmora::Layout;
using welmora::ViewSignals;

// A root box with one button; counts the clicks it hears and tells when it is deleted.
class CountingView {
public:
    CountingView(int& clicks, bool& deleted) : clicks_(clicks), deleted_(deleted) {
        root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        button_ = gtk_button_new_with_label("Count");
        gtk_box_append(GTK_BOX(root_), button_);
        signals_.connect(button_, "clicked", [this] { ++clicks_; });
        signals_.connect<&CountingView::relabelled>(button_, "notify::label", this);
    }
    ~CountingView() { deleted_ = true; }

    GtkWidget* root() const { return root_; }
    GtkWidget* button() const { return button_; }

private:
    void relabelled(GObject*, GParamSpec*) { ++clicks_; }

    int& clicks_;
    bool& deleted_;
    GtkWidget* root_;
    GtkWidget* button_;
    ViewSignals signals_;
};

class ViewBindingTest : public welmora::testing::WindowTest {};

TEST_F(ViewBindingTest, AViewGoesWithItsRootAndItsHandlersGoWithIt) {
    int clicks = 0;
    bool deleted = false;
    auto* view = attachView(std::make_unique<CountingView>(clicks, deleted));
    GtkWidget* root = GTK_WIDGET(g_object_ref_sink(view->root()));
    GtkWidget* button = GTK_WIDGET(g_object_ref(view->button()));  // outlives the view

    EXPECT_EQ(attachedView<CountingView>(root), view);
    EXPECT_EQ(attachedView<CountingView>(button), nullptr) << "only the root holds its view";
    g_signal_emit_by_name(button, "clicked");
    gtk_button_set_label(GTK_BUTTON(button), "Counted");
    EXPECT_EQ(clicks, 2);

    g_object_unref(root);  // the last reference: the root is destroyed, and the view with it
    EXPECT_TRUE(deleted);
    // The button lives on; neither handler reaches the deleted view.
    g_signal_emit_by_name(button, "clicked");
    gtk_button_set_label(GTK_BUTTON(button), "Again");
    EXPECT_EQ(clicks, 2);
    g_object_unref(button);
}

TEST_F(ViewBindingTest, ALayoutsRootBelongsToTheContainerItIsPutIn) {
    GtkWidget* root = nullptr;
    GtkWidget* skip = nullptr;
    {
        Layout layout("sheets/onboarding_sheet.ui");
        root = layout.takeRoot("root");
        skip = layout.widget("skip");
        EXPECT_TRUE(gtk_widget_is_ancestor(skip, root));
    }
    // The builder is gone: the root is held by its floating reference alone, as gtk_box_new's is.
    ASSERT_TRUE(GTK_IS_BOX(root));
    EXPECT_TRUE(g_object_is_floating(root));
    g_object_add_weak_pointer(G_OBJECT(root), reinterpret_cast<gpointer*>(&root));
    g_object_add_weak_pointer(G_OBJECT(skip), reinterpret_cast<gpointer*>(&skip));

    GtkWidget* box = GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)));
    gtk_box_append(GTK_BOX(box), root);
    EXPECT_FALSE(g_object_is_floating(root));
    gtk_box_remove(GTK_BOX(box), root);
    EXPECT_EQ(root, nullptr) << "the container held the only reference";
    EXPECT_EQ(skip, nullptr);
    g_object_unref(box);
}

// Every layout compiled into the program, found under the resource prefix.
void collectLayouts(const std::string& folder, const std::string& under, std::vector<std::string>& out) {
    char** names = g_resources_enumerate_children(folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!names) return;
    for (char** name = names; *name; ++name) {
        const std::string entry = *name;
        if (entry.ends_with('/'))
            collectLayouts(folder + entry, under + entry, out);
        else if (entry.ends_with(".ui"))
            out.push_back(under + entry);
    }
    g_strfreev(names);
}

TEST_F(ViewBindingTest, EveryCompiledLayoutBuilds) {
    { Layout first("sheets/onboarding_sheet.ui"); }  // registers the layouts
    std::vector<std::string> layouts;
    collectLayouts("/org/welmora/Welmora/ui/", "", layouts);
    EXPECT_GE(layouts.size(), 3u);
    for (const auto& name : layouts) {
        SCOPED_TRACE(name);
        Layout layout(name.c_str());  // aborts on a layout that does not build
    }
}

}  // namespace
