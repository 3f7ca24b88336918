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
#include "kit/vault/vault_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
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
    std::set<std::string> tags;  // the page's tags: frontmatter and inline (once rendered), normalized
};

struct Rendered {
    std::string bodyHTML;
    std::vector<Wikilink> wikilinks;
    std::vector<std::string> tags;  // the chips of the note's body, as the reader writes them
};

// What the page step of one note reports back for the site-wide files.
struct PageResult {
    std::string title;
    std::string url;
    std::string snippet;
    std::vector<std::size_t> linked;  // the published notes the page links to, duplicates kept
    std::set<std::string> copied;
    std::vector<RefusedSource> refused;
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

// A page's tags from its frontmatter list, normalized, each once. Its body's inline tags (the
// chips its render writes) join them (pageTags).
std::set<std::string> frontmatterTags(const Doc& doc) {
    std::set<std::string> tags;
    if (doc.frontmatter) {
        for (const std::string& tag : Frontmatter::stringList(lookup(doc.frontmatter->values, "tags"))) {
            std::string normalized = Tag::normalize(tag);
            if (!normalized.empty()) tags.insert(std::move(normalized));
        }
    }
    return tags;
}

// Whether the names of the note pages may depend on the tag pages' names: a page is renamed when
// its natural file is taken, and every tag page's file begins with "tag-", which a page's can
// only when it begins with "tag" (a renamed page keeps its natural stem).
bool pagesMayMeetTagPages(const std::vector<Doc>& docs) {
    return std::any_of(docs.begin(), docs.end(), [](const Doc& doc) { return pageFileName(doc.note.relativePath).starts_with("tag"); });
}

// The site's data files (search.json, graph.json) are large and of a fixed shape, so they are
// written as text, laid out as the JSON library prints them (two-space indent, keys in order,
// invalid UTF-8 replaced), without building the document in memory first.

// A JSON string: as it is when it needs no escape, else as the library escapes it.
void appendJSONString(std::string& out, std::string_view value) {
    bool plain = true;
    bool ascii = true;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
        ascii = ascii && byte < 0x80;
    }
    if (plain && (ascii || text::isValidUTF8(value))) {
        out += '"';
        out += value;
        out += '"';
        return;
    }
    out += nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One object of string members, its keys in order, at `indent` spaces.
void appendJSONObject(std::string& out, std::size_t indent, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    const std::string inner(indent + 2, ' ');
    out.append(indent, ' ');
    out += "{\n";
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) out += ",\n";
        first = false;
        out += inner;
        appendJSONString(out, key);
        out += ": ";
        appendJSONString(out, value);
    }
    out += '\n';
    out.append(indent, ' ');
    out += '}';
}

constexpr std::string_view kPlaceholderOpen = "<div class=\"embed-placeholder\" data-target=\"";

// One build: the published notes, what the steps derive from them, and the staging folder the
// site is written into. Each step is one member function, run in the order of run().
class SiteBuild {
public:
    SiteBuild(const Vault& vault, const SiteBuildOptions& options, const ResourceBundle& resources, SiteStaging& staging)
        : vault_(vault), options_(options), resources_(resources), scripts_(resources), staging_(staging) {}

    // The published notes in vault order, with their texts and the tags of their frontmatter.
    void readPublishedNotes();
    // The link index over the whole vault, the vault's file index, the page of every published
    // note and the root index note.
    void buildIndexes(const fs::path& output);
    // Every note's body HTML: in parallel, then the notes the model enhances one at a time. The
    // chips of each join its tags, and the tag pages are named.
    void renderNotes();
    // Every note's page, written in parallel.
    void writeNotePages();
    // The page results gathered in page order: listing, tags, images.
    void mergePages();
    // The site-wide files below, side by side: each reads what the merge gathered and writes
    // files of its own.
    void writeSiteFiles();
    // The listing, the not-found page and the sitemap.
    void writeListing() const;
    // search.json.
    void writeSearchData() const;
    // graph.json and the graph page.
    void writeGraph() const;
    // One page per tag, with the pages of the tags nested below it, and the tag index.
    void writeTagPages() const;
    // The bundle's style sheets, scripts and icons.
    void copyBundleAssets() const;
    // The tag pages' names, for the tags of every page.
    void nameTagPages();

