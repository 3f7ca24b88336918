#pragma once
// The page the editor web view loads to edit one note: the editor bundle cm6.js created with the
// note's text, the note names ("[[" completion) and the tags ("#" completion), reporting its
// events to the host's "editor" message handler.
#include "kit/pages/appearance.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::EditorPage {

// Where the editor's caret and view stand: the selection's ends and the first position on screen,
// as the editor counts positions in its text (one for each line end, however written), and how
// many pixels of that position's line lie above the screen.
struct Place {
    std::int64_t anchor = 0;
    std::int64_t head = 0;
    std::int64_t top = 0;
    std::int64_t offset = 0;
    friend bool operator==(const Place&, const Place&) = default;
};

// Messages the page posts: {type:"change",content}, {type:"save",content}, {type:"focus"},
// {type:"blur"}, {type:"wikilink",target}, {type:"notes"} (without `noteNames`, the editor wants
// the note names at its first "[[": the host hands them in with
// `window.WelmoraEditor.setNotes(names)`), {type:"place",anchor,head,top,offset} (the caret moved, or
// the view rested after a scroll), {type:"drawn"} (once, after the page's first frame), each with "version": the number of the text the
// editor shows, `version` for the text the page is made with, then the number last handed to
// welmoraSetContent(text, version). welmoraSetContent gives the editor a new text without
// rebuilding the page (the caret and scroll stay where they can), so the host can tell which of
// its texts a change was typed on. Never fails: text that cannot be encoded (not UTF-8) is
// written as null and the editor starts empty. With `readOnlyNotice` the editor takes no typing
// and the notice shows above it, announced to screen readers as a status. The editor opens at
// `place` (a place past the end of the text stands at its end), else at the top of the text.
std::string render(std::string_view content, const std::vector<std::string>& noteNames,
                   const std::vector<std::string>& tags, const std::optional<Appearance>& appearance,
                   const std::optional<std::string>& readOnlyNotice = std::nullopt, std::int64_t version = 0,
                   const std::optional<Place>& place = std::nullopt);

}  // namespace welmora::EditorPage
