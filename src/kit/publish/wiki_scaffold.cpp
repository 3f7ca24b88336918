/*
 * Holds the texts of the four scaffold files and writes them into a wiki folder. files builds the
 * list for a date, assembling the log from a head, the date and a tail. scaffold writes each file
 * in turn and skips paths that already hold anything unless it is forced.
 */
#include "kit/publish/wiki_scaffold.hpp"

#include "kit/ingest/web_ingest.hpp"
#include "kit/support/error.hpp"
#include "kit/support/files.hpp"

namespace fs = std::filesystem;

namespace welmora::WikiScaffold {
namespace {

// The guide's file name is the one an outside coding agent reads its instructions from, at the
// root of the folder it works in.
constexpr std::string_view kGuide = R"wiki(# LLM Wiki — maintainer guide

This vault is an **LLM wiki**: a persistent, compounding knowledge base of interlinked
Markdown notes that you (the LLM) build and maintain. Compile knowledge into these pages
rather than re-deriving it on each query — the cross-references and reconciliations are
done once and reused.

## Layers
- `sources/` — raw, immutable inputs (articles, papers, clippings). Read; never edit.
- the wiki — everything else: entity pages, concept pages, summaries, comparisons. You own these.
- `index.md` — the curated catalog (it becomes the site home when published). Keep it current.
- `log.md` — append-only ledger of what was ingested and when.

## Conventions
- Link generously with `[[Wikilinks]]`; use `[[Target|alias]]` for readable text and
  `[[Target#Heading]]` to point at a section. Backlinks are derived automatically.
- Every note opens with YAML frontmatter: `title`, `tags`, and `published: true` to include
  it in the published site. Add `enhance: ai` for LLM summaries + collapsible sections on publish.
- `log.md` entries use a parseable prefix: `## [YYYY-MM-DD] ingest | <title>`.

## Workflows (via the Welmora agent API / MCP)
Run `welmora serve <vault>` to expose this vault over REST + MCP. Operate on it with the tools:
`read_note`, `write_note` (modes: create/overwrite/append/prepend), `patch_section`
(append/replace under a heading), `search`, `list_notes`, `list_backlinks`,
`list_outgoing_links`, `move_note`, `delete_note`, `get_vault_info`.

**Ingest** a new source:
1. Save the raw source under `sources/`.
2. `search` + `read_note` the pages it touches; update 5–15 of them (`patch_section` to add
   under a heading, `write_note` append for new facts), keeping cross-references correct.
3. Update `index.md`, and append a `## [date] ingest | …` entry to `log.md`.

**Query**: answer from the wiki (`search` → `read_note`). If the answer is durable, file it
back as a new page or section so explorations compound.

**Lint** (periodically): `list_notes` + `list_backlinks` to find orphans and dead ends;
`search` for stale claims and contradictions; reconcile, and record fixes in `log.md`.)wiki";

// The home page's text, its frontmatter marking it published.
constexpr std::string_view kHome = R"wiki(---
title: Wiki
tags: [index]
published: true
---

# Wiki

The curated catalog and home page. Link to pages here as the wiki grows.

## Pages
_(none yet — add `[[links]]` to your notes as you create them)_

The full auto-generated listing of every published note lives at `all.html` once published.)wiki";

// The log's text up to the date of its first entry. It ends with "## [" so that the date and
// kLogTail complete the heading as "## [<date>] init | Wiki created".
constexpr std::string_view kLogHead = R"wiki(---
title: Ingest Log
tags: [log]
published: true
---

# Ingest Log

Append-only. One entry per ingest; keep the `## [YYYY-MM-DD] <op> | <title>` prefix so the
log stays greppable.

## [)wiki";

// Closes the date's bracket and finishes the first entry; no line feed follows, matching the other
// texts, none of which end in one.
constexpr std::string_view kLogTail = R"wiki(] init | Wiki created
Scaffolded by `welmora wiki init`.)wiki";

constexpr std::string_view kSources = R"wiki(# Sources (raw, immutable)

Drop raw inputs here — articles, papers, clippings, data. The wiki *reads* these and compiles
them into interlinked notes; it does not edit them. These files are not part of the published
site unless you add `published: true` frontmatter.)wiki";

}  // namespace

std::string today() { return WebIngest::isoDate(); }

// Joins head, date and tail as given; the date is not checked, so any text lands between the
// brackets.
std::string ingestLog(std::string_view date) {
    std::string log(kLogHead);
    log += date;
    log += kLogTail;
    return log;
}

// The order of this list is the order in which scaffold writes and reports the files.
std::vector<File> files(std::string_view date) {
    return {
        {"CLAUDE.md", std::string(kGuide)},
        {"index.md", std::string(kHome)},
        {"log.md", ingestLog(date)},
        {"sources/README.md", std::string(kSources)},
    };
}

// Skipped files are left out, so the result lists only the files actually written.
std::vector<std::string> scaffold(const fs::path& folder, bool force) {
    std::vector<std::string> written;
    for (const File& file : files(today())) {
        const fs::path path = folder / file.path;
        std::error_code ec;
        // Anything at the path counts as present, a dangling link included.
        if (!force && fs::exists(fs::symlink_status(path, ec))) continue;
        // Creates "sources" for the README, and the folder itself for the root files.
        // create_directories clears ec on success, so an earlier error left in ec by
        // symlink_status does not throw here.
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw IOError("cannot create " + path.parent_path().string() + ": " + ec.message());
        // A failure here ends the loop. Files written before it stay on disk but are reported
        // nowhere, since the exception takes the place of the result.
        files::writeAtomically(path, file.text);
        written.push_back(file.path);
    }
    return written;
}

}  // namespace welmora::WikiScaffold
