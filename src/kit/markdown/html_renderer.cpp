#include "kit/markdown/html_renderer.hpp"

#include "kit/markdown/html_walker.hpp"

namespace welmora {
namespace html_walk {

unsigned classesIn(std::string_view s) {
    unsigned found = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: one comparison per wanted byte, the matches of each class
    // gathered across the run and read once at the end. The table finishes the tail.
    if (s.size() >= 16) {
        const auto matches = [](__m128i block, char c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(c)); };
        __m128i quotes = _mm_setzero_si128();
        __m128i dashesAndDots = _mm_setzero_si128();
        __m128i escapes = _mm_setzero_si128();
        __m128i syntax = _mm_setzero_si128();
        for (; i + 16 <= s.size(); i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            quotes = _mm_or_si128(quotes, _mm_or_si128(matches(block, '"'), matches(block, '\'')));
            dashesAndDots = _mm_or_si128(dashesAndDots, _mm_or_si128(matches(block, '-'), matches(block, '.')));
            escapes = _mm_or_si128(escapes, _mm_or_si128(_mm_or_si128(matches(block, '&'), matches(block, '<')),
                                                         matches(block, '>')));
            syntax = _mm_or_si128(syntax, _mm_or_si128(matches(block, '='), matches(block, '#')));
        }
        if (_mm_movemask_epi8(quotes) != 0) found |= kTypographic | kAttributeOnly;
        if (_mm_movemask_epi8(dashesAndDots) != 0) found |= kTypographic;
        if (_mm_movemask_epi8(escapes) != 0) found |= kTextEscape;
        if (_mm_movemask_epi8(syntax) != 0) found |= kInlineSyntax;
    }
#endif
    for (; i < s.size(); ++i) found |= kByteClass[static_cast<unsigned char>(s[i])];
    return found;
}

// Whether smart typography can change the text: it rewrites quotes, "--" and "..." only; a
// single "-" or "." (in nearly every sentence) stays as it is.
bool mayChangeTypography(std::string_view s, unsigned classes) {
    if ((classes & kTypographic) == 0) return false;
    if ((classes & kAttributeOnly) != 0) return true;  // a quote
    return s.find("--") != std::string_view::npos || s.find("...") != std::string_view::npos;
}

// Prose: smart typography (unless the parser's smart punctuation has done it), then escaping;
// each step only where it can change something (smart typography never introduces a character
// that needs escaping).
void appendProse(std::string& out, std::string_view s, unsigned classes, bool typography) {
    if (!typography || !mayChangeTypography(s, classes)) {
        if ((classes & kTextEscape) != 0) HTML::appendEscaped(out, s);
        else out += s;
        return;
    }
    const std::string smart = SmartTypography::apply(s);
    if ((classes & kTextEscape) != 0) HTML::appendEscaped(out, smart);
    else out += smart;
}


void appendProse(std::string& out, std::string_view s, bool typography) { appendProse(out, s, classesIn(s), typography); }

void appendEscaped(std::string& out, std::string_view s) {
    if ((classesIn(s) & kTextEscape) == 0) out += s;
    else HTML::appendEscaped(out, s);
}

void appendAttribute(std::string& out, std::string_view s) {
    if ((classesIn(s) & (kTextEscape | kAttributeOnly)) == 0) out += s;
    else HTML::appendEscapedAttribute(out, s);
}

// Writes ` name="value"`, the value escaped for an attribute.
void appendAttribute(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    appendAttribute(out, value);
    out += '"';
}

// The nodes the parser's iterator enters without leaving (they hold no children).
bool isLeaf(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_THEMATIC_BREAK:
        case CMARK_NODE_CODE_BLOCK:
        case CMARK_NODE_TEXT:
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE: return true;
        default: return false;
    }
}

// A destination with a scheme (letters, digits, "+", "-", "." after a letter, then ":") leaves
// the reading view: such links open outside and carry class="external". A relative path, even
// one whose file name holds a colon, is a link inside the vault.
bool isExternal(std::string_view destination) { return !url::scheme(destination).empty(); }

bool isVoidElement(std::string_view name) { return name == "br" || name == "hr" || name == "img"; }

// ---- The walk ----

