// Renders inputs built to stall a Markdown renderer (cmark-gfm's own pathological cases at their
// sizes, and cases found against our own passes: unbalanced raw HTML, long runs of quotation
// marks) with MarkdownRenderer::render, and the same files with cmark-gfm's own program (built
// from the pinned copy the parser comes from) in the same run, each case side by side. Goal: no
// case slower than twice cmark-gfm plus 0.1 s.
//
// Then notes that are one long paragraph (lines with no blank line between them, as a transcript
// or a log with links is written), each at 200 KB and 400 KB: `welmora --dump` and the cmark-gfm
// program as whole processes, run in turn, and the renderer alone. Goals: `welmora --dump` under
// 0.2 s at 400 KB, and no time growing more than 2.5 times when the note doubles.
#include "kit/markdown/markdown_renderer.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/timed_run.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double quick = 1.0;  // cases faster than this on both sides are timed best of three
constexpr int quickRounds = 3;

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// Reference labels that all fall into one bucket of cmark's 16-bucket reference map, as its own
// test generates them: 50,000 definitions, each followed by a use of the first label.
std::string referenceCollisions() {
    auto collides = [](const std::string& label) {
        std::uint32_t h = 0;
        for (unsigned char c : label) h = c + (h << 6) + (h << 16) - h;
        return h % 16 == 0;
    };
    std::vector<std::string> labels;
    for (std::size_t i = 0; labels.size() < 50000; ++i) {
        std::string label = "x" + std::to_string(i);
        if (collides(label)) labels.push_back(std::move(label));
    }
    std::string out;
    for (std::size_t i = 1; i < labels.size(); ++i) out += "[" + labels[i] + "]: /url\n\n[" + labels[0] + "]\n\n";
    return out;
}

struct Case {
    const char* name;
    std::function<std::string()> make;
};

