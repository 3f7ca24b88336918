// The file of changes a quick end keeps beside the file of notes (IndexCache::saveChanges). The
// format is described in index_cache_format.hpp.
#include "kit/vault/index_cache_format.hpp"

#include "kit/support/error.hpp"
#include "kit/support/files.hpp"

namespace welmora::cache_format {

std::string writeChanges(const KeptChanges& changes) {
    Writer out;
    out.text(kChangesMagic);
    out.u32(kFormatVersion);
    out.text(thisProgram());
    out.text(changes.database);
    out.u64(changes.from.size);
    out.u64(changes.from.sum);
    out.u64(changes.to.size);
    out.u64(changes.to.sum);
    out.u64(changes.rows.size());
    for (const auto& [path, row] : changes.rows) {
        out.text(path);
        out.u8(row ? 1 : 0);
        out.i64(row.value_or(0));
    }
    return sealed(std::move(out.bytes()));
}

namespace {

// The changes in `body` (the file's bytes without their seal), when this build wrote them;
// throws Malformed for bytes it cannot read.
std::optional<KeptChanges> changesIn(std::string_view body) {
    Reader in(body);
    if (in.text() != kChangesMagic || in.u32() != kFormatVersion || in.text() != thisProgram()) return std::nullopt;
    KeptChanges changes;
    changes.database = std::string(in.text());
    changes.from.size = in.u64();
    changes.from.sum = in.u64();
    changes.to.size = in.u64();
    changes.to.sum = in.u64();
    const std::size_t count = in.count(8 + 1 + 8);
    for (std::size_t i = 0; i < count; ++i) {
        std::string path(in.text());
        const std::uint8_t hasRow = in.u8();
        const std::int64_t row = in.i64();
        if (hasRow > 1) throw Malformed();
        changes.rows.emplace(std::move(path), hasRow == 1 ? std::optional<std::int64_t>(row) : std::nullopt);
    }
    if (!in.atEnd()) throw Malformed();
    return changes;
}

}  // namespace

std::optional<KeptChanges> readChanges(const std::filesystem::path& folder) {
    std::string bytes;
    try {
        bytes = files::readFile(folder / kChangesFile);
    } catch (const IOError&) {
        return std::nullopt;  // none (or unreadable: the database then fits the file of notes, or nothing)
    }
    const std::optional<std::string_view> body = unsealed(bytes);
    if (!body) return std::nullopt;
    try {
        return changesIn(*body);
    } catch (const Malformed&) {
        return std::nullopt;
    }
}

}  // namespace welmora::cache_format
