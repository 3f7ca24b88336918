#pragma once
// "welmora slides <note.md> [--out deck.html]": writes one note as a self-contained HTML slide
// deck.
#include "cli/cli.hpp"

#include <string>

namespace welmora::WelmoraCLI {

struct SlidesOptions {
    std::string note;    // the note file as typed
    std::string output;  // "--out" as typed, else the note's path with ".slides.html" for its extension
};

// UsageError when there is no note or an option other than "--out" is given.
SlidesOptions parseSlidesOptions(const Arguments& args);

// "Slides → <output>" and 0; "slides: cannot read <note>" or "slides failed: <reason>" and 1. A
// note that cannot be read for want of descriptors or memory says so: "slides: cannot read
// <note> now: <reason>; try again shortly".
int runSlides(const SlidesOptions& options);

}  // namespace welmora::WelmoraCLI
