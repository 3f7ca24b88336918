#include "kit/publish/site_builder.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/markdown/tag.hpp"
#include "kit/publish/note_page.hpp"
#include "kit/publish/site_output.hpp"
#include "kit/publish/site_page.hpp"
#include "kit/publish/site_paths.hpp"
#include "kit/publish/site_rewrite.hpp"
#include "kit/support/files.hpp"
#include "kit/support/parallel.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/vault.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

namespace fs = std::filesystem;

namespace welmora::SiteBuilder {

namespace {

using Clock = std::chrono::steady_clock;

// One published note as read.
struct Doc {
    Note note;
    std::string raw;
    std::optional<Frontmatter> frontmatter;
    std::set<std::string> tags;  // the page's tags: frontmatter and inline, normalized
};

struct Rendered {
    std::string bodyHTML;
    std::vector<Wikilink> wikilinks;
};

struct PageResult {
    std::string title;
    std::string url;
    std::string snippet;
    std::vector<std::string> edgeTargets;
    std::set<std::string> tags;
    std::set<std::string> copied;
};

// Phase times on standard error when WELMORA_PROFILE is present.
class PhaseTimer {
public:
    explicit PhaseTimer(bool on) : on_(on), start_(Clock::now()) {}
    void mark(const char* label) {
        if (!on_) return;
        const auto now = Clock::now();
        std::fprintf(stderr, "PROFILE %s = %.2fs\n", label, std::chrono::duration<double>(now - start_).count());
        start_ = now;
    }

private:
    bool on_;
    Clock::time_point start_;
};

// The page title: the frontmatter's "title" when it is text (even empty), else the note's name.
std::string titleOf(const Doc& doc) {
    if (doc.frontmatter) {
        if (const YAMLValue* title = lookup(doc.frontmatter->values, "title"); title && title->string()) return *title->string();
    }
    return doc.note.name();
}

EnhanceMode modeOf(const Doc& doc) {
    if (!doc.frontmatter) return EnhanceMode::off;
    if (const YAMLValue* value = lookup(doc.frontmatter->values, "enhance"); value && value->string()) {
        if (text::asciiLower(*value->string()) == "ai") return EnhanceMode::ai;
    }
    return Frontmatter::boolean(lookup(doc.frontmatter->values, "enhance")) ? EnhanceMode::structure : EnhanceMode::off;
}

constexpr std::string_view kPlaceholderOpen = "<div class=\"embed-placeholder\" data-target=\"";

struct BuildState {
    const Vault& vault;
    const SiteBuildOptions& options;
    PageNames pages;  // the published notes and their page files
    LinkIndex linkIndex;
    std::unordered_map<std::string, std::string> renderedByPath;

    BuildState(const Vault& v, const SiteBuildOptions& o) : vault(v), options(o) {}

    std::optional<std::string> wikilinkURL(const Wikilink& link, const Note& from) const {
        std::optional<Note> target = linkIndex.resolve(link.target, &from);
        if (!target || !pages.contains(target->relativePath)) return std::nullopt;
        return pages.href(target->relativePath, link.heading);
    }

    // Embedded notes inlined, `depth` levels deep; a note on the embedding chain is never
    // inlined again, so a cycle leaves its placeholder.
    std::string inlineEmbeds(const std::string& html, const Note& from, int depth, const std::set<std::string>& visited) const {
        if (depth < 1 || html.find("embed-placeholder") == std::string::npos) return html;
        struct Match {
            std::size_t begin, end;
            std::string target;
        };
        std::vector<Match> matches;
        std::size_t at = 0;
        while ((at = html.find(kPlaceholderOpen, at)) != std::string::npos) {
            const std::size_t valueStart = at + kPlaceholderOpen.size();
            const std::size_t quote = html.find('"', valueStart);
            if (quote == std::string::npos) break;
            const std::size_t close = html.find('<', quote);
            if (html.compare(quote, 2, "\">") != 0 || close == std::string::npos || html.compare(close, 6, "</div>") != 0) {
                at = valueStart;
                continue;
            }
            matches.push_back({at, close + 6, html.substr(valueStart, quote - valueStart)});
            at = close + 6;
        }
        if (matches.empty()) return html;
        std::string out = html;
        for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
            std::optional<Note> target = linkIndex.resolve(htmlUnescape(m->target), &from);
            if (!target || !pages.contains(target->relativePath) || visited.contains(target->relativePath)) continue;
            auto rendered = renderedByPath.find(target->relativePath);
            if (rendered == renderedByPath.end()) continue;
            std::set<std::string> chain = visited;
            chain.insert(target->relativePath);
            std::string inner = inlineEmbeds(rendered->second, *target, depth - 1, chain);
            out.replace(m->begin, m->end - m->begin, "<div class=\"welmora-embed\">\n" + inner + "</div>\n");
        }
        return out;
    }