void Walker::visit(cmark_node* node) {
    cmark_iter* iter = cmark_iter_new(node);
    const std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> freed(iter, cmark_iter_free);  // when a callback throws too
    // A visit made from a step (a callout's head) goes over nodes this one goes over too: only
    // the outermost shows them to the observer.
    HTMLRenderer::ChipWalk::Observer* const observer = std::exchange(observer_, nullptr);
    if (observer == nullptr) {
        for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
            cmark_node* current = cmark_iter_get_node(iter);
            if (ev == CMARK_EVENT_ENTER) {
                if (!step(current, true)) cmark_iter_reset(iter, current, CMARK_EVENT_EXIT);
            } else {
                step(current, false);
            }
        }
    } else {
        // The observer sees every node; the walk passes over what its steps leave out.
        cmark_node* skipping = nullptr;  // the node whose children the walk leaves out
        for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
            cmark_node* current = cmark_iter_get_node(iter);
            if (ev == CMARK_EVENT_ENTER) observer->entered(current);
            if (skipping != nullptr) {
                if (ev == CMARK_EVENT_EXIT && current == skipping) skipping = nullptr;
                continue;
            }
            if (ev == CMARK_EVENT_ENTER) {
                // A leaf is entered and left in one event; any other node's leaving is passed
                // over with its children when its step leaves them out.
                if (!step(current, true) && !isLeaf(current)) skipping = current;
            } else {
                step(current, false);
            }
        }
    }
    observer_ = observer;
}

void Walker::visitBlock(cmark_node* block, BlockPart part) {
    if (part == BlockPart::whole) {
        visit(block);
        return;
    }
    // The pieces of one paragraph: opened with the first, closed with the last, each piece the
    // paragraph its embeds and highlights are in. A piece ends at a line break or where no
    // highlight can reach over, so none is left open after it.
    if (part == BlockPart::first) openParagraph(block);
    paragraph_ = block;
    for (cmark_node* child = cmark_node_first_child(block); child != nullptr; child = cmark_node_next(child)) visit(child);
    if (highlight_ && highlight_->parent == block) closeHighlight();
    if (part == BlockPart::last) closeParagraph(paragraphSplit_);
}

bool Walker::step(cmark_node* node, bool entering) {
    // A highlight across nodes closes in a later text run of its parent; should that run not be
    // written, it closes with the parent.
    if (!entering && highlight_ && node == highlight_->parent) closeHighlight();
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_DOCUMENT:
            if (entering) openScope();
            else closeScope();
            return true;
        case CMARK_NODE_PARAGRAPH: return visitParagraph(node, entering);
        case CMARK_NODE_HEADING: return visitHeading(node, entering);
        case CMARK_NODE_CODE_BLOCK: visitCodeBlock(node); return false;
        case CMARK_NODE_BLOCK_QUOTE: return visitBlockQuote(node, entering);
        case CMARK_NODE_LIST: visitList(node, entering); return true;
        case CMARK_NODE_ITEM: visitListItem(node, entering); return true;
        case CMARK_NODE_THEMATIC_BREAK: html_ += "<hr />\n"; return false;
        case CMARK_NODE_HTML_BLOCK: visitHTMLBlock(node); return false;
        case CMARK_NODE_TEXT: visitText(node); return false;
        case CMARK_NODE_SOFTBREAK: html_ += '\n'; return false;
        case CMARK_NODE_LINEBREAK: html_ += "<br />\n"; return false;
        case CMARK_NODE_CODE:
            if (!writing_) return false;
            html_ += "<code>";
            appendEscaped(html_, literalOf(node));
            html_ += "</code>";
            return false;
        case CMARK_NODE_HTML_INLINE: visitInlineHTML(node); return false;
        case CMARK_NODE_EMPH: html_ += entering ? "<em>" : "</em>"; return true;
        case CMARK_NODE_STRONG: html_ += entering ? "<strong>" : "</strong>"; return true;
        case CMARK_NODE_LINK: visitLink(node, entering); return true;
        case CMARK_NODE_IMAGE: visitImage(node); return false;
        default: break;
    }
    if (MarkdownParser::isStrikethrough(node)) {
        html_ += entering ? "<del>" : "</del>";
    } else if (MarkdownParser::isTable(node)) {
        visitTable(node, entering);
    } else if (MarkdownParser::isTableRow(node)) {
        visitTableRow(node, entering);
    } else if (MarkdownParser::isTableCell(node)) {
        return visitTableCell(node, entering);
    }
    // Any other kind (custom blocks and inlines) contributes only its children.
    return true;
}