    std::size_t pageCount() const { return docs_.size(); }
    std::size_t imageCount() const { return copied_.size(); }
    // What the pages left out, in page order.
    std::vector<LeftOutSource> leftOut() const;

private:
    // Ends the build when a stop was asked for.
    void stopIfAsked() const {
        if (options_.stop.stop_requested()) throw SiteBuildInterrupted();
    }
    std::optional<std::string> wikilinkURL(const Wikilink& link, const Note& from) const;
    std::string inlineEmbeds(const std::string& html, const Note& from, int depth, const std::set<std::string>& visited) const;
    // The body of note i's page with its embeds inlined; nothing when it embeds no note, and the
    // rendered body is the page's as it is.
    std::optional<std::string> inlinedBody(std::size_t i) const;
    Rendered render(const Doc& doc, EnhanceMode mode) const;
    PageResult writeNotePage(std::size_t i);

    const Vault& vault_;
    const SiteBuildOptions& options_;
    const ResourceBundle& resources_;
    SitePage::PageScripts scripts_;  // read once for every page
    SiteStaging& staging_;

    std::vector<Doc> docs_;
    // Whether the pages' chips were read with the notes (else they come with their renders).
    bool chipsRead_ = false;
    TagPageNames tagPages_;  // the tags of the published notes and their page files
    PageNames pages_;        // the published notes and their page files
    LinkIndex linkIndex_;
    FileIndex fileIndex_;
    std::unique_ptr<SiteImages> images_;  // shared by the pages, which copy each image once
    std::optional<std::size_t> rootIndex_;
    std::vector<Rendered> rendered_;
    std::unordered_map<std::string, std::size_t> renderedByPath_;  // note path -> index in rendered_
    std::vector<PageResult> results_;

    // The merge.
    std::vector<SitePage::Entry> listing_;
    std::map<std::string, std::vector<std::size_t>> tagMap_;  // tag -> pages carrying it, in page order
    std::set<std::string> copied_;
};

std::optional<std::string> SiteBuild::wikilinkURL(const Wikilink& link, const Note& from) const {
    std::optional<Note> target = linkIndex_.resolve(link.target, &from);
    if (!target || !pages_.contains(target->relativePath)) return std::nullopt;
    return pages_.href(target->relativePath, link.heading);
}

// Embedded notes inlined, `depth` levels deep; a note on the embedding chain is never inlined
// again, so a cycle leaves its placeholder.
std::string SiteBuild::inlineEmbeds(const std::string& html, const Note& from, int depth,
                                    const std::set<std::string>& visited) const {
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
        std::optional<Note> target = linkIndex_.resolve(htmlUnescape(m->target), &from);
        if (!target || !pages_.contains(target->relativePath) || visited.contains(target->relativePath)) continue;
        auto rendered = renderedByPath_.find(target->relativePath);
        if (rendered == renderedByPath_.end()) continue;
        std::set<std::string> chain = visited;
        chain.insert(target->relativePath);
        std::string inner = inlineEmbeds(rendered_[rendered->second].bodyHTML, *target, depth - 1, chain);
        out.replace(m->begin, m->end - m->begin, "<div class=\"welmora-embed\">\n" + inner + "</div>\n");
    }
    return out;
}

std::optional<std::string> SiteBuild::inlinedBody(std::size_t i) const {
    const std::string& html = rendered_[i].bodyHTML;
    if (html.find(kPlaceholderOpen) == std::string::npos) return std::nullopt;
    return inlineEmbeds(html, docs_[i].note, 3, {docs_[i].note.relativePath});
}