    Rendered render(const Doc& doc, EnhanceMode mode) const {
        auto url = [this, &doc](const Wikilink& link) { return wikilinkURL(link, doc.note); };
        const EnhanceOptions structured(2, true, true);
        RenderedNote note;
        if (mode == EnhanceMode::off) {
            note = MarkdownRenderer::render(doc.raw, {}, url);
        } else if (mode == EnhanceMode::structure || !options.plan) {
            note = MarkdownRenderer::renderEnhanced(doc.raw, structured, nullptr, {}, url);
        } else {
            std::optional<EnhanceResult> result = options.plan(Frontmatter::split(doc.raw).body, titleOf(doc));
            const std::string& text = result && result->restructuredBody ? *result->restructuredBody : doc.raw;
            note = MarkdownRenderer::renderEnhanced(text, structured, result ? &result->plan : nullptr, {}, url);
        }
        return {std::move(note.bodyHTML), std::move(note.wikilinks)};
    }
};

// A page's tags: its frontmatter list and its body's inline tags, normalized, each once.
std::set<std::string> pageTags(const Doc& doc, std::string_view body) {
    std::set<std::string> tags;
    if (doc.frontmatter) {
        for (const std::string& tag : Frontmatter::stringList(lookup(doc.frontmatter->values, "tags"))) {
            std::string normalized = Tag::normalize(tag);
            if (!normalized.empty()) tags.insert(std::move(normalized));
        }
    }
    for (std::string& tag : Tag::inlineTags(body)) tags.insert(std::move(tag));
    return tags;
}

void writeFile(const fs::path& folder, const std::string& name, std::string_view content) {
    files::writeAtomically(folder / name, content, folder);
}

}  // namespace

const std::vector<std::string>& bundleAssets() {
    static const std::vector<std::string> names = {"reader.css", "hljs.js",          "hljs-light.css",    "hljs-dark.css",
                                                   "katex.js",   "autorender.js",    "mermaid.js",        "welmora-search.js",
                                                   "welmora-graph.js", "favicon.svg", "favicon-32.png", "apple-touch-icon.png"};
    return names;
}

