#pragma once
// The plain text of inline Markdown content, as heading ids, table-of-contents entries, outline
// titles and image alternative texts use it.
#include <cmark-gfm.h>

#include <string>

namespace welmora::MarkdownText {

// Text runs as written, a code span as its code between backquotes, a soft break as a space, a
// hard break as a line feed, strikethrough content between tildes, inline HTML as its raw text,
// and every other node (emphasis, links, images, ...) as the plain text of its children.
std::string plainText(cmark_node* node);
void appendPlainText(std::string& out, cmark_node* node);

}  // namespace welmora::MarkdownText