Rendered SiteBuild::render(const Doc& doc, EnhanceMode mode) const {
    auto url = [this, &doc](const Wikilink& link) { return wikilinkURL(link, doc.note); };
    const EnhanceOptions structured(2, true, true);
    RenderedNote note;
    if (mode == EnhanceMode::off) {
        note = MarkdownRenderer::render(doc.raw, {}, url);
    } else if (mode == EnhanceMode::structure || !options_.plan) {
        note = MarkdownRenderer::renderEnhanced(doc.raw, structured, nullptr, {}, url);
    } else {
        std::optional<EnhanceResult> result = options_.plan(Frontmatter::split(doc.raw).body, titleOf(doc));
        const std::string& text = result && result->restructuredBody ? *result->restructuredBody : doc.raw;
        note = MarkdownRenderer::renderEnhanced(text, structured, result ? &result->plan : nullptr, {}, url);
    }
    // The page's tags are the reader's chips, which a page of sections can differ from: those of
    // the note as the reader renders it.
    if (mode != EnhanceMode::off) note.tags = Tag::inlineTags(Frontmatter::split(doc.raw).body);
    return {std::move(note.bodyHTML), std::move(note.wikilinks), std::move(note.tags)};
}

void SiteBuild::readPublishedNotes() {
    const std::vector<Note>& notes = vault_.notes();
    std::vector<std::optional<Doc>> read(notes.size());
    parallelFor(notes.size(), [&](std::size_t i) {
        if (options_.stop.stop_requested()) return;
        // A note that cannot be read for want of descriptors or memory fails the build.
        std::optional<std::string> raw = files::readTextFileIfReadable(notes[i].url);
        if (!raw) return;
        std::optional<Frontmatter> frontmatter = Frontmatter::read(*raw);
        const bool keep = options_.publishAll || (frontmatter && Frontmatter::boolean(lookup(frontmatter->values, "published")));
        if (!keep) return;
        read[i] = Doc{notes[i], std::move(*raw), std::move(frontmatter), {}};
        read[i]->tags = frontmatterTags(*read[i]);
    });
    stopIfAsked();
    for (auto& slot : read) {
        if (slot) docs_.push_back(std::move(*slot));
    }
    // A page's chips are taken from its render. Only where the pages' names may depend on the tag
    // pages', which the chips name, are they read before: the note is then parsed once more.
    if (pagesMayMeetTagPages(docs_)) {
        chipsRead_ = true;
        parallelFor(docs_.size(), [&](std::size_t i) {
            if (options_.stop.stop_requested()) return;
            for (std::string& tag : Tag::inlineTags(Frontmatter::split(docs_[i].raw).body)) docs_[i].tags.insert(std::move(tag));
        });
        stopIfAsked();
    }
}

void SiteBuild::buildIndexes(const fs::path& output) {
    // The page of every published note: the pages the build writes itself (tag pages among
    // them) keep their names.
    std::vector<std::string> paths;
    for (const Doc& doc : docs_) paths.push_back(doc.note.relativePath);
    // The tag pages, once the chips are known; until then no page's name can meet one's.
    if (chipsRead_) nameTagPages();
    pages_ = PageNames(paths, tagPages_.files());
    // Links are resolved against every note of the vault, published or not; resolving needs the
    // notes' names and paths only, not their texts.
    linkIndex_.rebuild(VaultSnapshot::listing(vault_));
    // An output folder inside the vault holds the previous site until the new one replaces it.
    std::error_code ec;
    const fs::path realRoot = fs::weakly_canonical(vault_.root(), ec);
    fs::path exclude;
    if (!ec && files::isWithin(output, realRoot)) exclude = vault_.root() / output.lexically_relative(realRoot);
    fileIndex_ = buildFileIndex(vault_.root(), exclude);
    // The bundle's icons and scripts keep their names in assets/: an image of the vault of the
    // same name gets a numbered one.
    images_ = std::make_unique<SiteImages>(vault_.root(), staging_.assets(), fileIndex_,
                                           std::set<std::string>(bundleAssets().begin(), bundleAssets().end()));
    for (std::size_t i = 0; i < docs_.size() && !rootIndex_; ++i) {
        if (docs_[i].note.isRootIndex()) rootIndex_ = i;
    }
}