SiteBuildResult build(const Vault& vault, const fs::path& output, const SiteBuildOptions& options, const ResourceBundle& resources) {
    // 1. The output folder, checked, emptied and made anew.
    std::error_code ec;
    const fs::path out = fs::absolute(output, ec).lexically_normal();
    PhaseTimer timer(options.environment("WELMORA_PROFILE").has_value());
    prepareOutputFolder(out, vault.root(), options.home);
    const fs::path assets = out / "assets";

    // 3. Read and keep the published notes, in vault order.
    const std::vector<Note>& notes = vault.notes();
    std::vector<std::optional<Doc>> read(notes.size());
    parallelFor(notes.size(), [&](std::size_t i) {
        std::optional<std::string> raw = files::tryReadTextFile(notes[i].url);
        if (!raw) return;
        Frontmatter::Split split = Frontmatter::split(*raw);
        std::optional<Frontmatter> frontmatter;
        if (split.yaml) {
            frontmatter = Frontmatter{};
            frontmatter->values = Frontmatter::parseYAML(*split.yaml);
            frontmatter->raw = std::move(*split.yaml);
        }
        const bool keep = options.publishAll || (frontmatter && Frontmatter::boolean(lookup(frontmatter->values, "published")));
        if (!keep) return;
        read[i] = Doc{notes[i], std::move(*raw), std::move(frontmatter), {}};
        read[i]->tags = pageTags(*read[i], split.body);
    });
    std::vector<Doc> docs;
    for (auto& slot : read) {
        if (slot) docs.push_back(std::move(*slot));
    }
    read.clear();
    timer.mark("read+parse docs");

    // 4. Indexes over the whole vault, published or not, and the page of every published note:
    // the pages the build writes itself (tag pages among them) keep their names.
    BuildState state(vault, options);
    {
        std::vector<std::string> paths;
        std::set<std::string> tagPages;
        for (const Doc& doc : docs) {
            paths.push_back(doc.note.relativePath);
            for (const std::string& tag : doc.tags) tagPages.insert(tagPageFileName(tag));
        }
        state.pages = PageNames(paths, tagPages);
    }
    state.linkIndex.rebuild(vault);
    const FileIndex fileIndex = buildFileIndex(vault.root());
    std::optional<std::size_t> rootIndex;
    for (std::size_t i = 0; i < docs.size() && !rootIndex; ++i) {
        if (text::asciiLower(docs[i].note.relativePath) == "index.md") rootIndex = i;
    }
    timer.mark("linkIndex + fileIndex");

    // 6. Render: every note that is not enhanced by the model in parallel, then those one at a
    // time, in vault order.
    std::vector<Rendered> rendered(docs.size());
    std::vector<EnhanceMode> modes(docs.size());
    std::vector<std::size_t> firstPass;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        modes[i] = modeOf(docs[i]);
        if (modes[i] != EnhanceMode::ai) firstPass.push_back(i);
    }
    parallelFor(firstPass.size(), [&](std::size_t k) {
        const std::size_t i = firstPass[k];
        rendered[i] = state.render(docs[i], modes[i]);
    });
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if (modes[i] == EnhanceMode::ai) rendered[i] = state.render(docs[i], modes[i]);
    }
    for (std::size_t i = 0; i < docs.size(); ++i) state.renderedByPath.emplace(docs[i].note.relativePath, rendered[i].bodyHTML);
    timer.mark("render (pass 1)");

    // 7. Pages, in parallel, each writing its own file.
    std::vector<PageResult> pages(docs.size());
    parallelFor(docs.size(), [&](std::size_t i) {
        const Doc& doc = docs[i];
        std::string html = state.inlineEmbeds(rendered[i].bodyHTML, doc.note, 3, {doc.note.relativePath});
        ImageRewrite images = rewriteImages(html, doc.note.url, vault.root(), assets, fileIndex, {});
        LinkRewrite links = rewriteLocalLinks(images.html, doc.note, state.pages);

        PageResult& page = pages[i];
        page.title = titleOf(doc);
        page.url = state.pages.href(doc.note.relativePath);
        const std::string body = Frontmatter::split(doc.raw).body;
        const std::string collapsed = SitePage::collapseWhitespace(body);
        page.snippet = SitePage::firstCharacters(collapsed, 400);
        page.tags = doc.tags;
        page.copied = std::move(images.copied);

        SitePage::NotePageInput input;
        input.frontmatter = doc.frontmatter ? &*doc.frontmatter : nullptr;
        input.bodyHTML = links.html;
        input.title = page.title;
        input.pageAddress = page.url;
        input.collapsedText = collapsed;
        input.siteName = options.siteName;
        input.baseURL = options.baseURL;
        input.contact = options.contactEmail;
        const std::string text = rewriteTagLinks(SitePage::notePage(input, resources));
        try {
            writeFile(out, state.pages.fileName(doc.note.relativePath), text);
        } catch (const Error&) {
            // The page is missing from the folder but still listed, as any unwritable page.
        }

        page.edgeTargets = std::move(links.targets);
        for (const Wikilink& link : rendered[i].wikilinks) {
            if (std::optional<Note> target = state.linkIndex.resolve(link.target, &doc.note)) page.edgeTargets.push_back(target->relativePath);
        }
    });

    // 8. Merge, in page order.
    std::vector<SitePage::Entry> listing;
    nlohmann::json search = nlohmann::json::array();
    std::map<std::string, std::vector<SitePage::Entry>> tagMap;
    std::set<std::pair<std::string, std::string>> edges;
    std::set<std::string> copied;
    for (const PageResult& page : pages) {
        listing.push_back({page.title, page.url});
        search.push_back({{"title", page.title}, {"url", page.url}, {"text", page.snippet}});
        copied.insert(page.copied.begin(), page.copied.end());
        for (const std::string& tag : page.tags) tagMap[tag].push_back({page.title, page.url});
        for (const std::string& target : page.edgeTargets) {
            if (!state.pages.contains(target)) continue;
            std::string targetURL = state.pages.href(target);
            if (targetURL != page.url) edges.emplace(page.url, std::move(targetURL));
        }
    }
    timer.mark("pass 2 (embeds/images/links/write)");

    // 9. The site-wide files.
    const std::string listingFile = rootIndex ? "all.html" : "index.html";
    writeFile(out, listingFile, SitePage::index(options.siteName, listing, options.contactEmail));
    writeFile(out, "404.html", SitePage::notFound(options.siteName, options.contactEmail));
    if (options.baseURL) {
        std::vector<std::string> addresses{joinURL(*options.baseURL, listingFile)};
        for (const SitePage::Entry& entry : listing) addresses.push_back(joinURL(*options.baseURL, entry.url));
        writeFile(out, "sitemap.xml", sitemapXML(addresses));
    }
    auto pretty = [](const nlohmann::json& json) { return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"; };
    writeFile(out, "search.json", pretty(search));
    nlohmann::json graph = {{"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()}};
    for (const Doc& doc : docs) {
        graph["nodes"].push_back({{"id", state.pages.href(doc.note.relativePath)},
                                  {"title", titleOf(doc)},
                                  {"tags", doc.frontmatter ? doc.frontmatter->tags() : std::vector<std::string>{}}});
    }
    for (const auto& [source, target] : edges) graph["edges"].push_back({{"source", source}, {"target", target}});
    writeFile(out, "graph.json", pretty(graph));
    writeFile(out, "graph.html", SitePage::graph(options.siteName));

    if (!tagMap.empty()) {
        std::vector<std::string> tags;
        for (const auto& [tag, entries] : tagMap) tags.push_back(tag);
        std::stable_sort(tags.begin(), tags.end(), [](const std::string& a, const std::string& b) { return text::naturalLess(a, b); });
        std::vector<SitePage::TagSummary> summaries;
        for (const std::string& tag : tags) {
            std::vector<SitePage::Entry> entries;
            std::set<std::string> taken;
            for (const auto& [other, otherEntries] : tagMap) {
                if (other != tag && !(other.size() > tag.size() && other.starts_with(tag) && other[tag.size()] == '/')) continue;
                for (const SitePage::Entry& entry : otherEntries) {
                    if (taken.insert(entry.url).second) entries.push_back(entry);
                }
            }
            std::stable_sort(entries.begin(), entries.end(),
                             [](const SitePage::Entry& a, const SitePage::Entry& b) { return text::naturalLess(a.title, b.title); });
            writeFile(out, tagPageFileName(tag), SitePage::tagPage(tag, options.siteName, entries, options.contactEmail));
            summaries.push_back({tag, tagMap[tag].size()});
        }
        writeFile(out, "tags.html", SitePage::tagsIndex(options.siteName, summaries, options.contactEmail));
    }

    for (const std::string& name : bundleAssets()) {
        std::optional<std::string> bytes = resources.asset(name);
        if (!bytes) continue;
        files::writeAtomically(assets / name, *bytes, assets);
    }
    timer.mark("finalize (index/search/graph/tags/assets)");

    return {out, docs.size(), copied.size()};
}

}  // namespace welmora::SiteBuilder
