#pragma once
// Screenshots of widgets as the toolkit draws them, and a loose comparison with reference
// pictures: both are scaled down and compared by their mean difference per colour channel, so
// small changes of anti-aliasing pass and a changed layout or colour scheme does not.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

namespace welmora::testing {

// Draws `widget` at its present size into a PNG at `path`; false when it has no size yet or
// nothing to draw.
inline bool saveScreenshot(GtkWidget* widget, const std::filesystem::path& path) {
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    if (width <= 0 || height <= 0) return false;
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    bool saved = false;
    if (node) {
        GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
        const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
        saved = gdk_texture_save_to_png(texture, path.c_str());
        g_object_unref(texture);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return saved;
}

// The mean difference per channel (0 to 255) of two pictures scaled to 160 x 100; nothing when
// either cannot be read.
inline std::optional<double> meanDifference(const std::filesystem::path& a, const std::filesystem::path& b) {
    constexpr int kWidth = 160, kHeight = 100;
    auto load = [](const std::filesystem::path& path) -> GdkPixbuf* {
        GdkPixbuf* full = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        if (!full) return nullptr;
        GdkPixbuf* small = gdk_pixbuf_scale_simple(full, kWidth, kHeight, GDK_INTERP_BILINEAR);
        g_object_unref(full);
        return small;
    };
    GdkPixbuf* first = load(a);
    GdkPixbuf* second = load(b);
    std::optional<double> result;
    if (first && second) {
        const int n1 = gdk_pixbuf_get_n_channels(first), n2 = gdk_pixbuf_get_n_channels(second);
        const int s1 = gdk_pixbuf_get_rowstride(first), s2 = gdk_pixbuf_get_rowstride(second);
        const guchar* p1 = gdk_pixbuf_read_pixels(first);
        const guchar* p2 = gdk_pixbuf_read_pixels(second);
        double sum = 0;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                for (int c = 0; c < 3; ++c) sum += std::abs(int(p1[y * s1 + x * n1 + c]) - int(p2[y * s2 + x * n2 + c]));
            }
        }
        result = sum / (double(kWidth) * kHeight * 3);
    }
    if (first) g_object_unref(first);
    if (second) g_object_unref(second);
    return result;
}

}  // namespace welmora::testing
