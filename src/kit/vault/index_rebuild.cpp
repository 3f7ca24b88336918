#include "kit/vault/index_rebuild.hpp"

#include "kit/support/freed_memory.hpp"
#include "kit/support/parallel.hpp"
#include "kit/support/scope_exit.hpp"
#include "kit/vault/index_parts.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/note_hand_over.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"

#include <malloc.h>

#include <atomic>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace welmora {

namespace {

// The serial full-text insert runs on the calling thread: the memory its database grows into
// stays with that thread's allocator from one reload to the next, where a fresh thread would
// fault in new pages every time. Everything else runs beside it on one core fewer.
void rebuildBeside(const std::function<void()>& rest, const std::function<void()>& fullText) {
    const std::size_t width = parallelWidth();
    std::exception_ptr failure;
    {
        std::jthread beside([&] {
            ParallelWidthLimit limit(width > 1 ? width - 1 : 1);
            try {
                rest();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        fullText();
    }
    if (failure) std::rethrow_exception(failure);
}

// The reading side: every note read in parallel and parsed for its links and tags as soon as it
// has been read, then the two indexes built from the parts.
void readAndParse(VaultSnapshot& snapshot, NoteHandOver& handOver, LinkIndex& links, TagIndex& tags) {
    const std::size_t count = snapshot.notes.size();
    IndexParts parts;
    parts.links.resize(count);
    parts.tags.resize(count);
    try {
        parallelFor(count, [&](std::size_t i) {
            // The reader is done with the note however this ends.
            const ScopeExit done([&] { handOver.readerDone(i); });
            handOver.read(i);
            parts.parse(i, snapshot.notes[i]);
        });
    } catch (...) {
        handOver.readingStopped();
        throw;
    }
    std::vector<Note> notes;
    notes.reserve(count);
    for (const NoteText& entry : snapshot.notes) notes.push_back(entry.note);
    links.rebuild(snapshot.root, notes, std::move(parts.links));
    tags.rebuild(notes, std::move(parts.tags));
}

// The serial side: the full-text insert, taking each note in vault order once it has been read.
// It is the last step each note goes through: what it has taken is the progress.
void insertInOrder(const VaultSnapshot& snapshot, NoteHandOver& handOver, SearchIndex& search,
                   ReadingProgress* progress) {
    // Whatever the insert did not take (it stopped, or failed) it is done with as well.
    const ScopeExit ended([&] { handOver.insertEnded(); });
    search.rebuild(snapshot, [&](std::size_t i) {
        if (handOver.take(i) && progress) progress->indexed.store(i, std::memory_order_relaxed);
    });
}

}  // namespace

void rebuildLinksAndTags(const VaultSnapshot& snapshot, LinkIndex& links, TagIndex& tags) {
    IndexParts parts = IndexParts::of(snapshot.notes);
    std::vector<Note> notes;
    notes.reserve(snapshot.notes.size());
    for (const NoteText& entry : snapshot.notes) notes.push_back(entry.note);
    links.rebuild(snapshot.root, notes, std::move(parts.links));
    tags.rebuild(notes, std::move(parts.tags));
}

void rebuildIndexes(const VaultSnapshot& snapshot, LinkIndex& links, TagIndex& tags, SearchIndex& search) {
    rebuildBeside([&] { rebuildLinksAndTags(snapshot, links, tags); }, [&] { search.rebuild(snapshot); });
}

void rebuildIndexes(const Vault& vault, LinkIndex& links, TagIndex& tags, SearchIndex& search, FileStamps* stamps,
                    ReadingProgress* progress, ReadingBudget* givenBudget) {
    // The notes are read in parallel and each is parsed for its links and tags as soon as it has
    // been read, while the full-text insert follows close behind, taking each note in vault order.
    // A note's text is let go of once both are done with it, and the reading runs only so far
    // ahead of them (ReadingBudget), so that a vault of big notes is not held whole.
    VaultSnapshot snapshot = VaultSnapshot::listing(vault);
    const std::size_t count = snapshot.notes.size();
    if (progress) {
        progress->indexed.store(0, std::memory_order_relaxed);
        progress->notes.store(count, std::memory_order_relaxed);
    }
    ReadingBudget ownBudget;
    {
        NoteHandOver handOver(snapshot, givenBudget ? *givenBudget : ownBudget);
        rebuildBeside([&] { readAndParse(snapshot, handOver, links, tags); },
                      [&] { insertInOrder(snapshot, handOver, search, progress); });
    }
    if (progress) progress->indexed.store(count, std::memory_order_relaxed);
    // A note read at a moment without descriptors would stand in the indexes as unreadable: the
    // caller keeps what it had and reads again later.
    NoteText::throwIfFailedForNow(snapshot.notes);
    if (stamps != nullptr) {
        stamps->clear();
        stamps->reserve(snapshot.notes.size());
        for (const NoteText& entry : snapshot.notes) stamps->emplace(entry.note.relativePath, entry.stamp);
    }
    snapshot = {};
    // The texts, the parsed documents and the threads' scratch are freed by now, but the
    // allocator keeps the pages they took: tens of megabytes on a large vault, held for as long
    // as the process runs. Handing them back costs a few milliseconds.
#ifdef __GLIBC__
    freed_memory::handBack();
#endif
}

}  // namespace welmora
