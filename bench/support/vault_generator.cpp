/*
 * Generates a deterministic vault of Markdown notes and changes it afterwards. A SplitMix64
 * generator seeded per note drives note(), which builds frontmatter and four sections, each with
 * prose from paragraph() and sentence() and one extra block. sentence() draws words half from a
 * fixed topic list and half from a Zipf-weighted made-up vocabulary built once from its own fixed
 * seed. generatedNotePath alone maps an index to a folder and file name. Generation, the outside
 * changes and the gathering note therefore agree on where each note lives.
 */
#include "support/vault_generator.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {
namespace {

// SplitMix64: tiny, fast and the same on every platform (unlike the standard distributions).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // Each call advances the state by a fixed odd step and mixes it, so equal seeds give equal
        // streams on every platform.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Plain modulo; n of 0 returns 0 rather than dividing by zero.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
    // below(100) is 0..99, so chance(15) is true for 15 of its 100 values.
    bool chance(unsigned percent) { return below(100) < percent; }
    template <std::size_t N>
    std::string_view pick(const std::array<std::string_view, N>& items) { return items[below(N)]; }

private:
    std::uint64_t state_;
};

constexpr std::array<std::string_view, 48> words = {
    "vault",   "note",     "garden",  "river",   "signal",  "lantern", "harbor",  "meadow",  "engine",  "thread",
    "cipher",  "orbit",    "canvas",  "pattern", "archive", "summit",  "compass", "ledger",  "quartz",  "prism",
    "beacon",  "circuit",  "delta",   "ember",   "fable",   "glacier", "horizon", "island",  "journey", "kernel",
    "lattice", "mosaic",   "nebula",  "oasis",   "pillar",  "quiver",  "ripple",  "sketch",  "tundra",  "umbra",
    "vector",  "willow",   "zenith",  "draft",   "review",  "insight", "method",  "outline"};

// The long tail of a vault's vocabulary: made-up words whose frequencies fall off as in natural
// language (Zipf: the word of rank r is drawn with weight 1/r), so a vault holds a few words found
// in almost every note, many found in some, and thousands found in a handful or just one.
class Vocabulary {
public:
    static const Vocabulary& shared() {
        static const Vocabulary vocabulary;
        return vocabulary;
    }
    std::string_view pick(Random& random) const {
        // The top 53 bits of a draw scaled by 2^-53 give a double in [0, 1), multiplied by the
        // total weight.
        double target = static_cast<double>(random.next() >> 11) * 0x1.0p-53 * cumulative_.back();
        // upper_bound finds the first rank whose running sum exceeds the target. With sums 1, 1.5,
        // 1.83, a target of 1.2 picks the second word. The min keeps the index inside words_
        // should the target reach the end.
        auto at = std::upper_bound(cumulative_.begin(), cumulative_.end(), target) - cumulative_.begin();
        return words_[std::min<std::size_t>(static_cast<std::size_t>(at), words_.size() - 1)];
    }

private:
    static constexpr std::size_t kWords = 20000;
    Vocabulary() {
        constexpr std::array<std::string_view, 20> onsets = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n",
                                                             "p", "r", "s", "t", "v", "w", "z", "br", "st", "tr"};
        constexpr std::array<std::string_view, 6> vowels = {"a", "e", "i", "o", "u", "ai"};
        // A fixed seed of its own makes the vocabulary identical in every vault, whatever the
        // vault's seed.
        Random random(0x5EED5EEDull);
        words_.reserve(kWords);
        cumulative_.reserve(kWords);
        double total = 0;
        for (std::size_t rank = 1; words_.size() < kWords; ++rank) {
            std::string word;
            // Two to four onset-vowel syllables, half the time with a closing onset.
            std::size_t syllables = 2 + random.below(3);
            for (std::size_t s = 0; s < syllables; ++s) {
                word += random.pick(onsets);
                word += random.pick(vowels);
            }
            if (random.chance(50)) word += random.pick(onsets);
            words_.push_back(std::move(word));
            // Rank r adds weight 1/r, so cumulative_ holds the harmonic sums that pick searches.
            total += 1.0 / static_cast<double>(rank);
            cumulative_.push_back(total);
        }
    }
    std::vector<std::string> words_;
    std::vector<double> cumulative_;
};