void SiteBuild::nameTagPages() {
    std::set<std::string> tags;
    for (const Doc& doc : docs_) tags.insert(doc.tags.begin(), doc.tags.end());
    tagPages_ = TagPageNames(tags);
}

void SiteBuild::renderNotes() {
    rendered_.resize(docs_.size());
    std::vector<EnhanceMode> modes(docs_.size());
    std::vector<std::size_t> firstPass;
    for (std::size_t i = 0; i < docs_.size(); ++i) {
        modes[i] = modeOf(docs_[i]);
        if (modes[i] != EnhanceMode::ai) firstPass.push_back(i);
    }
    parallelFor(firstPass.size(), [&](std::size_t k) {
        if (options_.stop.stop_requested()) return;
        const std::size_t i = firstPass[k];
        rendered_[i] = render(docs_[i], modes[i]);
    });
    for (std::size_t i = 0; i < docs_.size(); ++i) {
        stopIfAsked();
        if (modes[i] == EnhanceMode::ai) rendered_[i] = render(docs_[i], modes[i]);
    }
    renderedByPath_.reserve(docs_.size());
    for (std::size_t i = 0; i < docs_.size(); ++i) renderedByPath_.emplace(docs_[i].note.relativePath, i);
    // Each page's chips join its tags, and the tag pages are named.
    for (std::size_t i = 0; i < docs_.size(); ++i) {
        if (!chipsRead_) {
            for (std::string& tag : rendered_[i].tags) docs_[i].tags.insert(std::move(tag));
        }
        rendered_[i].tags = std::vector<std::string>();
    }
    if (!chipsRead_) nameTagPages();
}

// The page step of one note: its embeds inlined, images and local links rewritten, the page
// composed with its tag links and written.
PageResult SiteBuild::writeNotePage(std::size_t i) {
    const Doc& doc = docs_[i];
    ImageRewrite images;
    {
        const std::optional<std::string> inlined = inlinedBody(i);
        images = images_->rewrite(inlined ? *inlined : rendered_[i].bodyHTML, doc.note.url);
    }
    LinkRewrite links = rewriteLocalLinks(images.html, doc.note, pages_);

    PageResult page;
    page.title = titleOf(doc);
    page.url = pages_.href(doc.note.relativePath);
    const std::string body = Frontmatter::split(doc.raw).body;
    const std::string collapsed = SitePage::collapseWhitespace(body);
    page.snippet = SitePage::firstCharacters(collapsed, 400);
    page.copied = std::move(images.copied);
    page.refused = std::move(images.refused);

    SitePage::NotePageInput input;
    input.frontmatter = doc.frontmatter ? &*doc.frontmatter : nullptr;
    input.bodyHTML = links.html;
    input.title = page.title;
    input.pageAddress = page.url;
    input.collapsedText = collapsed;
    input.siteName = options_.siteName;
    input.baseURL = options_.baseURL;
    input.contact = options_.contactEmail;
    input.scripts = &scripts_;
    try {
        staging_.write(pages_.fileName(doc.note.relativePath), rewriteTagLinks(SitePage::notePage(input, resources_), tagPages_));
    } catch (const IOError& error) {
        // Out of descriptors or memory the build fails: the page is not the cause.
        if (error.isTemporary()) throw;
    } catch (const Error&) {
        // The page is missing from the folder but still listed, as any unwritable page.
    }

    auto link = [&](const std::string& target) {
        if (auto published = renderedByPath_.find(target); published != renderedByPath_.end()) page.linked.push_back(published->second);
    };
    for (const std::string& target : links.targets) link(target);
    for (const Wikilink& wikilink : rendered_[i].wikilinks) {
        if (std::optional<Note> target = linkIndex_.resolve(wikilink.target, &doc.note)) link(target->relativePath);
    }
    return page;
}

