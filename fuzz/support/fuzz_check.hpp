#pragma once
// What a fuzz target does when one of its properties does not hold: it says which one, with a
// short excerpt of the text concerned, and aborts. libFuzzer then keeps the input as a crash,
// and the replay driver of the test suite fails on it.
#include <cstddef>
#include <string>
#include <string_view>

namespace welmora::fuzz {

[[noreturn]] void fail(std::string_view property, std::string_view detail = {});

inline void require(bool holds, std::string_view property, std::string_view detail = {}) {
    if (!holds) fail(property, detail);
}

// The bytes as a C++ string literal would show them, cut to `limit` bytes: for messages.
std::string excerpt(std::string_view bytes, std::size_t limit = 300);

}  // namespace welmora::fuzz
