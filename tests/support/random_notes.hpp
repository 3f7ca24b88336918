#pragma once
// Random notes for the tests that compare an index kept up to date with one built afresh: few
// names in few folders, so names collide across folders and in letter case, and a note that comes
// or goes changes what other notes' links mean. The same seed gives the same run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace welmora::testing {

inline const std::vector<std::string> kRandomFolders = {"", "a/", "b/", "a/c/", "B/"};
inline const std::vector<std::string> kRandomNames = {"alpha", "Alpha", "beta", "gamma", "Gamma", "delta", "beta 2", "Don't panic"};
inline const std::vector<std::string> kRandomWords = {"river", "stone", "maple", "quartz", "alpha", "beta", "ember", "lantern"};

// A number from the environment (WELMORA_DIFF_STEPS, WELMORA_DIFF_SEED: longer runs by hand), or
// `fallback`.
inline std::size_t envNumber(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : fallback;
}

class RandomNotes {
public:
    explicit RandomNotes(std::uint32_t seed) : random_(seed) {}

    template <typename T>
    const T& pick(const std::vector<T>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
    }
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string path() { return pick(kRandomFolders) + pick(kRandomNames) + ".md"; }

    // A note text: frontmatter now and then, words (some repeated, for equal ranks), wikilinks by
    // name, path, heading and display text, Markdown links, inline and nested tags, mentions.
    std::string text() {
        std::string out;
        if (chance(40)) {
            out += "---\n";
            if (chance(50)) out += "title: " + pick(kRandomWords) + " " + pick(kRandomWords) + "\n";
            if (chance(60)) out += "tags: [" + pick(kRandomWords) + ", topic/" + pick(kRandomWords) + "]\n";
            out += "---\n";
        }
        out += "# Heading\n\n";
        const int pieces = number(2, 12);
        for (int i = 0; i < pieces; ++i) {
            switch (number(0, 9)) {
                case 0: out += "[[" + pick(kRandomNames) + "]] "; break;
                case 1: out += "[[" + pick(kRandomFolders) + pick(kRandomNames) + "]] "; break;
                case 2: out += "[[" + pick(kRandomNames) + "#Heading|shown " + pick(kRandomWords) + "]] "; break;
                case 3: out += "[link](" + pick(kRandomFolders) + pick(kRandomNames) + ".md) "; break;
                case 4: out += "[up](../" + pick(kRandomNames) + ".md) "; break;
                case 5: out += "#" + pick(kRandomWords) + (chance(30) ? "/sub" : "") + " "; break;
                case 6: out += pick(kRandomNames) + " "; break;
                case 7: out += "[[missing " + pick(kRandomWords) + "]] "; break;
                default: out += pick(kRandomWords) + " " + pick(kRandomWords) + " "; break;
            }
        }
        return out + "\n";
    }

private:
    std::mt19937 random_;
};

}  // namespace welmora::testing
