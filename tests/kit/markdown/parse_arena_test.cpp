// The memory a parse's tree lives in: blocks handed out of the arena of the parse on the calling
// thread and used again once freed during it, heap blocks where no parse runs, every chunk given
// back with the document however the document goes, and a link list's parse holding about what
// its tree keeps.
#include "kit/markdown/block_stream.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/markdown/parse_arena.hpp"
#include "kit/markdown/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace parse_arena_test {

using namespace welmora;

std::string linkList(int links) {
    std::string text;
    for (int i = 1; i <= links; ++i) text += "- [[Note " + std::to_string(i) + "]]\n";
    return text;
}

TEST(ParseArena, HandsOutZeroedBlocksAndTakesFreedOnesBack) {
    cmark_mem* mem = ParseArena::allocator();
    ParseArena arena;
    const ParseArena::Scope scope(arena);

    auto* first = static_cast<unsigned char*>(mem->calloc(3, 40));
    ASSERT_NE(first, nullptr);
    EXPECT_GT(arena.bytesHeld(), 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 8, 0u);
    EXPECT_TRUE(std::all_of(first, first + 120, [](unsigned char c) { return c == 0; }));
    std::memset(first, 0xAB, 120);

    // Freed during the parse: the next block of its size is the same one, zeroed again.
    mem->free(first);
    auto* again = static_cast<unsigned char*>(mem->calloc(1, 120));
    EXPECT_EQ(again, first);
    EXPECT_TRUE(std::all_of(again, again + 120, [](unsigned char c) { return c == 0; }));

    // Grown, a block keeps what it held: in place when it is the last one handed out, else moved.
    std::memcpy(again, "kept", 5);
    auto* grown = static_cast<unsigned char*>(mem->realloc(again, 600));
    EXPECT_STREQ(reinterpret_cast<char*>(grown), "kept");
    auto* other = static_cast<unsigned char*>(mem->calloc(1, 16));
    std::memcpy(other, "other", 6);
    auto* moved = static_cast<unsigned char*>(mem->realloc(grown, 4000));
    EXPECT_STREQ(reinterpret_cast<char*>(moved), "kept");
    EXPECT_STREQ(reinterpret_cast<char*>(other), "other");

    // A block too large to be worth keeping comes from the heap, and grows there.
    const std::size_t held = arena.bytesHeld();
    auto* large = static_cast<unsigned char*>(mem->calloc(1, 1 << 20));
    EXPECT_EQ(arena.bytesHeld(), held);
    large[(1 << 20) - 1] = 1;
    large = static_cast<unsigned char*>(mem->realloc(large, 2 << 20));
    EXPECT_EQ(large[(1 << 20) - 1], 1);
    mem->free(large);
    mem->free(moved);
    mem->free(other);
}

// The parser's calloc is the one call that promises zeroes: a block from a chunk's room for the
// first time, one freed dirty and handed out again, and one of a new chunk made of memory the heap
// had given to earlier parses all come zeroed; a realloc's block comes as it is, and is no less
// zeroed by calloc when freed.
TEST(ParseArena, ACallocBlockIsZeroedHoweverItsMemoryWasUsed) {
    for (int i = 0; i < 3; ++i) MarkdownParser::parse(linkList(5000) + "\nSome *prose* [a](b) and `code`.\n");  // dirty heap
    cmark_mem* mem = ParseArena::allocator();
    ParseArena arena;
    const ParseArena::Scope scope(arena);
    auto zeroed = [](const void* block, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(block);
        return std::all_of(bytes, bytes + size, [](unsigned char c) { return c == 0; });
    };
    std::vector<std::pair<void*, std::size_t>> dirty;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t size = 1; size <= 3000; size = size * 3 / 2 + 1) {
            for (int k = 0; k < 40; ++k) {
                void* block = mem->calloc(1, size);
                ASSERT_TRUE(zeroed(block, size)) << size << " bytes, round " << round;
                std::memset(block, 0xAB, size);
                dirty.emplace_back(block, size);
                void* raw = mem->realloc(nullptr, size);
                std::memset(raw, 0xCD, size);
                dirty.emplace_back(raw, size);
            }
        }
        for (const auto& [block, size] : dirty) mem->free(block);
        dirty.clear();
    }
}

