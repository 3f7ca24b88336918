#include "kit/vault/link_index.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/support/parallel.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/link_extraction.hpp"
#include "kit/vault/vault.hpp"

#include <unordered_set>

namespace welmora {

namespace fs = std::filesystem;

namespace {

struct Extracted {
    Note note;
    std::vector<Wikilink> wikilinks;
    std::vector<std::string> mdTargets;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes a URL text; nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int high = hexValue(s[i + 1]), low = hexValue(s[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!text::isValidUTF8(out)) return std::nullopt;
    return out;
}

// Whether a wikilink target, read as a path, is absolute or climbs above the vault root.
bool leavesVault(std::string_view target) {
    if (!target.empty() && target.front() == '/') return true;
    int depth = 0;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t slash = target.find('/', start);
        if (slash == std::string_view::npos) slash = target.size();
        std::string_view part = target.substr(start, slash - start);
        if (part == "..") {
            if (--depth < 0) return true;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = slash + 1;
    }
    return false;
}

// The text after the last "/" that is not at the very end.
std::string_view lastComponent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const std::vector<Wikilink> kNoWikilinks;
const std::vector<Backlink> kNoBacklinks;

}  // namespace

void LinkIndex::rebuild(const Vault& vault) { rebuild(VaultSnapshot::read(vault)); }

void LinkIndex::rebuild(const VaultSnapshot& snapshot) {
    rootPath_ = snapshot.root;
    notesByPath_.clear();
    notesByBasename_.clear();
    outgoing_.clear();
    backlinkMap_.clear();

    const auto& notes = snapshot.notes;
    notesByPath_.reserve(notes.size());
    for (const NoteText& entry : notes) {
        notesByPath_.insert_or_assign(text::foldKey(entry.note.relativePath), entry.note);
        notesByBasename_[text::foldKey(entry.note.name())].push_back(entry.note);
    }

    // Each work item reads only its own note and writes only its own slot.
    std::vector<std::optional<Extracted>> slots(notes.size());
    parallelFor(notes.size(), [&](std::size_t i) {
        const NoteText& entry = notes[i];
        if (!entry.text) return;
        Frontmatter::Split split = Frontmatter::split(*entry.text);
        MarkdownDocument document = MarkdownParser::parse(split.body);
        LinkExtractor extractor;
        extractor.walk(document.root());
        slots[i] = Extracted{entry.note, std::move(extractor.wikilinks), std::move(extractor.markdownLinkTargets)};
    });

    // Merged serially in vault order, so the outcome does not depend on scheduling.
    outgoing_.reserve(notes.size());
    for (auto& slot : slots) {
        if (!slot) continue;
        const Note& source = slot->note;
        for (const Wikilink& link : slot->wikilinks) {
            if (const Note* target = find(link.target, &source))
                backlinkMap_[target->relativePath].push_back(Backlink{source, link.displayText()});
        }
        for (const std::string& destination : slot->mdTargets) {
            if (const Note* target = resolveMarkdownLink(destination, source))
                backlinkMap_[target->relativePath].push_back(Backlink{source, source.name()});
        }
        outgoing_.insert_or_assign(source.relativePath, std::move(slot->wikilinks));
    }

    for (auto& [path, list] : backlinkMap_) {
        std::unordered_set<Backlink> seen;
        std::vector<Backlink> kept;
        kept.reserve(list.size());
        for (Backlink& backlink : list) {
            if (seen.insert(backlink).second) kept.push_back(std::move(backlink));
        }
        list = std::move(kept);
    }
}

const Note* LinkIndex::find(std::string_view target, const Note* from) const {
    std::string trimmed = text::trim(target);
    if (trimmed.empty() || leavesVault(trimmed)) return nullptr;
    std::string key = text::foldKey(trimmed);

    const bool hasMd = text::endsWith(key, ".md");
    if (auto hit = notesByPath_.find(hasMd ? key : key + ".md"); hit != notesByPath_.end()) return &hit->second;
    if (auto hit = notesByPath_.find(key); hit != notesByPath_.end()) return &hit->second;

    std::string_view stem = key;
    if (hasMd) stem.remove_suffix(3);
    auto named = notesByBasename_.find(std::string(lastComponent(stem)));
    if (named == notesByBasename_.end() || named->second.empty()) return nullptr;
    const std::vector<Note>& candidates = named->second;
    if (candidates.size() == 1) return &candidates.front();

    if (from != nullptr) {
        std::string folder = text::nfc(from->folder());
        for (const Note& candidate : candidates)
            if (text::nfc(candidate.folder()) == folder) return &candidate;
    }
    const Note* shortest = nullptr;
    std::size_t shortestLength = 0;
    for (const Note& candidate : candidates) {
        std::size_t length = text::graphemeCount(candidate.relativePath);
        if (shortest == nullptr || length < shortestLength) {
            shortest = &candidate;
            shortestLength = length;
        }
    }
    return shortest;
}

std::optional<Note> LinkIndex::resolve(std::string_view target, const Note* from) const {
    if (const Note* note = find(target, from)) return *note;
    return std::nullopt;
}

bool LinkIndex::isResolved(const Wikilink& link, const Note* from) const {
    if (link.target.empty()) return link.heading.has_value() || link.blockRef.has_value();
    return find(link.target, from) != nullptr;
}

const Note* LinkIndex::resolveMarkdownLink(std::string_view destination, const Note& from) const {
    if (auto hash = destination.find('#'); hash != std::string_view::npos) destination = destination.substr(0, hash);
    std::string decoded = percentDecoded(destination).value_or(std::string(destination));
    if (decoded.empty() || decoded.find('\0') != std::string::npos) return nullptr;

    fs::path target = decoded.front() == '/' ? fs::path(decoded) : from.url.parent_path() / decoded;
    // A destination outside the vault names nothing, however its file is called.
    std::optional<std::string> relative = Vault::relativePath(target.lexically_normal(), rootPath_);
    if (!relative || relative->empty()) return nullptr;

    std::string key = text::foldKey(*relative);
    if (auto hit = notesByPath_.find(key); hit != notesByPath_.end()) return &hit->second;
    if (auto hit = notesByPath_.find(key + ".md"); hit != notesByPath_.end()) return &hit->second;
    return nullptr;
}

const std::vector<Wikilink>& LinkIndex::outgoingLinks(const Note& note) const {
    auto it = outgoing_.find(note.relativePath);
    return it == outgoing_.end() ? kNoWikilinks : it->second;
}

const std::vector<Backlink>& LinkIndex::backlinks(const Note& note) const {
    auto it = backlinkMap_.find(note.relativePath);
    return it == backlinkMap_.end() ? kNoBacklinks : it->second;
}

}  // namespace welmora

std::size_t std::hash<welmora::Backlink>::operator()(const welmora::Backlink& b) const noexcept {
    std::size_t h = std::hash<welmora::Note>{}(b.source);
    return h ^ (std::hash<std::string>{}(b.displayText) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
