#include "kit/markdown/parse_arena.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer a chunk's bytes are unreadable until handed out, and a block's again
// once freed, so a read of a freed node is reported as it would be on the heap.
#define WELMORA_ARENA_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define WELMORA_ARENA_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
// A block handed out without zeroing is filled as the sanitizer's malloc fills one, so that code
// counting on zeroes it was not promised reads garbage in the tests.
#define WELMORA_ARENA_UNINITIALISED(address, size) std::memset(address, 0xBE, std::min<std::size_t>(size, 4096))
#else
#define WELMORA_ARENA_POISON(address, size) ((void)(address), (void)(size))
#define WELMORA_ARENA_UNPOISON(address, size) ((void)(address), (void)(size))
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
// Under valgrind's memcheck a block handed out without zeroing reads as undefined until written,
// as a block of malloc's does, however it held zeroes or an earlier block's bytes. Outside
// valgrind this is a few instructions that do nothing.
#define WELMORA_ARENA_UNINITIALISED(address, size) ((void)VALGRIND_MAKE_MEM_UNDEFINED(address, size))
#else
#define WELMORA_ARENA_UNINITIALISED(address, size) ((void)(address), (void)(size))
#endif
#endif

namespace welmora {
namespace {

// Every block, from an arena or from the heap, begins with this header: the allocator's free and
// realloc are handed the block alone and learn from it where the block came from and, for an
// arena's, how large it is. Blocks are aligned as the parser's own arena aligns them, to 8 bytes:
// nothing in a tree needs more.
struct Header {
    std::uint32_t size;   // an arena block's size (a multiple of 8); unused for a heap block
    std::uint32_t owner;  // the id of the arena holding it; 0 for a block of its own on the heap
};
static_assert(sizeof(Header) == 8);

constexpr std::size_t kAlignment = 8;
// A block larger than this comes from the heap: only a long block's text grows so large, and it
// grows many times over, which in an arena would leave each smaller copy behind.
constexpr std::size_t kLargestArenaBlock = 16 * 1024;
// Chunks begin small (most parses are of a short note, or of a line or two the block stream asks
// the parser about) and double up to a size at which a chunk's own cost is lost in its blocks'.
constexpr std::size_t kFirstChunk = 8 * 1024;
constexpr std::size_t kLargestChunk = 1024 * 1024;

thread_local ParseArena* current = nullptr;
std::atomic<std::size_t> heldByAll{0};
std::atomic<std::uint32_t> lastId{0};

constexpr std::size_t rounded(std::size_t size) { return (size + kAlignment - 1) & ~(kAlignment - 1); }

Header* headerOf(void* block) { return reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - sizeof(Header)); }

// The parser calls no allocator that can fail (its own aborts when the system's does): a parse
// that cannot have its memory ends the program the same way.
[[noreturn]] void outOfMemory() {
    std::fputs("welmora: out of memory while parsing Markdown\n", stderr);
    std::abort();
}

// A block of its own on the heap, zeroed when asked.
void* heapBlock(std::size_t size, bool zeroed) {
    if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) outOfMemory();
    const std::size_t bytes = size + sizeof(Header);
    auto* header = static_cast<Header*>(zeroed ? std::calloc(1, bytes) : std::malloc(bytes));
    if (header == nullptr) outOfMemory();
    header->size = 0;
    header->owner = 0;
    return header + 1;
}

}  // namespace

struct ParseArena::FreeBlock {
    FreeBlock* next;
};

struct ParseArena::Chunk {
    Chunk* previous;
    std::size_t size;  // of the chunk, this header included
};

// The functions the parser calls through its `cmark_mem`. Its calloc is the only call that
// promises zeroes: the parser counts on them for the fields of a node, a list's data or a
// delimiter it never sets. Its realloc, also asked for a first block (a buffer's, from nothing),
// promises only the bytes it is handed back, and the parser writes every byte it then reads.
struct ParseArena::Allocator {
    static void* allocateZeroed(std::size_t count, std::size_t size) {
        if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) outOfMemory();
        return allocate(count * size, true);
    }

    static void* allocate(std::size_t bytes, bool zeroed) {
        ParseArena* arena = current;
        if (arena == nullptr || bytes > kLargestArenaBlock) return heapBlock(bytes, zeroed);
        return arena->allocate(bytes, zeroed);
    }

    static void release(void* block) {
        if (block == nullptr) return;
        Header* header = headerOf(block);
        if (header->owner == 0) {
            std::free(header);
            return;
        }
        // A block of the arena being parsed into is used again; one of another arena stays until
        // that arena goes.
        ParseArena* arena = current;
        if (arena != nullptr && arena->id_ == header->owner) arena->takeBack(static_cast<unsigned char*>(block), header->size);
    }

    static void* reallocate(void* block, std::size_t size) {
        if (block == nullptr) return allocate(size, false);
        Header* header = headerOf(block);
        if (header->owner == 0) {
            if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) outOfMemory();
            auto* moved = static_cast<Header*>(std::realloc(header, size + sizeof(Header)));
            if (moved == nullptr) outOfMemory();
            return moved + 1;
        }
        const std::size_t old = header->size;
        if (size <= old) return block;
        ParseArena* arena = current;
        const bool ours = arena != nullptr && arena->id_ == header->owner;
        if (ours && size <= kLargestArenaBlock && arena->growInPlace(static_cast<unsigned char*>(block), old, size)) {
            header->size = static_cast<std::uint32_t>(rounded(size));
            return block;
        }
        void* moved = allocate(size, false);
        std::memcpy(moved, block, old);
        if (ours) arena->takeBack(static_cast<unsigned char*>(block), old);
        return moved;
    }

    static cmark_mem functions;
};

