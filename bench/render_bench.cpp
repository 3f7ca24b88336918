// Renders every note of a generated 10,000-note vault one note at a time, as the reader does
// (wikilinks resolved by the vault's link index), and compares in the same process with
// libcmark-gfm parsing and rendering the same note texts with the same extensions and options.
// Also times the renderer without a resolver, Vault::load (file read included), the renderer on
// all cores and, for reference only, the cmark-gfm program over all the files as one document.
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/support/files.hpp"
#include "kit/support/parallel.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/vault.hpp"
#include "support/scratch_folder.hpp"
#include "support/timed_run.hpp"
#include "support/vault_generator.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t noteCount = 10000;
constexpr std::uint32_t seed = 42;
// The in-process passes take turns a few notes at a time, so a busy machine slows every pass alike,
// and at any moment each pass works on another part of the vault, so none finds note texts or
// link targets made warm by another. A round renders every note once in each pass; each pass
// keeps its best round, and the ratios of the rounds give a median as well.
constexpr int rounds = 7;
constexpr std::size_t turnNotes = 50;
constexpr int sideRounds = 3;  // the all-cores pass and the cmark-gfm program

// The extensions MarkdownParser attaches (it leaves strikethrough out of texts without "~", which
// cannot hold any; the peer attaches all three to every note, as an application using the library
// plainly would).
constexpr const char* peerExtensions[] = {"table", "strikethrough", "tasklist"};

double secondsOf(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// libcmark-gfm as an application would use it on one note: a parser with the extensions attached,
// the parse with the options of MarkdownParser (smart punctuation), then cmark_render_html in its
// default safe mode (raw HTML and unsafe destinations left out: the library's counterpart of our
// sanitizer). Source positions are parsed but not written, as our HTML carries none.
class CmarkPeer {
public:
    CmarkPeer() {
        cmark_gfm_core_extensions_ensure_registered();
        for (const char* name : peerExtensions) {
            cmark_syntax_extension* extension = cmark_find_syntax_extension(name);
            if (extension == nullptr) {
                std::fprintf(stderr, "render_bench: libcmark-gfm has no %s extension\n", name);
                std::exit(1);
            }
            extensions_.push_back(extension);
        }
    }

    // The length of the note's HTML.
    std::size_t render(std::string_view text) const {
        const int parseOptions = welmora::MarkdownParser::options();
        const int renderOptions = parseOptions & ~CMARK_OPT_SOURCEPOS;
        cmark_parser* parser = cmark_parser_new(parseOptions);
        for (cmark_syntax_extension* extension : extensions_) cmark_parser_attach_syntax_extension(parser, extension);
        cmark_parser_feed(parser, text.data(), text.size());
        cmark_node* document = cmark_parser_finish(parser);
        char* html = cmark_render_html(document, renderOptions, cmark_parser_get_syntax_extensions(parser));
        const std::size_t size = std::strlen(html);
        cmark_get_default_mem_allocator()->free(html);
        cmark_node_free(document);
        cmark_parser_free(parser);
        return size;
    }

private:
    std::vector<cmark_syntax_extension*> extensions_;
};

}  // namespace

