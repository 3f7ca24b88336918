#pragma once
// Hashes of values made of several fields.
#include <cstddef>

namespace welmora::hashing {

// Mixes the hash `h` of one more field into `seed`. The mix depends on the order of the fields,
// so (a, b) and (b, a) hash differently.
inline void combine(std::size_t& seed, std::size_t h) noexcept {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace welmora::hashing