std::vector<Case> cases() {
    return {
        // cmark-gfm's pathological cases.
        {"nested strong emph", [] { return repeat("*a **a ", 65000) + "b" + repeat(" a** a*", 65000); }},
        {"many emph closers with no openers", [] { return repeat("a_ ", 65000); }},
        {"many emph openers with no closers", [] { return repeat("_a ", 65000); }},
        {"many link closers with no openers", [] { return repeat("a]", 65000); }},
        {"many link openers with no closers", [] { return repeat("[a", 65000); }},
        {"mismatched openers and closers", [] { return repeat("*a_ ", 50000); }},
        {"openers and closers multiple of 3", [] { return "a**b" + repeat("c* ", 50000); }},
        {"link openers and emph closers", [] { return repeat("[ a_", 50000); }},
        {"pattern [ (]( repeated", [] { return repeat("[ (](", 80000); }},
        {"pattern ![[]() repeated", [] { return repeat("![[]()", 160000); }},
        {"hard link/emph case", [] { return std::string("**x [a*b**c*](d)"); }},
        {"nested brackets", [] { return repeat("[", 50000) + "a" + repeat("]", 50000); }},
        {"nested block quotes", [] { return repeat("> ", 50000) + "a"; }},
        {"deeply nested lists",
         [] {
             std::string out;
             for (std::size_t i = 0; i < 1000; ++i) out += repeat("  ", i) + "* a\n";
             return out;
         }},
        {"U+0000 in input", [] { return std::string("abc\0de\0", 7); }},
        {"backticks",
         [] {
             std::string out;
             for (std::size_t i = 1; i < 5000; ++i) out += "e" + std::string(i, '`');
             return out;
         }},
        {"unclosed links A", [] { return repeat("[a](<b", 30000); }},
        {"unclosed links B", [] { return repeat("[a](b", 30000); }},
        {"unclosed <!--", [] { return "</" + repeat("<!--", 300000); }},
        {"tables", [] { return repeat("aaa\rbbb\n-\v\n", 30000); }},
        {"many references",
         [] {
             std::string out;
             for (std::size_t i = 1; i < 5000 * 16; ++i) out += "[" + std::to_string(i) + "]: u\n";
             return out + repeat("[0] ", 5000);
         }},
        {"reference collisions", referenceCollisions},
        // Found against our own passes.
        {"raw HTML: <b> x200000, </i> x200000", [] { return repeat("<b>", 200000) + repeat("</i>", 200000); }},
        {"80 KB of '", [] { return std::string(80000, '\''); }},
        {"80 KB of \"", [] { return std::string(80000, '"'); }},
    };
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whole lines of `line` (which ends with a line break) up to `bytes`.
std::string lines(std::string_view line, std::size_t bytes) { return repeat(line, bytes / line.size()); }

// Lines of prose, each with a link, bold and italic words: the words change from line to line.
std::string proseLines(std::size_t bytes) {
    static constexpr std::array<std::string_view, 16> words = {"the", "of",  "notes", "call", "team", "plan", "we",  "said",
                                                               "then", "it", "was",   "on",   "a",    "log",  "line", "for"};
    std::string out;
    for (std::size_t i = 0;; ++i) {
        auto word = [&](std::size_t k) { return words[(i * 7 + k * 3) % words.size()]; };
        std::string line(word(0));
        line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
        line += " [a link](x.md) " + std::string(word(1)) + " **bold** " + std::string(word(2)) + " _it_ " +
                std::string(word(3)) + ".\n";
        if (out.size() + line.size() > bytes) return out;
        out += line;
    }
}

struct LongParagraph {
    const char* name;
    std::function<std::string(std::size_t bytes)> make;
};

std::vector<LongParagraph> longParagraphs() {
    return {
        {"prose lines: [a link](x.md), **bold**, _it_", proseLines},
        {"[x](y.md) **b** repeated", [](std::size_t bytes) { return lines(repeat("[x](y.md) **b** ", 5) + "\n", bytes); }},
        {"![[]() repeated", [](std::size_t bytes) { return lines(repeat("![[]()", 12) + "\n", bytes); }},
    };
}

constexpr int longRounds = 5;
constexpr double longGoalSeconds = 0.2;  // `welmora --dump` of the larger note
constexpr double longGoalGrowth = 2.5;   // when the note doubles

struct LongTimes {
    double dump = 1e300, render = 1e300, peer = 1e300;
};

// Best of `longRounds` of each, run in turn: welmora --dump, the renderer alone, cmark-gfm.
LongTimes timeLong(const fs::path& cmark, const std::vector<std::string>& options, const fs::path& file,
                   const std::string& text) {
    LongTimes best;
    std::vector<std::string> arguments = options;
    arguments.push_back(file.string());
    for (int round = 0; round < longRounds; ++round) {
        const double dump = welmora::timedRun(WELMORA_EXE, {"--dump", file.string()});
        const auto start = Clock::now();
        const std::size_t size = welmora::MarkdownRenderer::render(text).bodyHTML.size();
        const double render = seconds(Clock::now() - start);
        const double peer = welmora::timedRun(cmark, arguments);
        if (dump < 0 || peer < 0 || size == 0) {
            const char* who = dump < 0 ? "welmora --dump" : peer < 0 ? "cmark-gfm" : "the renderer";
            std::fprintf(stderr, "pathological_bench: %s failed on %s\n", who, file.c_str());
            std::exit(1);
        }
        best.dump = std::min(best.dump, dump);
        best.render = std::min(best.render, render);
        best.peer = std::min(best.peer, peer);
    }
    return best;
}

}  // namespace