// ---- Blocks ----

bool Walker::visitParagraph(cmark_node* node, bool entering) {
    if (entering) {
        if (node == skipNode_) {
            skipNode_ = nullptr;
            return false;
        }
        cmark_node* child = cmark_node_first_child(node);
        if (child != nullptr && cmark_node_next(child) == nullptr && cmark_node_get_type(child) == CMARK_NODE_IMAGE) {
            if (!writing_) return false;
            html_ += "<figure>";
            writeImage(child);
            const std::string caption = MarkdownText::plainText(child);
            if (!caption.empty()) {
                html_ += "<figcaption>";
                appendEscaped(html_, caption);
                html_ += "</figcaption>";
            }
            html_ += "</figure>\n";
            return false;
        }
        openParagraph(node);
    } else {
        closeParagraph(paragraphSplit_);
    }
    return true;
}

void Walker::openParagraph(cmark_node* paragraph) {
    html_ += "<p>";
    openScope();
    paragraph_ = paragraph;
    paragraphStart_ = html_.size();
}

void Walker::closeParagraph(bool dropIfEmpty) {
    closeScope();
    // Nothing but white space since "<p>" (an embed came first, or last): no empty paragraph.
    if (dropIfEmpty && writing_ && paragraphStart_ >= 3 && html_.compare(paragraphStart_ - 3, 3, "<p>") == 0 &&
        html_.find_first_not_of(" \t\n", paragraphStart_) == std::string::npos) {
        html_.resize(paragraphStart_ - 3);
    } else {
        html_ += "</p>\n";
    }
    paragraph_ = nullptr;
    paragraphSplit_ = false;
}

bool Walker::insideAnchor() const {
    if (openAnchors_ > 0) return true;
    const auto raw = openTagPositions_.find("a");
    return raw != openTagPositions_.end() && !raw->second.empty();
}

bool Walker::visitHeading(cmark_node* node, bool entering) {
    const int level = std::clamp(cmark_node_get_heading_level(node), 1, 6);
    const char digit = static_cast<char>('0' + level);
    if (entering) {
        const bool topLevel = cmark_node_get_type(cmark_node_parent(node)) == CMARK_NODE_DOCUMENT;
        // Raw HTML left open must not reach into the next section.
        if (topLevel && level <= options_.sectionLevel) closeOpenHTML();
        recordingHeading_ = topLevel && level <= options_.outlineLevel;
        if (!writing_ && !recordingHeading_) {
            openScope();
            return true;
        }
        std::string text = MarkdownText::plainText(node);
        std::string id = usedHeadingSlugs_.uniqueForText(text);
        const std::size_t begin = html_.size();
        html_ += "<h";
        html_ += digit;
        html_ += " id=\"";
        appendAttribute(html_, id);
        html_ += "\">";
        if (recordingHeading_) headings_.push_back({level, std::move(id), std::move(text), {}, begin, 0});
        headingInnerBegin_ = html_.size();
        openScope();
    } else {
        closeScope();
        if (recordingHeading_) {
            headings_.back().innerHTML.assign(html_, headingInnerBegin_, html_.size() - headingInnerBegin_);
        }
        html_ += "</h";
        html_ += digit;
        html_ += ">\n";
        if (recordingHeading_) headings_.back().end = html_.size();
        recordingHeading_ = false;
    }
    return true;
}

void Walker::visitCodeBlock(cmark_node* node) {
    if (!writing_) return;
    const CodeFence fence = CodeFence::parse(cmark_node_get_fence_info(node) ? cmark_node_get_fence_info(node) : "");
    const std::string_view code = literalOf(node);
    if (text::asciiLower(fence.language) == "mermaid") {
        html_ += "<pre class=\"mermaid\">";
        appendEscaped(html_, code);
        html_ += "</pre>\n";
        return;
    }
    if (!fence.language.empty() || fence.fileName) {
        html_ += "<pre";
        if (!fence.language.empty()) {
            appendAttribute(html_, "data-lang", fence.language);
        }
        if (fence.fileName) {
            appendAttribute(html_, "data-file", *fence.fileName);
        }
        if (fence.highlight) {
            appendAttribute(html_, "data-hl", *fence.highlight);
        }
        html_ += "><code";
        if (!fence.language.empty()) {
            html_ += " class=\"language-";
            appendAttribute(html_, fence.language);
            html_ += '"';
        }
        html_ += '>';
    } else {
        html_ += "<pre><code>";
    }
    appendEscaped(html_, code);
    html_ += "</code></pre>\n";
}