void SiteBuild::writeNotePages() {
    // The images every page shows (its embedded notes' included), found side by side and then
    // named in page order, so the same vault always gives the same asset names. A page's body
    // with its embeds inlined is not kept until the page is written, where it is made again:
    // the build holds the site's body HTML once, as rendered, rather than twice.
    std::vector<std::vector<fs::path>> images(docs_.size());
    parallelFor(docs_.size(), [&](std::size_t i) {
        if (options_.stop.stop_requested()) return;
        const std::optional<std::string> inlined = inlinedBody(i);
        images[i] = images_->sources(inlined ? *inlined : rendered_[i].bodyHTML, docs_[i].note.url);
    });
    stopIfAsked();
    std::vector<fs::path> inPageOrder;
    for (std::vector<fs::path>& page : images) std::move(page.begin(), page.end(), std::back_inserter(inPageOrder));
    images_->nameAssets(inPageOrder);

    results_.resize(docs_.size());
    parallelFor(docs_.size(), [&](std::size_t i) {
        if (!options_.stop.stop_requested()) results_[i] = writeNotePage(i);
    });
    stopIfAsked();
}

void SiteBuild::mergePages() {
    listing_.reserve(results_.size());
    for (std::size_t i = 0; i < results_.size(); ++i) {
        const PageResult& page = results_[i];
        listing_.push_back({page.title, page.url});
        copied_.insert(page.copied.begin(), page.copied.end());
        for (const std::string& tag : docs_[i].tags) tagMap_[tag].push_back(i);
    }
}

std::vector<LeftOutSource> SiteBuild::leftOut() const {
    std::vector<LeftOutSource> out;
    for (std::size_t i = 0; i < results_.size(); ++i) {
        for (const RefusedSource& refused : results_[i].refused) {
            out.push_back({docs_[i].note.relativePath, refused.value, std::string(describe(refused.reason))});
        }
    }
    return out;
}

void SiteBuild::writeSiteFiles() {
    const std::vector<void (SiteBuild::*)() const> steps = {&SiteBuild::writeTagPages, &SiteBuild::writeGraph,
                                                            &SiteBuild::writeSearchData, &SiteBuild::writeListing,
                                                            &SiteBuild::copyBundleAssets};
    parallelFor(steps.size(), [&](std::size_t k) { (this->*steps[k])(); });
}

void SiteBuild::writeListing() const {
    const std::string listingFile(rootIndex_ ? SiteFiles::fullListing : SiteFiles::index);
    staging_.write(listingFile, SitePage::index(options_.siteName, listing_, options_.contactEmail));
    staging_.write(SiteFiles::notFound, SitePage::notFound(options_.siteName, options_.contactEmail, options_.baseURL));
    if (options_.baseURL) {
        std::vector<std::string> addresses{joinURL(*options_.baseURL, listingFile)};
        for (const SitePage::Entry& entry : listing_) addresses.push_back(joinURL(*options_.baseURL, entry.url));
        staging_.write("sitemap.xml", sitemapXML(addresses));
    }
}

void SiteBuild::writeSearchData() const {
    std::string out;
    for (const PageResult& page : results_) {
        out += out.empty() ? "[\n" : ",\n";
        appendJSONObject(out, 2, {{"text", page.snippet}, {"title", page.title}, {"url", page.url}});
    }
    out += out.empty() ? "[]\n" : "\n]\n";
    staging_.write(SiteFiles::searchData, out);
}

