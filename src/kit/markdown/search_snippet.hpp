#pragma once
// The text a search hit's row shows under its title: the index's snippet of the note's Markdown,
// read as prose. The snippet is a cut of the Markdown source anywhere in a note, so none of its
// marks need be closed; its marks are taken off by their shape, without parsing.
#include <string>
#include <string_view>

namespace welmora::MarkdownText {

// `snippet` without its Markdown marks, on one line: block marks at line starts (headings,
// quotes, list items and task boxes, fences, rules, table pipes and delimiter rows), emphasis,
// highlight, strikethrough and code marks, HTML tags, footnote references (one the snippet's end
// cuts short too) and callout markers go, and so do math's delimiters ($…$, $$…$$, a display
// formula over lines of its own), also of a formula the snippet begins or ends inside. A
// footnote's definition reads as its text, as the reader lists it after the body (with its
// references as written there), also when the snippet begins inside its marker. A formula reads
// as the reader draws it: TeX's commands as their signs (\int ∫, \infty ∞, \sqrt{\pi} √π,
// \frac{a}{b} a/b), sub- and superscripts lowered or raised where each character has such a form
// (e⁻ˣ², else "^(…)"), and its braces and spacing commands gone. Links and images keep their
// text, and a wikilink (an embed too) reads as the reader shows it, by the wikilink scanner's
// rule (its alias, else its target, else its heading or block); every run of white space, line
// breaks included, becomes one space, and the ends are trimmed. Tags stay, as text of the note.
// Bytes beyond ASCII pass through as they are (but for a character that a TeX backslash takes
// along, which goes whole), so valid UTF-8 stays valid.
std::string snippetText(std::string_view snippet);

}  // namespace welmora::MarkdownText
