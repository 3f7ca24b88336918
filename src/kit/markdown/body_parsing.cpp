#include "kit/markdown/body_parsing.hpp"

#include "kit/markdown/footnotes.hpp"
#include "kit/markdown/html_renderer.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/markdown/node_literal.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/markdown/plain_text.hpp"
#include "kit/markdown/slug.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <utility>

namespace welmora::BodyParsing {
namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Whether the body may hold a tag chip: a "#" followed by what may begin a tag (a letter; any
// non-ASCII character, which may be one), or a character reference, which may spell either. A
// body of headings and prose without tags needs no walk for chips.
bool mayHoldChip(std::string_view body) {
    if (body.find('&') != std::string_view::npos) return true;
    for (std::size_t at = body.find('#'); at != std::string_view::npos && at + 1 < body.size(); at = body.find('#', at + 1)) {
        const auto next = static_cast<unsigned char>(body[at + 1]);
        if (next >= 0x80 || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) return true;
    }
    return false;
}

bool isParagraph(cmark_node* node) { return cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH; }

// Whether `node` is a link or image whose text begins with "^": a footnote reference that a
// definition line, read as a link reference definition, made a link.
bool isCaretLink(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    if (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE) return false;
    cmark_node* text = cmark_node_first_child(node);
    return text != nullptr && cmark_node_get_type(text) == CMARK_NODE_TEXT && MarkdownNode::literal(text).starts_with('^');
}

// Hands each block to the walks that want it: the links, the outline and (when they read the same
// parse) the chips.
//
// The chips are those of the body without its footnote definitions. Where the lines taken out
// are blocks of their own in the body's parse (each set apart by blank lines, a heading or a
// fence), the parse of the body without them has every other block as the body's parse has it,
// but for lists on both sides of a definition, which become one list (and a list writes no chip
// and opens nothing a chip depends on): the chips are then read from the body's parse, passing
// over the definitions' blocks. When a definition's lines are no blocks of their own (a line
// continues a paragraph, or a definition sits in a list item or a raw HTML block), or a
// definition line reads as a link reference definition, the walk says so, and the body without
// its definitions is parsed for the chips.
class Walks : public BlockVisitor, HTMLRenderer::ChipWalk::Observer {
public:
    Walks(const Wanted& wanted, BodyParts& parts, HTMLRenderer::ChipWalk* chips, const Ranges* definitions)
        : wanted_(wanted),
          parts_(parts),
          chips_(chips),
          definitions_(definitions),
          links_(wanted.wikilink || wanted.markdownLinks) {
        extractor_.onWikilink = wanted.wikilink ? wanted.wikilink : [](Wikilink&&) {};
    }

    void block(cmark_node* block, BlockPart part) override {
        readOutline(block, part);
        if (chips_ != nullptr)
            walkChips(block, part);
        else
            readLinks(block);
    }

    bool wantsPlaces() const override { return definitions_ != nullptr; }

    void placedBlock(cmark_node* block, BlockPart part, const BlockPlace& place) override {
        readOutline(block, part);
        if (diverged_) {
            readLinks(block);
            return;
        }
        // A paragraph whose last line became the header of the table after it tells no lines:
        // the two stand where the table says. Any other block without a place cannot be told
        // apart from the definitions.
        if (!place.known) {
            if (held_ != nullptr || part != BlockPart::whole || !isParagraph(block)) {
                diverge(block);
            } else {
                held_ = block;
            }
            return;
        }
        if (held_ != nullptr) {
            if (!MarkdownParser::isTable(block)) {
                diverge(held_);
                held_ = nullptr;
                diverge(block);
                return;
            }
            walkChipsWithout(held_, BlockPart::whole, place);
            held_ = nullptr;
        }
        walkChipsWithout(block, part, place);
    }

    // The walk for chips shows every node to the link extraction (and, while definitions are
    // passed over, to the look for links a definition made): the tree is walked once for both.
    void entered(cmark_node* node) override {
        if (links_) extractor_.enter(node);
        if (definitions_ != nullptr && !diverged_ && isCaretLink(node)) diverged_ = true;
    }

    // Whether the chips walked are those of the body without its definitions.
    bool chipsHold() const {
        if (diverged_ || held_ != nullptr) return false;
        // Every line taken out is in a block passed over (or blank).
        std::size_t s = 0;
        for (const auto& [begin, end] : *definitions_) {
            for (std::size_t at = begin; at < end;) {
                while (s < skipped_.size() && skipped_[s].second <= at) ++s;
                if (s < skipped_.size() && skipped_[s].first <= at) {
                    at = skipped_[s].second;
                    continue;
                }
                const char c = body_[at];
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
                ++at;
            }
        }
        return true;
    }

    void setBody(std::string_view body) { body_ = body; }
    std::vector<std::string> takeTargets() { return std::move(extractor_.markdownLinkTargets); }

private:
    // The chips are not read from this parse: the block gives its links alone.
    void diverge(cmark_node* block) {
        diverged_ = true;
        readLinks(block);
    }

    void readLinks(cmark_node* block) {
        if (links_) extractor_.walk(block);
    }

    void readOutline(cmark_node* block, BlockPart part) {
        if (wanted_.headings && part == BlockPart::whole && cmark_node_get_type(block) == CMARK_NODE_HEADING) {
            std::string title = MarkdownText::plainText(block);
            std::string id = slugs_.uniqueForText(title);
            parts_.headings.push_back(OutlineItem{std::move(id), cmark_node_get_heading_level(block), std::move(title)});
        }
    }

    void walkChips(cmark_node* block, BlockPart part) {
        if (links_ || definitions_ != nullptr)
            chips_->block(block, part, *this);
        else
            chips_->block(block, part);
    }

    // Walks the block for chips unless it is a definition's, which is passed over.
    void walkChipsWithout(cmark_node* block, BlockPart part, const BlockPlace& place) {
        // The first definition run that ends after the block begins.
        const auto run = std::upper_bound(definitions_->begin(), definitions_->end(), place.begin,
                                          [](std::size_t at, const std::pair<std::size_t, std::size_t>& r) { return at < r.second; });
        if (run != definitions_->end() && run->first < place.end) {
            if (part == BlockPart::whole && place.begin >= run->first && place.end <= run->second) {
                skipped_.emplace_back(place.begin, place.end);
            } else {
                diverged_ = true;
            }
            readLinks(block);
            return;
        }
        walkChips(block, part);
    }

    const Wanted& wanted_;
    BodyParts& parts_;
    HTMLRenderer::ChipWalk* chips_;
    const Ranges* definitions_;
    bool links_;
    LinkExtractor extractor_;
    HeadingSlugs slugs_;
    std::string_view body_;
    Ranges skipped_;            // the definitions' blocks passed over, in order
    cmark_node* held_ = nullptr;  // a paragraph without a place, until the table after it
    bool diverged_ = false;
};

}  // namespace

namespace {
std::atomic<std::uint64_t> parsedSoFar{0};
}  // namespace

std::uint64_t bodiesParsed() { return parsedSoFar.load(std::memory_order_relaxed); }

BodyParts parse(std::string_view body, const Wanted& wanted) {
    parsedSoFar.fetch_add(1, std::memory_order_relaxed);
    BodyParts parts;
    const bool chips = wanted.tags && mayHoldChip(body);
    // The chips are those of the body without its footnote definitions, and of the definitions
    // the body refers to; the links and the outline are the whole body's.
    std::optional<FootnoteProcessor::Extraction> footnotes;
    if (chips && body.find("[^") != std::string_view::npos) footnotes = FootnoteProcessor::extract(std::string(body));
    const bool definitions = footnotes && !footnotes->definitions.empty();
    FootnoteProcessor::Numbering numbering;
    if (footnotes) numbering = FootnoteProcessor::numbering(footnotes->definitions);
    std::optional<HTMLRenderer::ChipWalk> chipWalk;
    if (chips) chipWalk.emplace(&numbering);

    bool chipsWalked = false;
    const bool readsBody = wanted.wikilink || wanted.markdownLinks || wanted.headings;
    if (readsBody || (chips && !definitions)) {
        Walks walks(wanted, parts, chips ? &*chipWalk : nullptr, definitions ? &footnotes->removed : nullptr);
        walks.setBody(body);
        MarkdownParser::forEachBlock(body, walks, wanted.partSize);
        if (wanted.markdownLinks) parts.markdownLinkTargets = walks.takeTargets();
        chipsWalked = chips && (!definitions || walks.chipsHold());
    }
    if (chips) {
        if (!chipsWalked) {
            chipWalk.emplace(&numbering);
            MarkdownParser::forEachBlock(footnotes->body, *chipWalk, wanted.partSize);
        }
        HTMLRenderer::RenderResult found = chipWalk->finish();
        parts.tags = std::move(found.tags);
        if (!found.referencedFootnotes.empty()) {
            std::vector<std::string> listed = FootnoteProcessor::sectionTags(footnotes->definitions, found.referencedFootnotes);
            parts.tags.insert(parts.tags.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
        }
    }
    return parts;
}

}  // namespace welmora::BodyParsing