void SiteBuild::writeGraph() const {
    // One edge per linked pair of pages with different addresses, in the order of the addresses:
    // the pages ranked by address once, the edges sorted as pairs of ranks.
    std::vector<std::size_t> byURL(listing_.size());
    for (std::size_t i = 0; i < byURL.size(); ++i) byURL[i] = i;
    std::sort(byURL.begin(), byURL.end(), [&](std::size_t a, std::size_t b) { return listing_[a].url < listing_[b].url; });
    std::vector<std::size_t> rank(listing_.size());
    for (std::size_t k = 0; k < byURL.size(); ++k) {
        const bool same = k > 0 && listing_[byURL[k]].url == listing_[byURL[k - 1]].url;
        rank[byURL[k]] = same ? rank[byURL[k - 1]] : k;
    }
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    for (std::size_t i = 0; i < results_.size(); ++i) {
        for (std::size_t target : results_[i].linked) {
            if (rank[target] != rank[i]) edges.emplace_back(rank[i], rank[target]);
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    std::string out = "{\n  \"edges\": [";
    for (std::size_t k = 0; k < edges.size(); ++k) {
        out += k == 0 ? "\n" : ",\n";
        appendJSONObject(out, 4, {{"source", listing_[byURL[edges[k].first]].url}, {"target", listing_[byURL[edges[k].second]].url}});
    }
    out += edges.empty() ? "],\n  \"nodes\": [" : "\n  ],\n  \"nodes\": [";
    for (std::size_t i = 0; i < docs_.size(); ++i) {
        const Doc& doc = docs_[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\n      \"id\": ";
        appendJSONString(out, listing_[i].url);
        out += ",\n      \"tags\": [";
        const std::vector<std::string> tags = doc.frontmatter ? doc.frontmatter->tags() : std::vector<std::string>{};
        for (std::size_t t = 0; t < tags.size(); ++t) {
            out += t == 0 ? "\n        " : ",\n        ";
            appendJSONString(out, tags[t]);
        }
        out += tags.empty() ? "],\n      \"title\": " : "\n      ],\n      \"title\": ";
        appendJSONString(out, listing_[i].title);
        out += "\n    }";
    }
    out += docs_.empty() ? "]\n}\n" : "\n  ]\n}\n";
    staging_.write(SiteFiles::graphData, out);
    staging_.write(SiteFiles::graph, SitePage::graph(options_.siteName));
}

void SiteBuild::writeTagPages() const {
    // Every page's header links to the tag index: a site without tags has one too.
    if (tagMap_.empty()) {
        staging_.write(SiteFiles::tags, SitePage::tagsIndex(options_.siteName, {}, options_.contactEmail));
        return;
    }
    // Natural order through sort keys made once per text.
    std::vector<std::pair<std::string, const std::string*>> tags;
    tags.reserve(tagMap_.size());
    for (const auto& [tag, carriers] : tagMap_) tags.emplace_back(text::naturalSortKey(tag), &tag);
    std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> titleKeys(listing_.size());
    std::vector<bool> keyed(listing_.size(), false);

    // A tag's page lists the pages of the tag and of every tag nested below it, each page once:
    // the tag's own list first, then the lists of "tag/..." in the map's order, which are one
    // run of the map. The work is the size of those lists, not the number of tags.
    std::vector<std::size_t> takenBy(listing_.size(), static_cast<std::size_t>(-1));
    std::vector<std::vector<std::size_t>> gathered(tags.size());
    std::vector<SitePage::TagSummary> summaries;
    summaries.reserve(tags.size());
    for (std::size_t t = 0; t < tags.size(); ++t) {
        const std::string& tag = *tags[t].second;
        auto own = tagMap_.find(tag);
        auto take = [&](const std::vector<std::size_t>& carriers) {
            for (std::size_t page : carriers) {
                if (takenBy[page] == t) continue;
                takenBy[page] = t;
                gathered[t].push_back(page);
            }
        };
        take(own->second);
        const std::string nested = tag + "/";
        for (auto it = tagMap_.lower_bound(nested); it != tagMap_.end() && it->first.starts_with(nested); ++it) take(it->second);
        for (std::size_t page : gathered[t]) {
            if (!keyed[page]) {
                titleKeys[page] = text::naturalSortKey(listing_[page].title);
                keyed[page] = true;
            }
        }
        summaries.push_back({tag, own->second.size(), tagPages_.href(tag)});
    }
    // The pages themselves, each on its own.
    parallelFor(tags.size(), [&](std::size_t t) {
        std::vector<std::size_t>& pages = gathered[t];
        std::stable_sort(pages.begin(), pages.end(), [&](std::size_t a, std::size_t b) { return titleKeys[a] < titleKeys[b]; });
        std::vector<SitePage::Entry> entries;
        entries.reserve(pages.size());
        for (std::size_t page : pages) entries.push_back(listing_[page]);
        const std::string& tag = *tags[t].second;
        staging_.write(tagPages_.fileName(tag), SitePage::tagPage(tag, options_.siteName, entries, options_.contactEmail));
    });
    staging_.write(SiteFiles::tags, SitePage::tagsIndex(options_.siteName, summaries, options_.contactEmail));
}

void SiteBuild::copyBundleAssets() const {
    for (const std::string& name : bundleAssets()) {
        std::optional<std::string> bytes = resources_.asset(name);
        if (!bytes) continue;
        staging_.write("assets/" + name, *bytes);
    }
}

}  // namespace

std::string leftOutSummary(const std::vector<LeftOutSource>& leftOut) {
    if (leftOut.empty()) return "";
    const LeftOutSource& first = leftOut.front();
    const std::string example = "\"" + first.source + "\" in " + first.note + ": " + first.reason;
    if (leftOut.size() == 1) return "left out " + example;
    return "left out " + std::to_string(leftOut.size()) + " files the notes refer to, such as " + example;
}

const std::vector<std::string>& bundleAssets() {
    static const std::vector<std::string> names = {"reader.css", "hljs.js",          "hljs-light.css",    "hljs-dark.css",
                                                   "katex.js",   "autorender.js",    "mermaid.js",        "welmora-search.js",
                                                   "welmora-graph.js", "favicon.svg", "favicon-32.png", "apple-touch-icon.png"};
    return names;
}

SiteBuildResult build(const Vault& vault, const fs::path& output, const SiteBuildOptions& options, const ResourceBundle& resources) {
    std::error_code ec;
    const fs::path shown = fs::absolute(output, ec).lexically_normal();
    PhaseTimer timer(options.environment("WELMORA_PROFILE").has_value());
    SiteStaging staging(output, vault.root(), options.home);
    // The bundle's style sheets and scripts are in every page: a build that cannot read them for
    // want of descriptors or memory fails rather than publish pages without them.
    const ResourceBundle bundle = resources.failingOnShortage();
    SiteBuild site(vault, options, bundle, staging);

    site.readPublishedNotes();
    timer.mark("read+parse docs");
    site.buildIndexes(staging.output());
    timer.mark("linkIndex + fileIndex");
    site.renderNotes();
    timer.mark("render (pass 1)");
    site.writeNotePages();
    site.mergePages();
    timer.mark("pass 2 (embeds/images/links/write)");
    site.writeSiteFiles();
    if (options.stop.stop_requested()) throw SiteBuildInterrupted();
    // Making the site durable and putting it in place ends the last phase.
    staging.commit();
    timer.mark("finalize (index/search/graph/tags/assets)");
    SiteBuildResult result{shown, site.pageCount(), site.imageCount(), site.leftOut(), std::nullopt, {}};
    if (const std::optional<SiteStaging::Leftover>& leftover = staging.leftover()) {
        result.leftover = leftover->folder;
        result.leftoverReason = leftover->reason;
    }
    return result;
}

}  // namespace welmora::SiteBuilder