cmark_mem ParseArena::Allocator::functions = {Allocator::allocateZeroed, Allocator::reallocate, Allocator::release};

ParseArena::ParseArena() : nextChunkSize_(kFirstChunk), freeBlocks_{} {
    std::uint32_t id = lastId.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id == 0) id = lastId.fetch_add(1, std::memory_order_relaxed) + 1;  // 0 marks heap blocks
    id_ = id;
}

ParseArena::~ParseArena() {
    while (chunks_ != nullptr) {
        Chunk* previous = chunks_->previous;
        WELMORA_ARENA_UNPOISON(chunks_, chunks_->size);
        std::free(chunks_);
        chunks_ = previous;
    }
    heldByAll.fetch_sub(held_, std::memory_order_relaxed);
}

cmark_mem* ParseArena::allocator() { return &Allocator::functions; }

std::size_t ParseArena::bytesHeldByAll() { return heldByAll.load(std::memory_order_relaxed); }

ParseArena::Scope::Scope(ParseArena& arena) : previous_(current) { current = &arena; }

ParseArena::Scope::~Scope() { current = previous_; }

// A chunk comes zeroed, and a block taken from its room for the first time is so already: the
// heap's calloc zeroes in one pass what it reuses, and memory new to the process comes zeroed
// from the kernel without a pass of its own.
void ParseArena::newChunk(std::size_t atLeast) {
    static_assert(sizeof(Chunk) % kAlignment == 0);
    const std::size_t size = std::max(nextChunkSize_, sizeof(Chunk) + atLeast);
    auto* chunk = static_cast<Chunk*>(std::calloc(1, size));
    if (chunk == nullptr) outOfMemory();
    chunk->previous = chunks_;
    chunk->size = size;
    chunks_ = chunk;
    next_ = reinterpret_cast<unsigned char*>(chunk + 1);
    end_ = reinterpret_cast<unsigned char*>(chunk) + size;
    WELMORA_ARENA_POISON(next_, static_cast<std::size_t>(end_ - next_));
    held_ += size;
    heldByAll.fetch_add(size, std::memory_order_relaxed);
    nextChunkSize_ = std::min(nextChunkSize_ * 2, kLargestChunk);
}

void* ParseArena::allocate(std::size_t size, bool zeroed) {
    const std::size_t bytes = rounded(std::max<std::size_t>(size, 1));
    if (bytes <= kLargestReused) {
        if (FreeBlock*& reused = freeBlocks_[bytes / kAlignment - 1]; reused != nullptr) {
            FreeBlock* block = reused;
            WELMORA_ARENA_UNPOISON(block, bytes);
            reused = block->next;
            // A block used before holds what its last user left: zeroed only when asked, and
            // then no more than its own size.
            if (zeroed) {
                std::memset(block, 0, bytes);
            } else {
                WELMORA_ARENA_UNINITIALISED(block, bytes);
            }
            return block;
        }
    }
    const std::size_t needed = sizeof(Header) + bytes;
    if (static_cast<std::size_t>(end_ - next_) < needed) newChunk(needed);
    WELMORA_ARENA_UNPOISON(next_, needed);
    auto* header = reinterpret_cast<Header*>(next_);
    next_ += needed;
    header->size = static_cast<std::uint32_t>(bytes);
    header->owner = id_;
    // The chunk's room was never handed out: it is zeroed already.
    if (!zeroed) WELMORA_ARENA_UNINITIALISED(header + 1, bytes);
    return header + 1;
}

bool ParseArena::growInPlace(unsigned char* block, std::size_t size, std::size_t newSize) {
    const std::size_t more = rounded(newSize) - size;
    if (block + size != next_ || static_cast<std::size_t>(end_ - next_) < more) return false;
    WELMORA_ARENA_UNPOISON(next_, more);
    WELMORA_ARENA_UNINITIALISED(next_, more);
    next_ += more;
    return true;
}

void ParseArena::takeBack(unsigned char* block, std::size_t size) {
    if (size == 0 || size > kLargestReused) return;
    auto* freed = reinterpret_cast<FreeBlock*>(block);
    FreeBlock*& list = freeBlocks_[size / kAlignment - 1];
    freed->next = list;
    list = freed;
    WELMORA_ARENA_POISON(block, size);
}

}  // namespace welmora
