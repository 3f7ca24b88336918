#pragma once
// Draws a note's preview as a small page: the title in bold above the body's first lines, dark
// text on a light page. cairo and pango only: no toolkit, no display.
#include "thumbnailer/note_preview.hpp"

#include <string>

namespace welmora::PageDrawing {

inline constexpr int kMinimumSize = 16;
inline constexpr int kMaximumSize = 1024;

struct PageSize {
    int width = 0;
    int height = 0;
};

// A portrait page (3:4) whose long side is `size`, clamped to kMinimumSize..kMaximumSize.
PageSize pageSize(int size);

// The page as PNG bytes. The texts are laid out as plain text, never as markup. Throws Error
// when cairo cannot draw or encode it.
std::string drawPNG(const NotePreview::Preview& preview, int size);

}  // namespace welmora::PageDrawing
