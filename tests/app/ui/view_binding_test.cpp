// How views are tied to GTK: a view goes with its root widget and takes its handlers with it, even
// those on objects that outlive it; a view's timer or idle callback runs as asked and goes with
// it, its source removed once and only once; a layout's root is a widget like one made in code,
// owned by the container it is put in; and every layout compiled into the program builds.
#include "app/ui/ui_resources.hpp"
#include "app/ui/view_binding.hpp"
#include "window_fixture.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using welmora::attachedView;
using welmora::attachView;
using welmora::Layout;
using welmora::ViewSignals;
using welmora::ViewSource;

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

// Counts GLib's warnings and criticals (a source removed twice is one: "Source ID ... was not
// found") while it lives.
class GLibComplaints {
public:
    GLibComplaints()
        : handler_(g_log_set_handler("GLib", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), &GLibComplaints::heard, this)) {}
    ~GLibComplaints() { g_log_remove_handler("GLib", handler_); }
    GLibComplaints(const GLibComplaints&) = delete;
    GLibComplaints& operator=(const GLibComplaints&) = delete;

    const std::vector<std::string>& heard() const { return heard_; }

private:
    static void heard(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
        static_cast<GLibComplaints*>(self)->heard_.emplace_back(message);
    }
    guint handler_;
    std::vector<std::string> heard_;
};

// Runs the main loop for `time`.
void runMainLoopFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(1000);
    }
}

// Runs the main loop until `done`, for 5 s at most; answers `done`.
template <typename Done>
bool runMainLoopUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return done();
}

TEST(ViewSource, CallbacksRunAsAskedAndForgetTheirSourceAfterTheirLastCall) {
    const GLibComplaints complaints;
    {
        ViewSource once;
        ViewSource idle;
        ViewSource every;
        int onceRan = 0;
        int idleRan = 0;
        int ticks = 0;
        once.after(std::chrono::milliseconds(5), [&] {
            EXPECT_FALSE(once.pending()) << "forgotten before its only call";
            ++onceRan;
        });
        idle.idle(G_PRIORITY_DEFAULT_IDLE, [&] { ++idleRan; });
        every.every(std::chrono::milliseconds(1), [&] {
            EXPECT_TRUE(every.pending()) << "a repeating one is waiting until it answers";
            return ++ticks < 3;
        });
        EXPECT_TRUE(once.pending() && idle.pending() && every.pending());
        EXPECT_EQ(onceRan + idleRan + ticks, 0) << "never inside the call";
        ASSERT_TRUE(runMainLoopUntil([&] { return onceRan == 1 && idleRan == 1 && ticks == 3; }));
        EXPECT_FALSE(once.pending() || idle.pending() || every.pending());
        runMainLoopFor(std::chrono::milliseconds(30));
        EXPECT_EQ(onceRan, 1);
        EXPECT_EQ(idleRan, 1);
        EXPECT_EQ(ticks, 3);
        once.cancel();  // nothing waits: nothing is removed
    }
    EXPECT_TRUE(complaints.heard().empty()) << complaints.heard().front();
}

// A callback that waits is removed by cancel(), by another started in its place and when its
// holder goes; it never runs after.
TEST(ViewSource, ACallbackThatWaitsGoesWithCancelReplacementAndItsHolder) {
    const GLibComplaints complaints;
    std::vector<std::string> ran;
    {
        ViewSource cancelled;
        ViewSource replaced;
        cancelled.idle(G_PRIORITY_DEFAULT, [&] { ran.push_back("cancelled"); });
        cancelled.cancel();
        EXPECT_FALSE(cancelled.pending());
        replaced.every(std::chrono::milliseconds(1), [&] {
            ran.push_back("replaced timer");
            return true;
        });
        replaced.idle(G_PRIORITY_DEFAULT, [&] { ran.push_back("replacement"); });
        {
            ViewSource gone;
            gone.after(std::chrono::milliseconds(1), [&] { ran.push_back("gone"); });
        }
        ASSERT_TRUE(runMainLoopUntil([&] { return !replaced.pending(); }));
        runMainLoopFor(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"replacement"}));
    EXPECT_TRUE(complaints.heard().empty()) << complaints.heard().front();
}

// A last call may start the next callback on the same holder, and a callback may end its own
// holder (a view that goes in its own timer).
TEST(ViewSource, ACallbackMayStartTheNextOrEndItsHolder) {
    const GLibComplaints complaints;
    {
        ViewSource chain;
        int links = 0;
        std::function<void()> link = [&] {
            if (++links < 3) chain.idle(G_PRIORITY_DEFAULT, link);
        };
        chain.idle(G_PRIORITY_DEFAULT, link);
        // A repeating one that stops itself and starts a one-off in its place.
        ViewSource retry;
        bool retried = false;
        retry.every(std::chrono::milliseconds(1), [&] {
            retry.cancel();
            retry.after(std::chrono::milliseconds(1), [&] { retried = true; });
            return false;
        });
        ASSERT_TRUE(runMainLoopUntil([&] { return links == 3 && retried; }));
        EXPECT_FALSE(chain.pending() || retry.pending());

        for (const bool repeating : {false, true}) {
            auto holder = std::make_unique<ViewSource>();
            int calls = 0;
            if (repeating) {
                holder->every(std::chrono::milliseconds(1), [&] {
                    ++calls;
                    holder.reset();
                    return true;
                });
            } else {
                holder->idle(G_PRIORITY_DEFAULT, [&] {
                    ++calls;
                    holder.reset();
                });
            }
            ASSERT_TRUE(runMainLoopUntil([&] { return holder == nullptr; }));
            runMainLoopFor(std::chrono::milliseconds(10));
            EXPECT_EQ(calls, 1) << (repeating ? "repeating" : "once");
        }
    }
    EXPECT_TRUE(complaints.heard().empty()) << complaints.heard().front();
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
