#include "server/vault_service.hpp"

#include "kit/lint/linter.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/lint_schema.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <limits>

namespace fs = std::filesystem;

namespace welmora {

namespace {

// The folder as the service names it: absolute, lexically normal, links resolved when it exists.
fs::path serviceRoot(const fs::path& given) {
    std::error_code ec;
    fs::path absolute = fs::absolute(given, ec);
    if (ec) absolute = given;
    absolute = absolute.lexically_normal();
    fs::path real = fs::canonical(absolute, ec);
    fs::path root = ec ? absolute : real;
    std::string text = root.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

Date fromTimespec(const struct statx_timestamp& t) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

bool existsOnDisk(const fs::path& url) {
    struct stat st{};
    return ::stat(url.c_str(), &st) == 0;
}

// Skips `offset` items (none when negative) and takes `limit` of the rest (all when below 1).
template <typename Source>
std::pair<std::size_t, std::size_t> pageBounds(const Source& items, std::int64_t offset, std::int64_t limit) {
    const std::size_t count = items.size();
    std::size_t begin = offset > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), count)) : 0;
    std::size_t end = count;
    if (limit >= 1 && static_cast<std::uint64_t>(limit) < count - begin) end = begin + static_cast<std::size_t>(limit);
    return {begin, end};
}

}  // namespace

VaultServiceError::VaultServiceError(Kind kind, std::optional<Date> since)
    : Error([kind] {
          switch (kind) {
              case Kind::userEditing: return "userEditing";
              case Kind::invalidPath: return "invalidPath";
              case Kind::notFound: return "notFound";
              case Kind::alreadyExists: return "alreadyExists";
              case Kind::notMarkdown: return "notMarkdown";
              case Kind::confirmationRequired: return "confirmationRequired";
              case Kind::targetNotFound: return "targetNotFound";
              case Kind::unsupported: return "unsupported";
          }
          return "unsupported";
      }()),
      kind_(kind),
      since_(since) {}

VaultService::VaultService(const fs::path& root, std::shared_ptr<EditCoordinator> coordinator)
    : root_(serviceRoot(root)), coordinator_(std::move(coordinator)) {
    vault_ = std::make_unique<Vault>(root_);
    rebuildIndexesOnly();
}

void VaultService::rebuildIndexesOnly() {
    rebuildIndexes(*vault_, linkIndex_, tagIndex_, searchIndex_);
    indexedAt_ = std::chrono::system_clock::now();
}

void VaultService::rebuildLocked() {
    vault_->reindex();
    rebuildIndexesOnly();
}

void VaultService::reindex() {
    std::unique_lock lock(mutex_);
    rebuildLocked();
}

