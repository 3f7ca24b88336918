// Text with its tags and highlights: escaped, with each tag written as a chip and each
// highlight as a mark.
#include "kit/markdown/html_walker.hpp"

namespace welmora::html_walk {

void Walker::escapeLinkifyingTags(std::string_view text, Piece piece) {
    const unsigned classes = classesIn(text);
    // Inside a highlight that spans nodes, text is prose only.
    if ((classes & kInlineSyntax) == 0 || highlight_) {
        if (writing_) appendProse(html_, text, classes, typography());
        return;
    }
    // Works on byte offsets of user-perceived characters. Only "=" and "#" bytes can start
    // something, so the scan jumps from one to the next; the probe answers character questions
    // from the neighbouring code points there and never segments the whole run.
    const text::CharacterProbe probe(text);
    const std::size_t n = text.size();
    auto nextSyntax = [&](std::size_t from) {
        while (from < n && (kByteClass[static_cast<unsigned char>(text[from])] & kInlineSyntax) == 0) ++from;
        return from;
    };
    auto flush = [&](std::size_t from, std::size_t to) {
        if (writing_) appendProse(html_, text.substr(from, to - from), typography());
    };

    std::size_t pending = 0;
    std::size_t i = nextSyntax(0);
    while (i < n) {
        if (probe.isCharacter(i, '=') && probe.isCharacter(i + 1, '=')) {
            const InlineTokens::HighlightMarks marks = InlineTokens::highlightAt(probe, i);
            if (marks.closesAt != std::string_view::npos) {
                const std::size_t j = marks.closesAt;
                flush(pending, i);
                html_ += "<mark>";
                if (writing_) appendProse(html_, text.substr(i + 2, j - i - 2), typography());
                html_ += "</mark>";
                pending = j + 2;
                i = nextSyntax(pending);
                continue;
            }
            // No "==" later in this run: the closing marks may follow emphasis, a link or code.
            if (marks.mayCloseLater && piece.endsRun) {
                if (std::optional<OpenHighlight> across = highlightAcross()) {
                    flush(pending, i);
                    html_ += "<mark>";
                    openScope();
                    highlight_ = across;
                    if (writing_) appendProse(html_, text.substr(i + 2), typography());
                    return;
                }
            }
        }
        const bool tagMayStart = i == 0 ? !piece.afterMarks : InlineTokens::followsWhitespace(probe, i);
        if (std::size_t end = tagMayStart ? InlineTokens::tagEnd(probe, i) : i; end != i) {
            std::string_view run = text.substr(i + 1, end - i - 1);
            // A tag goes on over hyphens that the parser's smart punctuation made a dash of
            // ("#tag--x" became "#tag–x"): its run is read from the text as typed.
            const std::string_view after = text.substr(end);
            if (parserTypography_ && (after.starts_with("\u2013") || after.starts_with("\u2014"))) {
                if (const SpelledText* typed = spelled()) {
                    const std::size_t base = offsetInRun(text);
                    const std::size_t hash = typed->offsets[base + i];
                    const std::size_t typedEnd = hash == SpelledText::npos
                                                     ? SpelledText::npos
                                                     : InlineTokens::tagEnd(text::CharacterProbe(typed->text), hash);
                    const std::size_t literalEnd = typedEnd == SpelledText::npos ? SpelledText::npos : typed->literalOffset(typedEnd);
                    if (literalEnd != SpelledText::npos && literalEnd > base + end && literalEnd <= base + n) {
                        end = literalEnd - base;
                        run = std::string_view(typed->text).substr(hash + 1, typedEnd - hash - 1);
                    }
                }
            }
            const std::string tag = Tag::normalize(run);
            if (!tag.empty()) {
                flush(pending, i);
                if (insideAnchor()) {
                    html_ += '#';
                    appendEscaped(html_, run);
                } else {
                    html_ += "<a class=\"welmora-tag-inline\" data-tag=\"";
                    appendAttribute(html_, tag);
                    html_ += "\" href=\"#\">#";
                    appendEscaped(html_, run);
                    html_ += "</a>";
                    tags_.push_back(tag);
                }
                pending = end;
                i = nextSyntax(end);
                continue;
            }
        }
        i = nextSyntax(i + 1);
    }
    flush(pending, n);
}

}  // namespace welmora::html_walk