int main() {
    // cmark-gfm's own program, built from the same pinned copy as the parser.
    const fs::path cmark = WELMORA_CMARK_GFM_EXE;
    welmora::ScratchFolder scratch("welmora-pathological-bench");
    const std::vector<std::string> options = {"--smart", "-e", "table", "-e", "strikethrough", "-e", "tasklist"};

    std::printf("machine load average: %s\n", welmora::loadAverage().c_str());
    std::printf("pathological inputs: MarkdownRenderer::render against cmark-gfm --smart -e table -e strikethrough "
                "-e tasklist\n");
    std::printf("  %-38s %9s %10s %10s %8s  %s\n", "case", "size", "welmora", "cmark-gfm", "ratio", "goal <= 2x + 0.1 s");
    int over = 0;
    int index = 0;
    for (const Case& c : cases()) {
        const std::string text = c.make();
        const fs::path file = scratch.path() / ("case-" + std::to_string(index++) + ".md");
        std::ofstream(file, std::ios::binary) << text;
        std::vector<std::string> arguments = options;
        arguments.push_back(file.string());

        double peer = 1e300, ours = 1e300;
        for (int round = 0; round < quickRounds; ++round) {
            double elapsed = welmora::timedRun(cmark, arguments);
            if (elapsed < 0) {
                std::fprintf(stderr, "pathological_bench: cmark-gfm failed on %s\n", c.name);
                return 1;
            }
            peer = std::min(peer, elapsed);
            auto start = Clock::now();
            std::size_t size = welmora::MarkdownRenderer::render(text).bodyHTML.size();
            ours = std::min(ours, seconds(Clock::now() - start));
            if (size == 0 && !text.empty()) std::fprintf(stderr, "pathological_bench: no HTML for %s\n", c.name);
            if (peer >= quick || ours >= quick) break;
        }
        const bool ok = ours <= 2 * peer + 0.1;
        if (!ok) ++over;
        std::printf("  %-38s %6.0f KB %8.3f s %8.3f s %8.2f  %s\n", c.name, text.size() / 1e3, ours, peer,
                    peer > 0 ? ours / peer : 0.0, ok ? "ok" : "OVER");
        std::fflush(stdout);
    }
    std::printf("  %d case%s over the goal\n", over, over == 1 ? "" : "s");

    std::printf("\nlong paragraphs (lines, no blank line between them), best of %d run in turn: welmora --dump and "
                "cmark-gfm as whole processes, MarkdownRenderer::render alone\n",
                longRounds);
    std::printf("  %-44s %7s %10s %10s %10s\n", "note", "size", "--dump", "render", "cmark-gfm");
    int longOver = 0;
    for (const LongParagraph& c : longParagraphs()) {
        LongTimes times[2];
        for (int i = 0; i < 2; ++i) {
            const std::size_t bytes = (i == 0 ? 200 : 400) * std::size_t{1000};
            const std::string text = c.make(bytes);
            const fs::path file = scratch.path() / ("long-" + std::to_string(index++) + ".md");
            std::ofstream(file, std::ios::binary) << text;
            times[i] = timeLong(cmark, options, file, text);
            std::printf("  %-44s %4.0f KB %8.3f s %8.3f s %8.3f s\n", i == 0 ? c.name : "", text.size() / 1e3,
                        times[i].dump, times[i].render, times[i].peer);
        }
        const double dumpGrowth = times[1].dump / times[0].dump;
        const double renderGrowth = times[1].render / times[0].render;
        const double peerGrowth = times[1].peer / times[0].peer;
        const bool ok = times[1].dump < longGoalSeconds && dumpGrowth <= longGoalGrowth && renderGrowth <= longGoalGrowth;
        if (!ok) ++longOver;
        std::printf("  %-44s %7s %8.2fx  %8.2fx  %8.2fx   goal < %.1f s at 400 KB, <= %.1fx: %s\n", "", "x2 size",
                    dumpGrowth, renderGrowth, peerGrowth, longGoalSeconds, longGoalGrowth, ok ? "ok" : "OVER");
        std::fflush(stdout);
    }
    std::printf("  %d note%s over the goal\n", longOver, longOver == 1 ? "" : "s");
    std::printf("machine load average: %s\n", welmora::loadAverage().c_str());
    return 0;
}
