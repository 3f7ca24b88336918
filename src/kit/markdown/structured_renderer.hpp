#pragma once
// A document as collapsible sections, one per heading up to a level, with an optional table of
// contents and the summaries and key points of an enhance plan. The body HTML comes from
// HTMLRenderer; this file only lays it out by the headings the renderer reports.
#include "kit/markdown/html_renderer.hpp"

#include <cmark-gfm.h>

#include <set>
#include <string>
#include <vector>

namespace welmora {

struct EnhancePlan;

struct StructuredRenderOptions {
    int sectionLevel = 2;          // headings up to this level start sections
    bool openByDefault = true;     // sections start expanded (a plan may say otherwise per section)
    bool includeTOC = false;       // a table of contents, when there are two sections or more
    const EnhancePlan* plan = nullptr;  // summaries and key points; null: none
    // Wikilinks and footnote references, as for HTMLRenderer (outlineLevel and sectionLevel there
    // are set from the fields above).
    HTMLRenderer::RenderOptions render{};
};

struct StructuredResult {
    std::string html;
    std::vector<Wikilink> wikilinks;
    std::set<std::string> referencedFootnotes;
};

StructuredResult renderStructured(cmark_node* document, const StructuredRenderOptions& options);

}  // namespace welmora