constexpr std::array<std::string_view, 16> tagNames = {
    "project", "idea",  "reading", "research/ai", "research/ml", "meeting", "todo",   "journal",
    "draft",   "howto", "review",  "area/home",   "area/work",   "person",  "recipe", "travel"};

constexpr std::array<std::string_view, 4> calloutKinds = {"note", "tip", "warning", "danger"};
constexpr std::array<std::string_view, 4> languages = {"swift", "python", "js", "rust"};

constexpr std::size_t folderCount = 100;
constexpr int sectionsPerNote = 4;

std::string noteName(std::size_t index) {
    std::string digits = std::to_string(index);
    // Pads to five digits: 42 gives "Note 00042"; from 100000 on no padding is added.
    return "Note " + std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
}

std::string twoDigits(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string folderName(std::size_t folder) { return "area-" + std::to_string(folder); }

std::string sentence(Random& random, std::size_t wordsInSentence) {
    std::string s;
    for (std::size_t i = 0; i < wordsInSentence; ++i) {
        // Half the words come from the vault's own small set of topics, half from the long tail.
        std::string_view w = random.chance(50) ? random.pick(words) : Vocabulary::shared().pick(random);
        if (i == 0) {
            // Capitalises by ASCII offset, which holds because every word of both lists starts
            // with a lowercase letter.
            s += static_cast<char>(w[0] - 'a' + 'A');
            s += w.substr(1);
        } else {
            s += ' ';
            s += w;
        }
    }
    return s;
}

std::string wikilink(Random& random, std::size_t noteCount) {
    // Of ten rolls, 0 is a link to a missing note (10%), 1 and 2 a heading link (20%), 3 an alias
    // (10%) and the rest plain (60%).
    auto roll = random.below(10);
    if (roll == 0) return "[[Missing " + std::to_string(random.below(500)) + "]]";  // unresolved
    std::string target = noteName(random.below(noteCount));
    // The section number stays within the sectionsPerNote headings every note carries.
    if (roll <= 2) return "[[" + target + "#Section " + std::to_string(1 + random.below(sectionsPerNote)) + "]]";
    if (roll == 3) return "[[" + target + "|" + std::string(random.pick(words)) + "]]";
    return "[[" + target + "]]";
}

// A paragraph of prose with inline formatting, wikilinks and inline tags.
void paragraph(std::string& out, Random& random, std::size_t noteCount, int links) {
    for (int s = 0; s < 4; ++s) {
        out += sentence(random, 6 + random.below(10));
        // At most one link per sentence; the loop after the sentences writes the rest, so the
        // paragraph carries exactly `links` links.
        if (links > 0 && random.chance(60)) {
            out += " (see " + wikilink(random, noteCount) + ")";
            --links;
        }
        if (random.chance(20)) out += " with **" + std::string(random.pick(words)) + "** and `code`";
        if (random.chance(15)) out += " #" + std::string(random.pick(tagNames));
        if (random.chance(10)) out += " ==" + std::string(random.pick(words)) + "==";
        out += ". ";
    }
    while (links-- > 0) out += wikilink(random, noteCount) + " ";
    out += "\n\n";
}

std::string note(std::size_t index, std::size_t noteCount, Random& random) {
    std::string out;
    out.reserve(4096);
    // The title is three words; dates keep to days 1 to 28, so every month's date is valid.
    out += "---\ntitle: " + sentence(random, 3) + "\n";
    out += "tags: [" + std::string(random.pick(tagNames)) + ", " + std::string(random.pick(tagNames)) + "]\n";
    out += "date: 2024-" + twoDigits(1 + random.below(12)) + "-" + twoDigits(1 + random.below(28)) + "\n";
    out += "updated: 2025-" + twoDigits(1 + random.below(12)) + "-" + twoDigits(1 + random.below(28)) + "\n";
    if (random.chance(30)) out += "published: true\n";
    out += "---\n\n# " + noteName(index) + "\n\n";

    // 8 to 12 links per note, spread over the sections.
    int linksLeft = 8 + static_cast<int>(random.below(5));
    int footnotes = 0;
    for (int section = 1; section <= sectionsPerNote; ++section) {
        out += "## Section " + std::to_string(section) + "\n\n";
        // Earlier sections take two or three links but never more than remain, and the last takes
        // all that are left, so linksLeft never goes below zero.
        int here = section == sectionsPerNote ? linksLeft : std::min(linksLeft, 2 + static_cast<int>(random.below(2)));
        linksLeft -= here;
        paragraph(out, random, noteCount, here);
        // One extra block per section, from nine values: cases 0 to 7, and the ordered list for 8.
        switch (random.below(9)) {
        case 0:
            out += "| Name | Value | Note |\n|:--|--:|:-:|\n";
            for (int r = 0; r < 4; ++r) {
                out += "| " + std::string(random.pick(words)) + " | " + std::to_string(random.below(1000)) + " | " +
                       sentence(random, 2) + " |\n";
            }
            out += "\n";
            break;
        case 1:
            out += "```" + std::string(random.pick(languages)) + "\n";
            for (int l = 0; l < 6; ++l) out += "let " + std::string(random.pick(words)) + " = " + std::to_string(l) + "\n";
            out += "```\n\n";
            break;
        case 2:
            out += "> [!" + std::string(random.pick(calloutKinds)) + "] " + sentence(random, 3) + "\n> " +
                   sentence(random, 12) + ".\n\n";
            break;
        case 3:
            // Numbered in order of use; the loop at the end writes one definition for each number.
            ++footnotes;
            out += sentence(random, 8) + "[^" + std::to_string(footnotes) + "].\n\n";
            break;
        case 4:
            out += "The cost is $x^2 + " + std::to_string(random.below(9)) + "y$ here.\n\n$$\n\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}\n$$\n\n";
            break;
        case 5:
            out += "```mermaid\ngraph TD\n  A[" + std::string(random.pick(words)) + "] --> B[" +
                   std::string(random.pick(words)) + "]\n```\n\n";
            break;
        case 6:
            out += random.chance(50) ? "![[diagram.png]]\n\n" : "![A figure](../images/diagram.png)\n\n";
            break;
        case 7:
            out += "- [ ] " + sentence(random, 4) + "\n- [x] " + sentence(random, 5) + "\n- " + sentence(random, 3) + "\n\n";
            break;
        default:
            out += "1. " + sentence(random, 5) + "\n2. " + sentence(random, 4) + "\n   - " + sentence(random, 3) + "\n\n";
            break;
        }
    }
    for (int f = 1; f <= footnotes; ++f) out += "[^" + std::to_string(f) + "]: " + sentence(random, 6) + ".\n";
    return out;
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
    // Binary mode and truncation write content byte for byte over any older file.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Any failure to open or write throws with the file's path, out of generateVault.
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A tiny valid PNG (1x1, transparent).
constexpr unsigned char png[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
    0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D,
    0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

}  // namespace

std::filesystem::path generatedNotePath(std::size_t index, std::size_t noteCount) {
    // Up to 100 folders and never 0, so the modulo cannot divide by zero. 250 notes give 100
    // folders and put note 142 in area-42/Note 00142.md; 30 notes give 30 folders.
    std::size_t folders = std::min(folderCount, std::max<std::size_t>(noteCount, 1));
    return std::filesystem::path(folderName(index % folders)) / (noteName(index) + ".md");
}

void generateVault(const std::filesystem::path& root, std::size_t noteCount, std::uint32_t seed) {
    // Also creates root when missing. The image lands where both embed forms in note() point: by
    // name, and as ../images from a folder.
    std::filesystem::create_directories(root / "images");
    writeFile(root / "images" / "diagram.png", std::string_view(reinterpret_cast<const char*>(png), sizeof png));
    // Must match generatedNotePath's count, or the folders made would not be the ones written to.
    std::size_t folders = std::min(folderCount, std::max<std::size_t>(noteCount, 1));
    for (std::size_t f = 0; f < folders; ++f) std::filesystem::create_directories(root / folderName(f));
    for (std::size_t i = 0; i < noteCount; ++i) {
        // Each note has its own random stream, so notes can be generated in any order.
        Random random((static_cast<std::uint64_t>(seed) << 32) ^ (i * 0x9E3779B97F4A7C15ull));
        std::string text = note(i, noteCount, random);
        writeFile(root / generatedNotePath(i, noteCount), text);
    }
}

void prepareGeneratedVault(const std::filesystem::path& root, std::size_t noteCount, std::uint32_t seed) {
    namespace fs = std::filesystem;
    const char* cache = std::getenv("WELMORA_BENCH_VAULTS");
    if (!cache || !*cache) {
        generateVault(root, noteCount, seed);
        return;
    }
    // One cached copy per note count and seed.
    const fs::path made = fs::path(cache) / ("generated-" + std::to_string(noteCount) + "-" + std::to_string(seed));
    // The .complete marker is written only after generation finishes, so a folder left by an
    // interrupted run is removed and made again.
    if (!fs::exists(made / ".complete")) {
        fs::remove_all(made);
        generateVault(made, noteCount, seed);
        std::ofstream(made / ".complete") << "generated\n";
    }
    // The marker comes along in the copy and is removed at once, so the vault holds only generated
    // files.
    fs::copy(made, root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove(root / ".complete");
}

void changeGeneratedVaultOutside(const std::filesystem::path& root, std::size_t noteCount, int round, std::size_t count) {
    namespace fs = std::filesystem;
    for (std::size_t i = 0; i < count; ++i) {
        // Index steps of 7919 and a round offset of 104729, both prime, spread the changes. With
        // 1000 notes, round 1 touches notes 729, 648, 567, and so on.
        const fs::path note = root / generatedNotePath((i * 7919 + static_cast<std::size_t>(round) * 104729) % noteCount, noteCount);
        // A note an earlier change moved or deleted is skipped, so fewer than count changes may
        // happen.
        if (!fs::exists(note)) continue;
        // i % 4 cycles through an edit, a new note linking here, a rename and a delete.
        switch (i % 4) {
            case 0:
                std::ofstream(note, std::ios::app) << "\nAn edit made outside, round " << round << ", with [[a new link]] #outside\n";
                break;
            case 1:
                std::ofstream(note.parent_path() / ("outside " + std::to_string(round) + "-" + std::to_string(i) + ".md"))
                    << "# Made outside\n\nSee [[" << note.stem().string() << "]].\n";
                break;
            case 2:
                fs::rename(note, note.parent_path() / ("moved " + std::to_string(round) + "-" + std::to_string(i) + ".md"));
                break;
            default:
                fs::remove(note);
                break;
        }
    }
}

void writeGatheringNote(const std::filesystem::path& root, std::size_t noteCount, const std::string& name, std::size_t bytes,
                        bool unresolvedLinks) {
    std::string text = "# " + name + "\n\n";
    // Bodies are appended in index order until the size is reached. The note can therefore end up
    // to one body and its sentence longer than bytes.
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        std::ifstream in(root / generatedNotePath(i % noteCount, noteCount));
        std::stringstream read;
        read << in.rdbuf();
        std::string body = read.str();
        // Without its frontmatter: one frontmatter block per note.
        if (body.starts_with("---\n")) {
            // The search starts at 4 to pass the opening fence; erasing through end + 5 drops the
            // closing "---\n" too.
            const std::size_t end = body.find("\n---\n", 4);
            if (end != std::string::npos) body.erase(0, end + 5);
        }
        text += body;
        const std::filesystem::path a = generatedNotePath((i * 37) % noteCount, noteCount).stem();
        const std::filesystem::path b = generatedNotePath((i * 91 + 5) % noteCount, noteCount).stem();
        // The two names are written as plain text, without link brackets.
        text += "\nThis relates to " + a.string() + " and to " + b.string();
        // i makes each missing target distinct: "Missing note 0", "Missing note 1", and so on.
        text += unresolvedLinks ? ", and to [[Missing note " + std::to_string(i) + "]].\n\n" : ".\n\n";
    }
    std::ofstream(root / (name + ".md")) << text;
}

}  // namespace welmora
