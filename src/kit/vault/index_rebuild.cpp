#include "kit/vault/index_rebuild.hpp"

#include "kit/support/parallel.hpp"
#include "kit/vault/index_parts.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"

#include <malloc.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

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
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[count]());
    if (progress) {
        progress->indexed.store(0, std::memory_order_relaxed);
        progress->notes.store(count, std::memory_order_relaxed);
    }
    // How many of the two (the parse and the insert) still need each note's text, and the bytes
    // it was admitted with.
    std::unique_ptr<std::atomic<int>[]> users(new std::atomic<int>[count]);
    std::vector<std::size_t> admitted(count, 0);
    for (std::size_t i = 0; i < count; ++i) users[i].store(2, std::memory_order_relaxed);
    // Whether each note had a text when it was read (set before it is let go of).
    std::vector<char> readable(count, 0);
    ReadingBudget ownBudget;
    ReadingBudget& budget = givenBudget ? *givenBudget : ownBudget;
    auto doneWith = [&](std::size_t i) {
        if (users[i].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        snapshot.notes[i].content.reset();
        budget.release(i, admitted[i]);
    };
    IndexParts parts;
    parts.links.resize(count);
    parts.tags.resize(count);
    rebuildBeside(
        [&] {
            auto markDone = [&](std::size_t i) {
                done[i].store(true, std::memory_order_release);
                done[i].notify_one();
            };
            try {
                parallelFor(count, [&](std::size_t i) {
                    // Marked done even when reading throws; the note is then left without
                    // content and skipped. Its text is let go of however this ends.
                    struct Finish {
                        decltype(doneWith)& run;
                        std::size_t note;
                        ~Finish() { run(note); }
                    } finish{doneWith, i};
                    try {
                        snapshot.notes[i].read([&](const FileStamp& stamp) {
                            admitted[i] = static_cast<std::size_t>(stamp.size);
                            budget.admit(i, admitted[i]);
                        });
                    } catch (...) {
                        markDone(i);
                        throw;
                    }
                    readable[i] = snapshot.notes[i].content.has_value();
                    markDone(i);
                    parts.parse(i, snapshot.notes[i]);
                });
            } catch (...) {
                // Should the loop fail before reaching some notes (no thread could be started),
                // they count as unreadable, so the insert never waits for ever.
                for (std::size_t i = 0; i < count; ++i) markDone(i);
                throw;
            }
            std::vector<Note> notes;
            notes.reserve(count);
            for (const NoteText& entry : snapshot.notes) notes.push_back(entry.note);
            links.rebuild(snapshot.root, notes, std::move(parts.links));
            tags.rebuild(notes, std::move(parts.tags));
        },
        [&] {
            // The insert is done with each note once it asks for the next; whatever it did not
            // take (it stopped, or failed) it is done with as well. It is the last step each
            // note goes through: what it has taken is the progress.
            std::size_t taken = 0;
            // Should the insert start over (its database failed part way and it begins again in
            // memory), it asks again for notes it was done with: each is held for it once more,
            // or read again when its text is let go of already, one at a time. The note's stamp
            // stays the one of its first reading, which its links and tags were made from.
            std::optional<std::size_t> again;
            auto letGoAgain = [&] {
                if (again) doneWith(*again);
                again.reset();
            };
            auto takeAgain = [&](std::size_t i) {
                int holding = users[i].load(std::memory_order_acquire);
                while (holding > 0 && !users[i].compare_exchange_weak(holding, holding + 1, std::memory_order_acq_rel)) {
                }
                if (holding == 0 && readable[i]) {
                    NoteText& entry = snapshot.notes[i];
                    const FileStamp first = entry.stamp;
                    entry.read([&](const FileStamp& stamp) {
                        admitted[i] = static_cast<std::size_t>(stamp.size);
                        budget.admit(i, admitted[i]);
                    });
                    entry.stamp = first;
                }
                if (holding == 0) users[i].store(1, std::memory_order_release);
                again = i;
            };
            auto finish = [&] {
                letGoAgain();
                budget.open();
                for (; taken < count; ++taken) doneWith(taken);
            };
            try {
                search.rebuild(snapshot, [&](std::size_t i) {
                    letGoAgain();
                    if (i < taken) {
                        takeAgain(i);
                        return;
                    }
                    for (; taken < i; ++taken) doneWith(taken);
                    done[i].wait(false, std::memory_order_acquire);
                    if (progress) progress->indexed.store(i, std::memory_order_relaxed);
                });
            } catch (...) {
                finish();
                throw;
            }
            finish();
        });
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
    done.reset();
    // The texts, the parsed documents and the threads' scratch are freed by now, but the
    // allocator keeps the pages they took: tens of megabytes on a large vault, held for as long
    // as the process runs. Handing them back costs a few milliseconds.
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace welmora