void Walker::visitList(cmark_node* node, bool entering) {
    if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
        if (!entering) {
            html_ += "</ol>\n";
        } else if (const int start = cmark_node_get_list_start(node); start == 1) {
            html_ += "<ol>\n";
        } else {
            html_ += "<ol start=\"" + std::to_string(start) + "\">\n";
        }
    } else {
        html_ += entering ? "<ul>\n" : "</ul>\n";
    }
}

void Walker::visitListItem(cmark_node* node, bool entering) {
    if (!entering) {
        closeScope();
        html_ += "</li>\n";
        return;
    }
    switch (MarkdownParser::taskState(node)) {
        case MarkdownParser::TaskState::checked:
            html_ += "<li class=\"task-list-item\"><input type=\"checkbox\" disabled checked /> ";
            break;
        case MarkdownParser::TaskState::unchecked:
            html_ += "<li class=\"task-list-item\"><input type=\"checkbox\" disabled /> ";
            break;
        case MarkdownParser::TaskState::none: html_ += "<li>"; break;
    }
    openScope();
}

void Walker::visitHTMLBlock(cmark_node* node) { writeBalancedHTML(HTMLSanitizer::sanitize(literalOf(node))); }

// ---- Inline content ----

void Walker::visitText(cmark_node* node) {
    const std::string_view text = literalOf(node);
    // A text run without a "#" or "=" starts no chip or highlight; one without a footnote
    // reference or an embed (which closes the paragraph around it) changes nothing a later chip
    // depends on either. Unless a highlight closes in it, all that is left is to write it.
    if (!writing_ && !(highlight_ && highlight_->closer == node) && !mayMatterToChips(text)) return;
    if (MarkdownParser::isMath(node)) {
        // TeX for the page's math script, exactly as written.
        appendEscaped(html_, text);
        return;
    }
    currentText_ = node;
    currentLiteral_ = text;
    currentSpelled_.reset();
    if (highlight_ && highlight_->closer == node) {
        const std::size_t at = highlight_->closesAt;
        renderTextRun(text.substr(0, at), {});
        closeHighlight();
        renderTextRun(text.substr(at + 2), {.endsRun = true, .afterMarks = true});
    } else {
        renderTextRun(text, {.endsRun = true});
    }
    currentText_ = nullptr;
    currentLiteral_ = {};
    currentSpelled_.reset();
}

const SpelledText* Walker::spelled() {
    if (!currentSpelled_) currentSpelled_.emplace(currentText_ != nullptr ? spelledText(currentText_) : std::nullopt);
    return *currentSpelled_ ? &**currentSpelled_ : nullptr;
}

std::size_t Walker::offsetInRun(std::string_view piece) const {
    return static_cast<std::size_t>(piece.data() - currentLiteral_.data());
}

