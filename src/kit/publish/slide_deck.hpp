#pragma once
// A note as a slide deck: one self-contained HTML file that opens from disk. The note's body is
// cut into slides (at "---" lines, else at "## " headings), each slide is rendered as the reader
// renders a note, and the style sheets and scripts the slides need are copied into the page, so
// the deck needs no other file; its pictures come in through the caller (deck_pictures.hpp).
// Nothing here touches a file except the resource bundle's.
#include "kit/pages/resources.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::SlideDeck {

// What a cutting rule makes of one line of the body.
enum class LineRole {
    separator,   // ends the current slide and is dropped
    slideStart,  // ends the current slide and is the first line of the next
    ordinary,    // joins the current slide
};

using Classifier = std::function<LineRole(std::string_view line)>;

// The slides of a note body (the text after the frontmatter), each trimmed of white space and
// line breaks at both ends and never empty. Lines that are "---" (spaces and tabs around them
// ignored) separate slides; without such a line, lines beginning with "## " start slides;
// without either, the whole body is one slide. Code fences are not looked into.
std::vector<std::string> splitSlides(std::string_view body);

// Groups lines into slides by the role `classify` gives each line; empty slides are dropped.
std::vector<std::string> group(const std::vector<std::string_view>& lines, const Classifier& classify);

// The script element that starts the highlighter, math renderer and diagram library (each only
// when asked for) and then runs the deck's navigation: arrow keys, Page Up/Down, space, Home,
// End, clicks in the left or right half, and the slide number in the address's fragment.
std::string navAndInitScript(bool highlight, bool math, bool mermaid);

// The address a local src value of a slide takes in the deck (a data: address, for a deck that
// needs no other file); nothing leaves it as written.
using PictureAddress = std::function<std::optional<std::string>(std::string_view src)>;

// The deck of a whole note's text (frontmatter included; it is not shown) titled `title`. The
// assets come from `resources`; a missing or unreadable one (or one that is not UTF-8) is left
// empty and the deck still opens. Every src attribute of the slides whose value is local (not
// a web or data: address) is given to `pictures`, when there is one. Never fails.
std::string render(std::string_view text, std::string_view title, const ResourceBundle& resources,
                   const PictureAddress& pictures = {});

// `html` with every local src value of its elements replaced by what `pictures` gives for it.
std::string withPictures(const std::string& html, const PictureAddress& pictures);

}  // namespace welmora::SlideDeck