TEST(ParseArena, OutsideAParseBlocksComeFromTheHeap) {
    cmark_mem* mem = ParseArena::allocator();
    const std::size_t before = ParseArena::bytesHeldByAll();
    void* block = mem->calloc(1, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(ParseArena::bytesHeldByAll(), before);
    block = mem->realloc(block, 128);
    mem->free(block);  // the leak check sees it go
}

// A block of one arena freed while another's parse runs (a tree changed during another parse)
// is never handed out by the other: it would go when the other arena goes.
TEST(ParseArena, ABlockOfAnotherArenaIsNotHandedOutAgain) {
    cmark_mem* mem = ParseArena::allocator();
    ParseArena first;
    void* block = nullptr;
    {
        const ParseArena::Scope scope(first);
        block = mem->calloc(1, 48);
    }
    ParseArena second;
    const ParseArena::Scope scope(second);
    mem->free(block);
    EXPECT_NE(mem->calloc(1, 48), block);
    // Nor does a block of the other arena grow into this one's room.
    void* grown = mem->realloc(block, 96);
    EXPECT_NE(grown, block);
}

TEST(ParseArena, ScopesNestAndEachThreadHasItsOwn) {
    ParseArena outer;
    ParseArena inner;
    cmark_mem* mem = ParseArena::allocator();
    const ParseArena::Scope scope(outer);
    {
        const ParseArena::Scope nested(inner);
        mem->calloc(1, 8);
        EXPECT_GT(inner.bytesHeld(), 0u);
        EXPECT_EQ(outer.bytesHeld(), 0u);
        std::thread([&] {
            void* block = mem->calloc(1, 8);  // no arena is current on this thread
            mem->free(block);
        }).join();
    }
    mem->calloc(1, 8);
    EXPECT_GT(outer.bytesHeld(), 0u);
}

// Every chunk of a parse goes with its document: when it is dropped, when the walk over it
// throws, when it was handed to and dropped on another thread, and part by part in the stream.
TEST(ParseArena, ADocumentGivesItsMemoryBackHoweverItGoes) {
    const std::size_t before = ParseArena::bytesHeldByAll();
    const std::string text = linkList(2000) + "\nSome *prose* with [a link](x.md), `code` and $x$ ~~gone~~.\n";
    {
        const MarkdownDocument document = MarkdownParser::parse(text);
        EXPECT_GT(ParseArena::bytesHeldByAll(), before);
        // Texts asked of the tree after its parse are copied to the heap and freed with the tree.
        cmark_iter* iter = cmark_iter_new(document.root());
        for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
            cmark_node* node = cmark_iter_get_node(iter);
            if (event != CMARK_EVENT_ENTER) continue;
            if (cmark_node_get_type(node) == CMARK_NODE_TEXT) {
                EXPECT_NE(cmark_node_get_literal(node), nullptr);
            } else if (cmark_node_get_type(node) == CMARK_NODE_LINK) {
                EXPECT_STREQ(cmark_node_get_url(node), "x.md");
            }
        }
        cmark_iter_free(iter);
    }
    EXPECT_EQ(ParseArena::bytesHeldByAll(), before);

    // A walk whose callback throws frees what it holds too (the leak check sees it).
    EXPECT_THROW(MarkdownRenderer::render(text, [](const Wikilink&) -> bool { throw std::runtime_error("resolver"); }),
                 std::runtime_error);
    EXPECT_EQ(ParseArena::bytesHeldByAll(), before);
    {
        const MarkdownDocument document = MarkdownParser::parse(text);
        LinkExtractor extractor;
        extractor.onWikilink = [](Wikilink&&) { throw std::runtime_error("extractor"); };
        EXPECT_THROW(extractor.walk(document.root()), std::runtime_error);
    }
    EXPECT_EQ(ParseArena::bytesHeldByAll(), before);

    MarkdownDocument moved = MarkdownParser::parse(text);
    std::thread([document = std::move(moved)] { EXPECT_NE(document.root(), nullptr); }).join();
    EXPECT_EQ(ParseArena::bytesHeldByAll(), before);

    struct Throwing : BlockVisitor {
        int blocks = 0;
        void block(cmark_node*, BlockPart) override {
            if (++blocks == 3) throw std::runtime_error("visitor");
        }
    } throwing;
    EXPECT_THROW(MarkdownParser::forEachBlock(linkList(2000) + "\n\npara\n\n" + linkList(2000), throwing, 4096), std::runtime_error);
    EXPECT_EQ(ParseArena::bytesHeldByAll(), before);
}