void Walker::renderTextRun(std::string_view text, Piece piece) {
    if (text.find("[[") == std::string_view::npos) {
        renderTextWithFootnotes(text, piece);
        return;
    }
    // Literal pieces between the links; a piece ends the run only when no link follows it.
    const text::CharacterProbe probe(text);
    std::size_t pending = 0;
    while (true) {
        // A link writes no chip and, unless it embeds a note (which closes the paragraph around
        // it), changes nothing a chip depends on: a walk for chips finds where links stand.
        std::optional<WikilinkScanner::Match> found;
        if (writing_) {
            found = WikilinkScanner::next(probe, pending);
        } else if (std::optional<WikilinkScanner::Span> span = WikilinkScanner::nextSpan(probe, pending)) {
            if (span->isEmbed) {
                found = WikilinkScanner::next(probe, span->begin);
            } else {
                if (span->begin > pending) {
                    renderTextWithFootnotes(text.substr(pending, span->begin - pending), {.afterMarks = piece.afterMarks && pending == 0});
                }
                pending = span->end;
                continue;
            }
        }
        if (!found) break;
        if (found->begin > pending) {
            renderTextWithFootnotes(text.substr(pending, found->begin - pending),
                                    {.afterMarks = piece.afterMarks && pending == 0});
        }
        // The parser's smart punctuation may have changed the characters the link names its target
        // with ("Don't" became "Don’t"): the link is read again from the text as typed. A link
        // shows the name it names as typed too; only text of its own (after "|") is prose and
        // stays typographic.
        Wikilink link = std::move(found->link);
        const std::string prose = link.displayText();
        bool asTyped = link.raw.find('\xE2') == std::string::npos;
        if (!asTyped && parserTypography_) {
            if (const SpelledText* typed = spelled()) {
                const std::size_t base = offsetInRun(text);
                const std::size_t from = typed->offsets[base + found->begin];
                const std::size_t to = typed->offsets[base + found->end];
                if (from != SpelledText::npos && to != SpelledText::npos && from < to) {
                    const std::string_view raw = std::string_view(typed->text).substr(from, to - from);
                    std::optional<WikilinkScanner::Match> again = WikilinkScanner::next(text::CharacterProbe(raw), 0);
                    if (again && again->begin == 0 && again->end == raw.size()) {
                        link = std::move(again->link);
                        asTyped = true;
                    }
                }
            }
        }
        // Where the typed text is not known, the typographic characters are taken back.
        const bool ownText = link.alias && !link.alias->empty();
        const std::string display = ownText                            ? prose
                                    : asTyped || !parserTypography_ ? link.displayText()
                                                                     : SmartTypography::straighten(link.displayText());
        renderWikilink(link, display, asTyped);
        if (writing_) wikilinks_.push_back(std::move(link));
        pending = found->end;
    }
    if (pending < text.size()) {
        renderTextWithFootnotes(text.substr(pending), {.endsRun = piece.endsRun, .afterMarks = piece.afterMarks && pending == 0});
    }
}

// The closing marks of a highlight opened at the end of the current text run: the first "=="
// outside wikilinks in a later text run of the same parent, before any line break. Anything in
// between (emphasis, links, code) is highlighted with it. The closing marks must follow
// something other than whitespace, as inside one run.
std::optional<Walker::OpenHighlight> Walker::highlightAcross() const {
    if (currentText_ == nullptr) return std::nullopt;
    for (cmark_node* sibling = cmark_node_next(currentText_); sibling; sibling = cmark_node_next(sibling)) {
        const cmark_node_type type = cmark_node_get_type(sibling);
        if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) return std::nullopt;
        if (type != CMARK_NODE_TEXT || MarkdownParser::isMath(sibling)) continue;
        const std::string_view text = literalOf(sibling);
        std::size_t at = std::string_view::npos;
        if (text.find("[[") == std::string_view::npos) {
            at = InlineTokens::findHighlightMarks(text::CharacterProbe(text), 0);
        } else {
            // Only the literal pieces between the links count.
            const text::CharacterProbe probe(text);
            std::size_t pending = 0;
            while (at == std::string_view::npos && pending < text.size()) {
                const std::optional<WikilinkScanner::Match> found = WikilinkScanner::next(probe, pending);
                const std::size_t pieceEnd = found ? found->begin : text.size();
                if (pieceEnd > pending) {
                    const std::string_view piece = text.substr(pending, pieceEnd - pending);
                    if (const std::size_t k = InlineTokens::findHighlightMarks(text::CharacterProbe(piece), 0);
                        k != std::string_view::npos) {
                        at = pending + k;
                    }
                }
                if (!found) break;
                pending = found->end;
            }
        }
        if (at == std::string_view::npos) continue;
        if (at > 0 && text::isWhitespace(text::CharacterProbe(text).firstCodePointBefore(at))) return std::nullopt;
        return OpenHighlight{cmark_node_parent(currentText_), sibling, at};
    }
    return std::nullopt;
}

void Walker::closeHighlight() {
    closeScope();
    html_ += "</mark>";
    highlight_.reset();
}

