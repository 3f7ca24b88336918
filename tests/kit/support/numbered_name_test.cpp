// Picking the first free numbered name: the name itself, then " 2", " 3", … before the extension,
// passing over every name the claim refuses.
#include "kit/support/numbered_name.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace welmora {
namespace {

// The claim accepts a candidate only when it is not in the case's taken set, and it records every
// candidate asked. Each case therefore checks the chosen name and the order of asking.
TEST(NumberedName, TheFirstNameTheClaimAccepts) {
    const struct {
        const char* name;
        std::string stem, extension;
        std::set<std::string> taken;
        std::string expected;
    } cases[] = {
        {"free", "Notes/Plan", ".md", {}, "Notes/Plan.md"},
        {"taken once", "Plan", ".md", {"Plan.md"}, "Plan 2.md"},
        {"a gap is filled", "Plan", ".md", {"Plan.md", "Plan 3.md"}, "Plan 2.md"},
        {"a run is passed", "Plan", ".md", {"Plan.md", "Plan 2.md", "Plan 3.md"}, "Plan 4.md"},
        {"no extension", ".trash/notes", "", {".trash/notes"}, ".trash/notes 2"},
        {"dots in the stem stay", "v1.2 copy", ".md", {"v1.2 copy.md"}, "v1.2 copy 2.md"},
    };
    // Numbers are tried upward from 2, so a gap ("Plan 2.md" free while "Plan 3.md" is taken) is
    // filled before any higher number. With no extension, the number goes at the very end.
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        const std::string got = claimNumberedName(c.stem, c.extension, [&](const std::string& candidate) {
            asked.push_back(candidate);
            return !c.taken.contains(candidate);
        });
        EXPECT_EQ(got, c.expected) << c.name;
        // Asking stops at the first accepted candidate, so the last name asked is always the one
        // returned.
        EXPECT_EQ(asked.back(), c.expected) << c.name << ": nothing is asked after the name is claimed";
        EXPECT_EQ(asked.front(), c.stem + c.extension) << c.name << ": the plain name is asked first";
    }
}

}  // namespace
}  // namespace welmora