// A big note handed over a part at a time holds the memory of about one part's parse, not of
// every part's: each part's arena goes before the next part is parsed.
TEST(ParseArena, TheBlockStreamHoldsOnePartsParseAtATime) {
    const std::size_t before = ParseArena::bytesHeldByAll();
    std::string text;  // 720 KB of paragraphs, each a top-level block
    for (int i = 1; i <= 40000; ++i) text += "See [[Note " + std::to_string(i) + "]].\n\n";
    std::size_t whole = 0;
    {
        const MarkdownDocument document = MarkdownParser::parse(text);
        whole = ParseArena::bytesHeldByAll() - before;
    }
    struct Watching : BlockVisitor {
        std::size_t before = 0;
        std::size_t most = 0;
        void block(cmark_node*, BlockPart) override { most = std::max(most, ParseArena::bytesHeldByAll() - before); }
    } watching;
    watching.before = before;
    MarkdownParser::forEachBlock(text, watching, 16 * 1024);
    EXPECT_GT(watching.most, 0u);
    EXPECT_LT(watching.most, whole / 8);
    EXPECT_EQ(ParseArena::bytesHeldByAll(), before);
}

// The tree of a note that is a list of links, whose parse makes five text nodes for each link and
// keeps one: with each block's text nodes merged as soon as it is parsed, the nodes merged away
// are used again for the next block instead of all standing until the end.
TEST(ParseArena, ALinkListHoldsAboutWhatItsTreeKeeps) {
    constexpr int kLinks = 20000;
    const std::size_t before = ParseArena::bytesHeldByAll();
    const MarkdownDocument document = MarkdownParser::parse(linkList(kLinks));
    const std::size_t perLink = (ParseArena::bytesHeldByAll() - before) / kLinks;
    // An item, its paragraph and one text node (184 bytes each with the block's header), the two
    // blocks' texts and the merged text: about 700 bytes. The five text nodes of each link all
    // standing until the end made it about 1,400.
    EXPECT_LT(perLink, 1000u);
    EXPECT_GT(perLink, 3 * 176u);
}

// One long paragraph of links, on lines or on a single line: its parse makes five text nodes for
// each link, which stood until the paragraph's end (about 950 bytes a link). Merged as they
// settle, the arena holds about what the tree keeps.
TEST(ParseArena, ALongParagraphOfLinksHoldsAboutWhatItsTreeKeeps) {
    constexpr int kLinks = 20000;
    for (const char* separator : {"\n", " "}) {
        std::string text;
        for (int i = 1; i <= kLinks; ++i) text += "[[Note " + std::to_string(i) + "]]" + (i % 8 == 0 ? separator : " ");
        const std::size_t before = ParseArena::bytesHeldByAll();
        const MarkdownDocument document = MarkdownParser::parse(text);
        const std::size_t perLink = (ParseArena::bytesHeldByAll() - before) / kLinks;
        EXPECT_LT(perLink, 300u) << (separator[0] == ' ' ? "one line" : "lines");
    }
}

}  // namespace parse_arena_test