void Walker::renderTextWithFootnotes(std::string_view text, Piece piece) {
    const std::unordered_map<std::string, int>* numbers = options_.footnoteNumbers;
    if (numbers == nullptr || numbers->empty()) {
        escapeLinkifyingTags(text, piece);
        return;
    }
    std::size_t pending = 0;
    std::size_t i = 0;
    while (const std::optional<InlineTokens::FootnoteReference> reference = InlineTokens::findFootnoteReference(text, i)) {
        const std::string id(reference->id);
        const auto found = numbers->find(id);
        if (found == numbers->end()) {
            i = reference->begin + 1;
            continue;
        }
        escapeLinkifyingTags(text.substr(pending, reference->begin - pending),
                             {.afterMarks = piece.afterMarks && pending == 0});
        // The first reference is "fnref-<id>", the one the section's back link leads to; later
        // ones count on from 2, passing over ids that are some other footnote's first reference.
        std::string referenceId = id;
        if (int& count = footnoteReferenceCounts_[id]; ++count > 1) {
            while (numbers->count(id + "-" + std::to_string(count)) != 0) ++count;
            referenceId += "-" + std::to_string(count);
        }
        html_ += "<sup class=\"footnote-ref\" id=\"fnref-";
        appendAttribute(html_, referenceId);
        if (insideAnchor()) {
            html_ += "\">" + std::to_string(found->second) + "</sup>";
        } else {
            html_ += "\"><a href=\"#fn-";
            appendAttribute(html_, id);
            html_ += "\">" + std::to_string(found->second) + "</a></sup>";
        }
        referencedFootnotes_.insert(id);
        i = reference->end;
        pending = i;
    }
    escapeLinkifyingTags(text.substr(pending),
                         {.endsRun = piece.endsRun, .afterMarks = piece.afterMarks && pending == 0});
}

// An autolink ("<https://example.org>"): its one text is its address, or its address without
// "mailto:".
bool isAutolink(cmark_node* link) {
    cmark_node* child = cmark_node_first_child(link);
    if (child == nullptr || cmark_node_next(child) != nullptr || cmark_node_get_type(child) != CMARK_NODE_TEXT) return false;
    const char* url = cmark_node_get_url(link);
    const std::string_view destination = url != nullptr ? url : "";
    const std::string_view text = MarkdownNode::literal(child);
    return destination == text || (destination.starts_with("mailto:") && destination.substr(7) == text);
}

void Walker::visitLink(cmark_node* node, bool entering) {
    // An autolink's text is written without typography; that is all it changes.
    if (writing_ && isAutolink(node)) autolinks_ += entering ? 1 : -1;
    if (!entering) {
        const bool wrote = !links_.empty() && links_.back();
        if (!links_.empty()) links_.pop_back();
        if (wrote) {
            html_ += "</a>";
            --openAnchors_;
        }
        return;
    }
    // A link inside a link (an autolink in a link's text, a link in raw HTML's anchor) is its
    // text only.
    if (insideAnchor()) {
        links_.push_back(false);
        return;
    }
    links_.push_back(true);
    ++openAnchors_;
    if (!writing_) return;
    const char* url = cmark_node_get_url(node);
    const std::string_view destination = url != nullptr ? url : "";
    // A destination that could run script is not written at all.
    if (!HTMLSanitizer::isSafeURL(destination, HTMLSanitizer::URLUse::link)) {
        html_ += "<a>";
        return;
    }
    html_ += "<a href=\"";
    appendAttribute(html_, destination);
    html_ += '"';
    if (isExternal(destination)) html_ += " class=\"external\" rel=\"noopener\"";
    html_ += '>';
}

void Walker::visitImage(cmark_node* node) {
    if (writing_) writeImage(node);
}

void Walker::writeImage(cmark_node* image) {
    const char* url = cmark_node_get_url(image);
    const std::string_view source = url != nullptr ? url : "";
    html_ += "<img";
    if (HTMLSanitizer::isSafeURL(source, HTMLSanitizer::URLUse::image)) {
        appendAttribute(html_, "src", source);
    }
    html_ += " loading=\"lazy\"";
    // Always written: an empty alternative text tells that the image is decoration.
    appendAttribute(html_, "alt", MarkdownText::plainText(image));
    if (const char* title = cmark_node_get_title(image); title != nullptr && *title != '\0') {
        appendAttribute(html_, "title", title);
    }
    html_ += " />";
}

