/*
 * Implements a GtkWidget subclass holding one child. Sideways, measure reports the child's sizes,
 * except that the minimum is lowered to minimumWidth when one is set. Heights are measured for at
 * least the child's own minimum width, and sizeAllocate never gives the child less than that width
 * either, with the bin clipping whatever overflows. setShrinkBinMinimum changes the lowered
 * minimum and queues a resize.
 */
#include "app/ui/shrink_bin.hpp"

#include <algorithm>

struct _WelmoraShrinkBin {
    GtkWidget parent_instance;
    GtkWidget* child;
    // Never below -1: setShrinkBinMinimum stores either -1 or a width of 0 or more.
    int minimumWidth;  // -1: the child's own
};

G_DEFINE_TYPE(WelmoraShrinkBin, welmora_shrink_bin, GTK_TYPE_WIDGET)

namespace {

int childMinimumWidth(WelmoraShrinkBin* self) {
    int minimum = 0;
    gtk_widget_measure(self->child, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, nullptr, nullptr, nullptr);
    return minimum;
}

void measure(GtkWidget* widget, GtkOrientation orientation, int forSize, int* minimum, int* natural, int* minimumBaseline,
             int* naturalBaseline) {
    auto* self = WELMORA_SHRINK_BIN(widget);
    *minimum = *natural = 0;
    *minimumBaseline = *naturalBaseline = -1;
    if (!self->child || !gtk_widget_should_layout(self->child)) return;
    if (orientation == GTK_ORIENTATION_HORIZONTAL) {
        gtk_widget_measure(self->child, orientation, forSize, minimum, natural, nullptr, nullptr);
        // For example, a child minimum of 600 with minimumWidth 360 asks for 360; with
        // minimumWidth 800 it stays at 600. The natural width is never changed.
        if (self->minimumWidth >= 0) *minimum = std::min(*minimum, self->minimumWidth);
        return;
    }
    // A width below the child's minimum lays the child out at its minimum.
    if (forSize >= 0) forSize = std::max(forSize, childMinimumWidth(self));
    gtk_widget_measure(self->child, orientation, forSize, minimum, natural, minimumBaseline, naturalBaseline);
}

void sizeAllocate(GtkWidget* widget, int width, int height, int baseline) {
    auto* self = WELMORA_SHRINK_BIN(widget);
    if (!self->child || !gtk_widget_should_layout(self->child)) return;
    // For example, given 360 when the child's minimum is 600, the child is laid out 600 wide from
    // the bin's left edge, and the hidden overflow cuts off the rest.
    gtk_widget_allocate(self->child, std::max(width, childMinimumWidth(self)), height, baseline, nullptr);
}

GtkSizeRequestMode requestMode(GtkWidget* widget) {
    auto* self = WELMORA_SHRINK_BIN(widget);
    // The request mode follows the child's, so a child whose height depends on its width is
    // measured that way.
    return self->child ? gtk_widget_get_request_mode(self->child) : GTK_SIZE_REQUEST_CONSTANT_SIZE;
}

// The bin expands as its child does.
void computeExpand(GtkWidget* widget, gboolean* hexpand, gboolean* vexpand) {
    auto* self = WELMORA_SHRINK_BIN(widget);
    *hexpand = self->child && gtk_widget_compute_expand(self->child, GTK_ORIENTATION_HORIZONTAL);
    *vexpand = self->child && gtk_widget_compute_expand(self->child, GTK_ORIENTATION_VERTICAL);
}

void dispose(GObject* object) {
    auto* self = WELMORA_SHRINK_BIN(object);
    // g_clear_pointer nulls child, so if dispose runs again, no second unparent is attempted.
    g_clear_pointer(&self->child, gtk_widget_unparent);
    G_OBJECT_CLASS(welmora_shrink_bin_parent_class)->dispose(object);
}

}  // namespace

static void welmora_shrink_bin_class_init(WelmoraShrinkBinClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = dispose;
    GtkWidgetClass* widgetClass = GTK_WIDGET_CLASS(klass);
    widgetClass->measure = measure;
    widgetClass->size_allocate = sizeAllocate;
    widgetClass->get_request_mode = requestMode;
    widgetClass->compute_expand = computeExpand;
}

static void welmora_shrink_bin_init(WelmoraShrinkBin* self) {
    self->child = nullptr;
    self->minimumWidth = -1;
    // What lies beyond its width is not drawn over its neighbours.
    gtk_widget_set_overflow(GTK_WIDGET(self), GTK_OVERFLOW_HIDDEN);
}

namespace welmora {

GtkWidget* newShrinkBin(GtkWidget* child) {
    auto* self = WELMORA_SHRINK_BIN(g_object_new(welmora_shrink_bin_get_type(), nullptr));
    self->child = child;
    // The bin becomes the child's parent; dispose unparents it.
    gtk_widget_set_parent(child, GTK_WIDGET(self));
    return GTK_WIDGET(self);
}

void setShrinkBinMinimum(GtkWidget* bin, std::optional<int> width) {
    auto* self = WELMORA_SHRINK_BIN(bin);
    // A negative width counts as 0, and nothing at all means -1. An unchanged value returns before
    // queueing a resize.
    const int minimum = width ? std::max(*width, 0) : -1;
    if (minimum == self->minimumWidth) return;
    self->minimumWidth = minimum;
    gtk_widget_queue_resize(bin);
}

}  // namespace welmora
