#pragma once

#include <cstddef>

namespace welmora {

// Room for what later updates add to a table that was copied or read whole. Such a table is
// exactly as long as what it holds, so the first note an update adds would move all of it to a
// block twice the size (at 100,000 notes, megabytes copied into pages never touched before),
// and the first update after every copy would pay for that. An eighth more keeps the next
// thousands of additions in place for a few percent of memory.
constexpr std::size_t withRoom(std::size_t size) { return size + size / 8 + 64; }

template <class Container>
void keepRoom(Container& container) {
    if (container.capacity() < withRoom(container.size())) container.reserve(withRoom(container.size()));
}

}  // namespace welmora
