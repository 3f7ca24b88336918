/*
 * Draws a NotePreview::Preview on a cairo image surface of pageSize's dimensions and returns it as
 * PNG bytes in a string. drawPNG paints the page and its one-pixel edge and fixes the font
 * options. It then lays out the title with textLayout, at most three lines, and places the joined
 * body lines below the title's measured height, cut to the room left above the bottom margin. The
 * unique_ptr aliases built on Freer release each cairo and pango object when drawPNG returns or
 * throws, and appendBytes gathers the encoder's output.
 */
#include "thumbnailer/page_drawing.hpp"

#include "kit/support/error.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace welmora::PageDrawing {

namespace {

struct Colour {
    double r, g, b;
};
constexpr Colour kPage{0.988, 0.988, 0.980};
constexpr Colour kEdge{0.80, 0.80, 0.78};
constexpr Colour kTitle{0.11, 0.11, 0.12};
constexpr Colour kBody{0.30, 0.30, 0.32};

// Turns a C free function into a deleter type, so each handle below is released by its matching
// cairo or pango call.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const noexcept { Free(p); }
};
using Surface = std::unique_ptr<cairo_surface_t, Freer<cairo_surface_t, cairo_surface_destroy>>;
using Context = std::unique_ptr<cairo_t, Freer<cairo_t, cairo_destroy>>;
using FontOptions = std::unique_ptr<cairo_font_options_t, Freer<cairo_font_options_t, cairo_font_options_destroy>>;
using FontDescription = std::unique_ptr<PangoFontDescription, Freer<PangoFontDescription, pango_font_description_free>>;

// g_object_unref takes a gpointer, not a PangoLayout*, so it cannot be Freer's argument itself and
// is wrapped here.
void unref(PangoLayout* layout) { g_object_unref(layout); }
using Layout = std::unique_ptr<PangoLayout, Freer<PangoLayout, unref>>;

void setColour(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// A layout of plain text (pango_layout_set_text: angle brackets and ampersands are text) in
// the given font, wrapped to `width` pixels and cut with an ellipsis after `height`: a positive
// height in pixels, or a negative count of lines.
Layout textLayout(cairo_t* cr, const std::string& text, double fontPixels, bool bold, double width, int height) {
    Layout layout(pango_cairo_create_layout(cr));
    FontDescription font(pango_font_description_from_string("Sans"));
    // The size is in Pango units; the floor of one pixel keeps a tiny page from asking for a
    // zero-sized font.
    pango_font_description_set_absolute_size(font.get(), std::max(1.0, fontPixels) * PANGO_SCALE);
    pango_font_description_set_weight(font.get(), bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    // Pango reads a negative height as a line count and a positive one in Pango units, so only
    // positive heights are scaled: -3 stays three lines, while 100 pixels become 100 *
    // PANGO_SCALE.
    pango_layout_set_height(layout.get(), height < 0 ? height : height * PANGO_SCALE);
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    return layout;
}

// cairo calls this for each chunk of PNG output. `closure` is the string handed to
// cairo_surface_write_to_png_stream, and the chunks are appended in order.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

PageSize pageSize(int size) {
    const int height = std::clamp(size, kMinimumSize, kMaximumSize);
    // The width is three quarters of the height, rounded: 256 gives (768 + 2) / 4 = 192, and 16
    // gives (48 + 2) / 4 = 12.
    return PageSize{(height * 3 + 2) / 4, height};
}

std::string drawPNG(const NotePreview::Preview& preview, int size) {
    const PageSize page = pageSize(size);
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, page.width, page.height));
    Context cr(cairo_create(surface.get()));
    // A failed surface shows up here, because cairo hands back a context in an error state rather
    // than null.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) throw Error("Cannot draw the thumbnail");

    setColour(cr.get(), kPage);
    cairo_paint(cr.get());
    setColour(cr.get(), kEdge);
    cairo_set_line_width(cr.get(), 1.0);
    // The half-pixel offsets centre the one-pixel line on a pixel row, so the edge is one sharp
    // pixel wide.
    cairo_rectangle(cr.get(), 0.5, 0.5, page.width - 1.0, page.height - 1.0);
    cairo_stroke(cr.get());

    // The same glyph outlines whatever the screen settings: no hinting, grey antialiasing.
    FontOptions options(cairo_font_options_create());
    cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr.get(), options.get());

    const double h = page.height;
    // For a 256-pixel page: margin round(17.92) = 18, text width 192 - 36 = 156, title font 19.2
    // pixels.
    const double margin = std::max(1.0, std::round(h * 0.07));
    const double width = page.width - 2 * margin;
    Layout title = textLayout(cr.get(), preview.title, h * 0.075, true, width, -3);
    setColour(cr.get(), kTitle);
    cairo_move_to(cr.get(), margin, margin);
    pango_cairo_show_layout(cr.get(), title.get());

    int titleHeight = 0;
    pango_layout_get_pixel_size(title.get(), nullptr, &titleHeight);
    const double bodyTop = margin + titleHeight + std::round(h * 0.03);
    // This is zero or negative when the title fills the page, and then no body is drawn.
    const int bodyHeight = static_cast<int>(h - margin - bodyTop);
    if (!preview.lines.empty() && bodyHeight > 0) {
        std::string body;
        for (const std::string& line : preview.lines) {
            if (!body.empty()) body += '\n';
            body += line;
        }
        Layout layout = textLayout(cr.get(), body, h * 0.045, false, width, bodyHeight);
        setColour(cr.get(), kBody);
        cairo_move_to(cr.get(), margin, bodyTop);
        pango_cairo_show_layout(cr.get(), layout.get());
    }

    // Finishes cairo's pending drawing before the encoder reads the pixels.
    cairo_surface_flush(surface.get());
    std::string png;
    if (cairo_surface_write_to_png_stream(surface.get(), appendBytes, &png) != CAIRO_STATUS_SUCCESS) {
        throw Error("Cannot encode the thumbnail");
    }
    return png;
}

}  // namespace welmora::PageDrawing
