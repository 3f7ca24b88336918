#pragma once
// The memory one parse's tree lives in. The parser allocates a node, a text or a delimiter for
// almost every character of markup, and frees the delimiters and the texts it merges as it goes;
// one heap allocation and one free for each cost a link-dense note more than the parse itself.
// An arena hands its parse's memory out of a few large chunks in order, hands a block freed
// during the parse out again for the next one of its size, and gives every chunk back at once
// when the tree goes.
//
// The parser's allocator (`cmark_mem`) carries no pointer to its arena: the arena it serves is
// the one a `Scope` made current on the calling thread. A block asked for with no arena current
// (the parser makes a NUL-terminated copy of a text asked of a finished tree, from any thread) or
// too large to be worth keeping (a long paragraph's text, grown many times) comes from the heap
// and is freed on its own; a block freed with no arena current, or while another arena is, stays
// until its own arena goes.
#include <cmark-gfm.h>

#include <cstddef>
#include <cstdint>

namespace welmora {

class ParseArena {
public:
    ParseArena();
    // Gives back every chunk. The tree parsed into it, and the parser, must be freed before.
    ~ParseArena();
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    // The allocator to make the parser with (cmark_parser_new_with_mem): its nodes then take it.
    static cmark_mem* allocator();

    // Makes `arena` the one the allocator serves on this thread until the scope ends, when the
    // one current before is again. Only the parse of `arena`'s own tree may run meanwhile: a
    // block another tree asked for would go when this arena goes.
    class Scope {
    public:
        explicit Scope(ParseArena& arena);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ParseArena* previous_;
    };

    // The bytes of the chunks this arena holds.
    std::size_t bytesHeld() const { return held_; }
    // The bytes of the chunks every arena of the process holds now: what a test reads to see
    // that trees no longer in use gave their memory back.
    static std::size_t bytesHeldByAll();

private:
    struct Allocator;  // the functions of allocator()
    struct Chunk;
    struct FreeBlock;
    // Blocks up to this size freed during the parse (the texts merged into one, the delimiters
    // and brackets of a paragraph done with) are handed out again, by size.
    static constexpr std::size_t kLargestReused = 512;

    // `size` bytes, zeroed when `zeroed` (a calloc), else as they are (a realloc's new block).
    void* allocate(std::size_t size, bool zeroed);
    // Makes `block`, of `size` bytes, `newSize` bytes long where it stands, when it is the last
    // block handed out and its chunk has the room.
    bool growInPlace(unsigned char* block, std::size_t size, std::size_t newSize);
    // `block`, of `size` bytes, is free to be handed out again.
    void takeBack(unsigned char* block, std::size_t size);
    void newChunk(std::size_t atLeast);

    Chunk* chunks_ = nullptr;  // the newest first
    unsigned char* next_ = nullptr;
    unsigned char* end_ = nullptr;
    std::size_t nextChunkSize_;
    std::size_t held_ = 0;
    FreeBlock* freeBlocks_[kLargestReused / 8];  // by size: 8, 16, ... bytes
    std::uint32_t id_;
};

}  // namespace welmora