int main() {
    welmora::ScratchFolder scratch("welmora-render-bench");
    const fs::path root = scratch.path() / "vault";
    welmora::generateVault(root, noteCount, seed);

    // What the reader has when it opens a note: the vault's notes and its link index, which
    // decides whether each wikilink resolves.
    const welmora::Vault vault(root);
    const std::vector<welmora::Note>& notes = vault.notes();
    const welmora::LinkIndex links(vault);
    std::vector<std::string> texts;
    std::size_t bytes = 0;
    for (const welmora::Note& note : notes) {
        texts.push_back(welmora::files::readTextFile(note.url));
        bytes += texts.back().size();
    }
    auto resolverFor = [&](const welmora::Note& note) {
        return [&links, &note](const welmora::Wikilink& link) { return links.isResolved(link, &note); };
    };

    // A pass renders note i and answers the bytes of HTML written.
    const CmarkPeer peer;
    struct Pass {
        Pass(const char* label, std::function<std::size_t(std::size_t)> render)
            : label(label), render(std::move(render)) {}
        const char* label;
        std::function<std::size_t(std::size_t)> render;
        std::vector<double> times;  // seconds of each round
        std::size_t html = 0;
    };
    std::vector<Pass> passes = {
        {"libcmark-gfm parse + cmark_render_html (smart; table, strikethrough, tasklist)",
         [&](std::size_t i) { return peer.render(texts[i]); }},
        {"MarkdownRenderer::render, wikilinks resolved by the link index",
         [&](std::size_t i) {
             return welmora::MarkdownRenderer::render(texts[i], resolverFor(notes[i])).bodyHTML.size();
         }},
        {"MarkdownRenderer::render without a resolver",
         [&](std::size_t i) { return welmora::MarkdownRenderer::render(texts[i]).bodyHTML.size(); }},
        {"Vault::load (file read + render, resolved as above)",
         [&](std::size_t i) { return vault.load(notes[i], resolverFor(notes[i])).rendered.bodyHTML.size(); }},
    };
    Pass& cmarkPass = passes[0];
    Pass& renderPass = passes[1];
    Pass& barePass = passes[2];
    const std::size_t turns = (texts.size() + turnNotes - 1) / turnNotes;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Clock::duration> spent(passes.size());
        for (Pass& pass : passes) pass.html = 0;
        for (std::size_t turn = 0; turn < turns; ++turn) {
            for (std::size_t k = 0; k < passes.size(); ++k) {
                const std::size_t p = (turn + k) % passes.size();  // who goes first changes each turn
                const std::size_t part = (turn + p * turns / passes.size()) % turns;
                const std::size_t end = std::min(texts.size(), (part + 1) * turnNotes);
                const auto start = Clock::now();
                for (std::size_t i = part * turnNotes; i < end; ++i) passes[p].html += passes[p].render(i);
                spent[p] += Clock::now() - start;
            }
        }
        for (std::size_t p = 0; p < passes.size(); ++p)
            passes[p].times.push_back(std::chrono::duration<double>(spent[p]).count());
    }
    if (passes[3].html != renderPass.html) {
        std::fputs("render_bench: Vault::load wrote other HTML than MarkdownRenderer::render\n", stderr);
        return 1;
    }
    auto best = [](const Pass& pass) { return *std::min_element(pass.times.begin(), pass.times.end()); };
    auto medianRatio = [&](const Pass& pass) {
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round) ratios.push_back(pass.times[round] / cmarkPass.times[round]);
        return median(ratios);
    };
    const double ratio = best(renderPass) / best(cmarkPass);

    double parallel = 1e300;
    for (int round = 0; round < sideRounds; ++round) {
        std::vector<std::size_t> sizes(texts.size());
        parallel = std::min(parallel, secondsOf([&] {
            welmora::parallelFor(texts.size(), [&](std::size_t i) {
                sizes[i] = welmora::MarkdownRenderer::render(texts[i], resolverFor(notes[i])).bodyHTML.size();
            });
        }));
    }

    // The cmark-gfm program over all the files at once: it renders them as one document (one huge
    // tree), which is slow for reasons of its own, so its figure is shown for reference only.
    double program = -1;
    {
        const std::filesystem::path cmark = WELMORA_CMARK_GFM_EXE;
        std::vector<std::string> arguments = {"--smart", "-e", "table", "-e", "strikethrough", "-e", "tasklist"};
        for (const welmora::Note& note : notes) arguments.push_back(note.url.string());
        for (int round = 0; round < sideRounds; ++round) {
            const double elapsed = welmora::timedRun(cmark, arguments);
            if (elapsed < 0) {
                std::fputs("render_bench: cmark-gfm failed\n", stderr);
                return 1;
            }
            program = program < 0 ? elapsed : std::min(program, elapsed);
        }
    }

    std::printf("render: %zu notes, %.1f MB of Markdown, %.1f MB of HTML (libcmark-gfm: %.1f MB)\n", notes.size(),
                bytes / 1e6, renderPass.html / 1e6, cmarkPass.html / 1e6);
    std::printf("  one note at a time on one thread, best of %d rounds:\n", rounds);
    for (const Pass& pass : passes) std::printf("  %-80s %7.3f s\n", pass.label, best(pass));
    std::printf("  ratio (welmora / libcmark-gfm)  %.2f, median of rounds %.2f   (goal <= 1.30) %s\n", ratio,
                medianRatio(renderPass), ratio <= 1.3 ? "ok" : "OVER");
    std::printf("  ratio without a resolver        %.2f, median of rounds %.2f\n", best(barePass) / best(cmarkPass),
                medianRatio(barePass));
    char label[64];
    std::snprintf(label, sizeof label, "MarkdownRenderer::render on %zu threads, best of %d", welmora::parallelWidth(),
                  sideRounds);
    std::printf("  %-80s %7.3f s\n", label, parallel);
    std::printf("  %-80s %7.3f s\n", "for reference: the cmark-gfm program, all files as one document", program);
    return 0;
}
