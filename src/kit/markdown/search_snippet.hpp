#pragma once
// The text a search hit's row shows under its title: the index's snippet of the note's Markdown,
// read as prose. The snippet is a cut of the Markdown source anywhere in a note, so none of its
// marks need be closed; its marks are taken off by their shape, without parsing.
#include <string>
#include <string_view>

namespace welmora::MarkdownText {

// `snippet` without its Markdown marks, on one line: block marks at line starts (headings,
// quotes, list items and task boxes, fences, rules, table pipes and delimiter rows), emphasis,
// highlight, strikethrough and code marks, HTML tags, footnote references and callout markers
// go, and so do math's delimiters ($…$, $$…$$, a display formula over lines of its own) and its
// TeX commands, braces and script marks, also of a formula the snippet begins or ends inside;
// links, images and wikilinks (embeds too) keep their text (a wikilink its alias, else its
// target); every run of white space, line breaks included, becomes one space, and the ends are
// trimmed. Tags stay, as text of the note. Bytes beyond ASCII pass through as they are (but for
// a character that a TeX backslash takes along, which goes whole), so valid UTF-8 stays valid.
std::string snippetText(std::string_view snippet);

}  // namespace welmora::MarkdownText
