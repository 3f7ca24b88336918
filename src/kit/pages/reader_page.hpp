#pragma once
// Complete HTML documents around a rendered note: the in-app reader page (also what
// `welmora --dump` prints), the standalone export page (HTML file or PDF) and the error page.
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/pages/appearance.hpp"
#include "kit/pages/resources.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace welmora {

// What a page shows of a note: its frontmatter, when it has one, and its rendered body.
struct PageNote {
    const std::optional<Frontmatter>& frontmatter;
    std::string_view bodyHTML;

    PageNote(const std::optional<Frontmatter>& frontmatter, std::string_view bodyHTML)
        : frontmatter(frontmatter), bodyHTML(bodyHTML) {}
    PageNote(const RenderedNote& note)  // NOLINT: a rendered note is what pages usually show
        : frontmatter(note.frontmatter), bodyHTML(note.bodyHTML) {}
};

// Every page takes its style sheet and scripts from the resource bundle it is given; with a
// missing bundle they are left out and the page still renders.
namespace HTMLPage {

// The reader page: reader.css, the appearance's overrides and the print rules inline; the
// scripts the body needs, by sniffing it (highlighting, math, diagrams, code tools, footnote
// previews, image lightbox). `title` is used unless the frontmatter has a text title.
std::string render(const PageNote& note, std::string_view title, const std::optional<Appearance>& appearance,
                   const ResourceBundle& resources);

// The export page: reader.css and the print rules, no scripts. `paged` (PDF) also applies the
// print rules on screen, and loads the scripts that typeset its formulas and draw its diagrams
// through the asset addresses (which only the program's web views answer); the page's promise
// window.welmoraPrintReady settles once these are drawn and its pictures and fonts loaded.
std::string standalone(const PageNote& note, std::string_view title, bool paged, const ResourceBundle& resources);

// A reader-styled page showing a heading and a message.
std::string errorPage(std::string_view title, std::string_view message, const ResourceBundle& resources);

// The print rules, bare and wrapped in "@media print" with the page margin.
std::string_view printRules();
std::string wrappedPrintRules();

}  // namespace HTMLPage
}  // namespace welmora