std::optional<std::string> VaultService::standardizedPath(std::string_view path) {
    std::string_view rest = text::trimView(path);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    for (unsigned char c : rest) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos) slash = rest.size();
        std::string_view part = rest.substr(start, slash - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;  // above the vault folder
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string joined;
    for (std::string_view part : parts) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

VaultService::Located VaultService::locate(std::string_view path) const {
    std::optional<std::string> relative = standardizedPath(path);
    if (!relative) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    // The real location must lie inside the vault too: a symbolic link leading out is refused
    // like a ".." step.
    std::optional<fs::path> confined = files::confine(root_, *relative);
    if (!confined) {
        if (!existsOnDisk(root_)) throw VaultServiceError(VaultServiceError::Kind::notFound);
        throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    }
    return Located{std::move(*confined), std::move(*relative)};
}

fs::path VaultService::fileURL(std::string_view relativePath) const { return locate(relativePath).url; }

Note VaultService::existingNote(std::string_view path) const {
    Located located = locate(path);
    if (!existsOnDisk(located.url)) throw VaultServiceError(VaultServiceError::Kind::notFound);
    if (const Note* note = vault_->note(located.relativePath)) return *note;
    return Note{located.url, located.relativePath};
}

StatDTO VaultService::stat(const fs::path& url) {
    StatDTO result;
    struct statx st{};
    if (::statx(AT_FDCWD, url.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0) return result;
    if (st.stx_mask & STATX_SIZE) result.size = static_cast<std::int64_t>(st.stx_size);
    if (st.stx_mask & STATX_MTIME) result.modified = fromTimespec(st.stx_mtime);
    if (st.stx_mask & STATX_BTIME) result.created = fromTimespec(st.stx_btime);
    return result;
}

NoteSummaryDTO VaultService::summary(const Note& note) const {
    NoteSummaryDTO dto;
    dto.path = note.relativePath;
    dto.name = note.name();
    if (std::optional<std::string> content = files::tryReadTextFile(note.url)) {
        Frontmatter::Parsed parsed = Frontmatter::parse(*content);
        if (parsed.frontmatter) {
            dto.title = parsed.frontmatter->title();
            dto.tags = parsed.frontmatter->tags();
        }
    }
    StatDTO facts = stat(note.url);
    dto.modified = facts.modified;
    dto.size = facts.size;
    return dto;
}

std::vector<LinkDTO> VaultService::outgoingLinkDTOs(std::string_view content, const Note& note) const {
    std::vector<LinkDTO> links;
    for (const Wikilink& link : LinkParsing::wikilinks(content)) {
        LinkDTO dto;
        dto.target = link.target;
        dto.displayText = link.displayText();
        dto.heading = link.heading;
        if (std::optional<Note> resolved = linkIndex_.resolve(link.target, &note)) dto.resolvedPath = resolved->relativePath;
        links.push_back(std::move(dto));
    }
    return links;
}

VaultInfoDTO VaultService::vaultInfo() const {
    std::shared_lock lock(mutex_);
    return VaultInfoDTO{root_.native(), static_cast<std::int64_t>(vault_->notes().size()), indexedAt_};
}

PageDTO<NoteSummaryDTO> VaultService::listNotes(std::optional<std::string_view> folder, bool recursive, std::int64_t offset,
                                                std::int64_t limit) const {
    std::string_view wanted = folder.value_or("");
    while (!wanted.empty() && (wanted.front() == '/' || wanted.front() == ' ')) wanted.remove_prefix(1);
    while (!wanted.empty() && (wanted.back() == '/' || wanted.back() == ' ')) wanted.remove_suffix(1);

    std::shared_lock lock(mutex_);
    std::vector<const Note*> kept;
    for (const Note& note : vault_->notes()) {
        const std::string& path = note.relativePath;
        if (!wanted.empty() && path != wanted && !(path.starts_with(wanted) && path.size() > wanted.size() && path[wanted.size()] == '/')) {
            continue;
        }
        if (!recursive && note.folder() != wanted) continue;
        kept.push_back(&note);
    }
    PageDTO<NoteSummaryDTO> page;
    page.total = static_cast<std::int64_t>(kept.size());
    auto [begin, end] = pageBounds(kept, offset, limit);
    for (std::size_t i = begin; i < end; ++i) page.items.push_back(summary(*kept[i]));
    page.offset = offset;
    page.limit = limit >= 1 ? limit : page.total;
    return page;
}

NoteDTO VaultService::readNote(std::string_view path) const {
    std::shared_lock lock(mutex_);
    Located located = locate(path);
    if (!existsOnDisk(located.url)) throw VaultServiceError(VaultServiceError::Kind::notFound);
    std::string content = files::readTextFile(located.url);
    const Note* known = vault_->note(located.relativePath);
    Note note = known ? *known : Note{located.url, located.relativePath};

    NoteDTO dto;
    dto.path = located.relativePath;
    dto.name = note.name();
    Frontmatter::Parsed parsed = Frontmatter::parse(content);
    if (parsed.frontmatter) {
        dto.title = parsed.frontmatter->title();
        dto.tags = parsed.frontmatter->tags();
        dto.frontmatter = JSONValue::fromYAML(YAMLValue(parsed.frontmatter->values));
    }
    dto.outgoingLinks = outgoingLinkDTOs(content, note);
    dto.stat = stat(located.url);
    dto.content = std::move(content);
    return dto;
}

PageDTO<BacklinkDTO> VaultService::backlinks(std::string_view path) const {
    std::shared_lock lock(mutex_);
    Note note = existingNote(path);
    std::vector<BacklinkDTO> items;
    for (const Backlink& link : linkIndex_.backlinks(note)) {
        items.push_back(BacklinkDTO{link.source.relativePath, link.source.name(), link.displayText});
    }
    return PageDTO<BacklinkDTO>::all(std::move(items));
}

PageDTO<LinkDTO> VaultService::outgoingLinks(std::string_view path) const {
    std::shared_lock lock(mutex_);
    Located located = locate(path);
    if (!existsOnDisk(located.url)) throw VaultServiceError(VaultServiceError::Kind::notFound);
    std::string content = files::readTextFile(located.url);
    const Note* known = vault_->note(located.relativePath);
    Note note = known ? *known : Note{located.url, located.relativePath};
    return PageDTO<LinkDTO>::all(outgoingLinkDTOs(content, note));
}

PageDTO<SearchResultDTO> VaultService::search(std::string_view query, std::int64_t limit) const {
    // The full-text index takes a 32-bit count: larger limits ask for as many as it can give.
    int asked = limit <= 0 ? 50 : static_cast<int>(std::min<std::int64_t>(limit, std::numeric_limits<int>::max()));
    std::unique_lock lock(mutex_);
    std::vector<SearchResultDTO> items;
    for (SearchResult& hit : searchIndex_.search(query, asked)) {
        items.push_back(SearchResultDTO{std::move(hit.relativePath), std::move(hit.title), std::move(hit.snippet)});
    }
    return PageDTO<SearchResultDTO>::all(std::move(items));
}

PageDTO<TagDTO> VaultService::listTags() const {
    std::shared_lock lock(mutex_);
    std::vector<TagDTO> items;
    for (const TagCount& count : tagIndex_.tagCounts()) items.push_back(TagDTO{count.tag, static_cast<std::int64_t>(count.count)});
    return PageDTO<TagDTO>::all(std::move(items));
}

PageDTO<NoteSummaryDTO> VaultService::notesByTag(std::string_view tag, std::int64_t offset, std::int64_t limit) const {
    std::shared_lock lock(mutex_);
    std::vector<Note> notes = tagIndex_.notes(tag);
    PageDTO<NoteSummaryDTO> page;
    page.total = static_cast<std::int64_t>(notes.size());
    auto [begin, end] = pageBounds(notes, offset, limit);
    for (std::size_t i = begin; i < end; ++i) page.items.push_back(summary(notes[i]));
    page.offset = offset;
    page.limit = limit >= 1 ? limit : page.total;
    return page;
}

PageDTO<Mention> VaultService::suggestLinks(std::string_view path) const {
    std::shared_lock lock(mutex_);
    Located located = locate(path);
    if (!existsOnDisk(located.url)) throw VaultServiceError(VaultServiceError::Kind::notFound);
    const Note* note = vault_->note(located.relativePath);
    if (!note) return PageDTO<Mention>::all({});
    return PageDTO<Mention>::all(MentionScanner::unlinkedMentions(*note, *vault_, linkIndex_));
}

PageDTO<LintFinding> VaultService::lint() const {
    std::shared_lock lock(mutex_);
    return PageDTO<LintFinding>::all(Linter::lint(*vault_, linkIndex_, tagIndex_, LintSchema::fromVault(*vault_)));
}

std::vector<AgentEdit> VaultService::recentAgentEdits(std::size_t limit) const {
    std::shared_lock lock(mutex_);
    if (!coordinator_) return {};
    return coordinator_->recentEdits(limit);
}

void VaultService::markAgentEditReviewed(const UUID& id) {
    std::unique_lock lock(mutex_);
    if (coordinator_) coordinator_->markReviewed(id);
}

}  // namespace welmora
