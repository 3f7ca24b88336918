// Renders inputs built to stall a Markdown renderer (cmark-gfm's own pathological cases at their
// sizes, and cases found against our own passes: unbalanced raw HTML, long runs of quotation
// marks) with MarkdownRenderer::render, and the same files with Debian's cmark-gfm program in the
// same run, each case side by side. Goal: no case slower than twice cmark-gfm plus 0.1 s.
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/support/process.hpp"
#include "support/scratch_folder.hpp"
#include "support/timed_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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
        // cmark-gfm 0.29 is itself quadratic on this pattern: at its suite's 160,000 repeats each
        // side runs for over four minutes, so the benchmark takes a tenth of that.
        {"pattern ![[]() repeated (16000)", [] { return repeat("![[]()", 16000); }},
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

}  // namespace

int main() {
    auto cmark = welmora::process::findInPath("cmark-gfm");
    if (!cmark) {
        std::fputs("pathological_bench: cmark-gfm is not installed (apt-get install cmark-gfm)\n", stderr);
        return 1;
    }
    welmora::ScratchFolder scratch("welmora-pathological-bench");
    const std::vector<std::string> options = {"--smart", "-e", "table", "-e", "strikethrough", "-e", "tasklist"};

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
            double elapsed = welmora::timedRun(*cmark, arguments);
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
    return 0;
}
