#pragma once
// How far the reading of a vault may run ahead of the work that follows it (each note's parse
// and the serial full-text insert). Left to itself the reading, which is the fastest step, would
// hold every note's text at once: a vault of a few big notes would then need all of them in
// memory. A note is read only while the texts read and not yet let go of stay within the budget,
// or when every note before the one before it has been let go of, so that the notes always move
// on and no more than two notes beyond the budget are held at once.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace welmora {

class ReadingBudget {
public:
    // Texts of the notes that are read ahead, in bytes, held at most beside the two first notes
    // not let go of. Enough for thousands of ordinary notes, so that the reading never keeps the
    // work after it waiting, and little beside a big note.
    static constexpr std::size_t kDefaultBytes = 32u << 20;

    explicit ReadingBudget(std::size_t bytes = kDefaultBytes) : budget_(bytes) {}

    // Blocks until note `i` (notes are numbered in the order they are taken) of `bytes` may be
    // read, then counts its bytes as held.
    void admit(std::size_t i, std::size_t bytes);
    // Note `i`, admitted with `bytes` (or never admitted, with 0), is let go of.
    void release(std::size_t i, std::size_t bytes);
    // Nothing waits any longer: every note may be read (the work that follows the reading has
    // ended or failed).
    void open();

    // The bytes held now, and the most held at once so far.
    std::size_t held() const;
    std::size_t mostHeld() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const std::size_t budget_;
    std::size_t held_ = 0;
    std::size_t mostHeld_ = 0;
    std::vector<bool> released_;
    std::size_t firstHeld_ = 0;  // every note before it is let go of
    bool open_ = false;
};

}  // namespace welmora
