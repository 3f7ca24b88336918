/*
 * Finds the first file name that the caller's claim accepts.
 */
#include "kit/support/numbered_name.hpp"

namespace welmora {

std::string claimNumberedName(const std::string& stem, const std::string& extension,
                              const std::function<bool(const std::string&)>& claim) {
    std::string candidate = stem + extension;
    // For stem "Notes" and extension ".txt", it tries "Notes.txt", then "Notes 2.txt", "Notes
    // 3.txt" and so on; it loops until claim succeeds.
    for (int number = 2; !claim(candidate); ++number) candidate = stem + " " + std::to_string(number) + extension;
    return candidate;
}

}  // namespace welmora
