#pragma once
// Notes whose frontmatter is not YAML, for the tests that take them through every program that
// reads notes.
#include <string>
#include <vector>

namespace welmora::testing {

struct BrokenNote {
    const char* name;
    std::string text;
    bool utf8 = true;  // a note that is not UTF-8 is refused by name, never read as text
};

inline const std::vector<BrokenNote>& brokenFrontmatterNotes() {
    static const std::vector<BrokenNote> notes = {
        {"unclosed-list", "---\ntags: [unclosed\n---\nbody text\n"},
        {"unclosed-map", "---\na: {b\n---\nbody text\n"},
        {"unclosed-quote", "---\na: \"x\n---\nbody text\n"},
        {"nested-colon", "---\na: b: c\n---\nbody text\n"},
        {"empty-key", "---\n: x\n---\nbody text\n"},
        {"unterminated", "---\ntitle: [open\nbody text\n"},
        {"tab-indent", "---\na:\n\tb: c\n---\nbody text\n"},
        {"duplicate-key", "---\na: 1\na: 2\n---\nbody text\n"},
        {"control-bytes", std::string("---\na: \x01\x02\x1b\x7f z\n---\nbody text\n")},
        {"binary", std::string("---\na: \x01\xff\xfe\x00z\n---\nbody text\n", 27), false},
    };
    return notes;
}

}  // namespace welmora::testing