void Walker::visitInlineHTML(cmark_node* node) { writeBalancedHTML(HTMLSanitizer::sanitize(literalOf(node))); }

// ---- Raw HTML balancing ----

void Walker::openScope() { scopes_.push_back(openTags_.size()); }

void Walker::closeInnermostTag() {
    html_ += "</";
    html_ += openTags_.back();
    html_ += '>';
    openTagPositions_[openTags_.back()].pop_back();
    openTags_.pop_back();
}

void Walker::closeScope() {
    const std::size_t base = scopes_.empty() ? 0 : scopes_.back();
    while (openTags_.size() > base) closeInnermostTag();
    if (!scopes_.empty()) scopes_.pop_back();
}

void Walker::closeOpenHTML() {
    while (!openTags_.empty()) closeInnermostTag();
}

void Walker::writeBalancedHTML(std::string_view html) {
    const std::size_t base = scopes_.empty() ? 0 : scopes_.back();
    std::size_t pos = 0;
    while (pos < html.size()) {
        const std::size_t lt = html.find('<', pos);
        if (lt == std::string_view::npos) break;
        const std::size_t gt = html.find('>', lt);
        if (gt == std::string_view::npos) break;
        html_.append(html.substr(pos, lt - pos));
        pos = gt + 1;
        if (lt + 1 < gt && html[lt + 1] == '/') {
            const auto open = openTagPositions_.find(std::string(html.substr(lt + 2, gt - lt - 2)));
            // The innermost open tag of that name; none in this scope: it closes nothing raw HTML
            // opened here and is dropped.
            if (open == openTagPositions_.end() || open->second.empty() || open->second.back() < base) continue;
            // Closes the matching tag and whatever was opened inside it and left open.
            const std::size_t t = open->second.back();
            while (openTags_.size() > t) closeInnermostTag();
            continue;
        }
        const std::string_view tag = html.substr(lt, gt + 1 - lt);
        const std::size_t nameEnd = tag.find_first_of(" />", 1);
        const std::string_view name = tag.substr(1, nameEnd - 1);
        // Anchors never nest: an anchor opened inside one is left out (its closing tag then
        // closes nothing and is dropped too).
        if (name == "a" && insideAnchor()) continue;
        html_.append(tag);
        const bool selfClosing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
        if (!selfClosing && !isVoidElement(name) && !name.empty()) {
            openTagPositions_[std::string(name)].push_back(openTags_.size());
            openTags_.emplace_back(name);
        }
    }
    html_.append(html.substr(pos));
}

}  // namespace html_walk

namespace HTMLRenderer {

using html_walk::Walker;

RenderResult render(cmark_node* node, const RenderOptions& options) {
    Walker walker(options, node);
    walker.visit(node);
    return std::move(walker).finish();
}

struct ChipWalk::Walk {
    explicit Walk(const std::unordered_map<std::string, int>* numbers)
        : options{.footnoteNumbers = numbers}, walker(options, nullptr, Walker::Output::chipsOnly) {
        walker.openDocument();
    }
    RenderOptions options;
    Walker walker;
    bool started = false;
};

ChipWalk::ChipWalk(const std::unordered_map<std::string, int>* footnoteNumbers) : walk_(std::make_unique<Walk>(footnoteNumbers)) {}

ChipWalk::~ChipWalk() = default;

void ChipWalk::block(cmark_node* block, BlockPart part) {
    // Every part of a text is parsed with the same smart punctuation.
    if (!walk_->started) walk_->walker.learnTypography(block);
    walk_->started = true;
    walk_->walker.visitBlock(block, part);
    walk_->walker.dropWritten();
}

void ChipWalk::block(cmark_node* block, BlockPart part, Observer& observer) {
    walk_->walker.observe(&observer);
    this->block(block, part);
    walk_->walker.observe(nullptr);
}

RenderResult ChipWalk::finish() {
    walk_->walker.closeDocument();
    RenderResult result = std::move(walk_->walker).finish();
    result.html.clear();
    return result;
}

}  // namespace HTMLRenderer
}  // namespace welmora
