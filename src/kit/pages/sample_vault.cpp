/*
 * Supplies starter content for a vault: the example notes and a picture, kept as string literals,
 * plus a welcome note for an empty folder. create makes the folder, then writes each example file
 * whose name is still free, so running it again keeps any file already there. seedWelcomeIfEmpty
 * looks at the folder's top level and writes Welcome.md only when it finds no Markdown note, and
 * it swallows every failure. The two entry points share only the static tables built on first use.
 */
#include "kit/pages/sample_vault.hpp"

#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "kit/vault/note.hpp"

#include <system_error>

namespace welmora::SampleVault {

namespace fs = std::filesystem;

namespace {

// Entry note of the example; each of its wikilinks uses the same name as a file that exampleFiles
// writes, for example [[Publishing]] and "Publishing.md".
const char* const kIndex = R"(---
title: Welmora Example
published: true
tags: [guide]
author: Welmora
---

# Welcome to Welmora 🌿

This example vault shows what Welmora can do. It is yours: edit it, extend it, or prune it as you
like. Start with the tour:

- [[Markdown Showcase]] — callouts, code, math, diagrams, tables and footnotes
- [[Linking and Tags]] — `[[wikilinks]]`, backlinks, the graph and #tags
- [[AI Enhancement]] — summaries and drafting with your own API key
- [[Publishing]] — turn your notes into a website

> [!tip] Tip
> Toggle **Edit** and **Read** in the toolbar, and open the inspector on the right for backlinks
> and the graph. Press Ctrl+O for quick open.
)";

// Its figure names diagram.svg, which create writes into the same folder, and [[index|the index]]
// links back to index.md with its own label.
const char* const kShowcase = R"(---
title: Markdown Showcase
published: true
tags: [guide, reference]
---

Welmora sets "straight quotes" as curly ones, turns -- and --- into dashes and ... into an
ellipsis. You can ==highlight== a phrase, and link back to [[index|the index]].

## Callouts

> [!note] Note

> [!tip]- Foldable tip (click to expand)
> The "-" after the type makes a callout start folded; "+" makes it foldable but open.

> [!warning] Warning

> [!danger] Danger

## Code

```python:greet.py {2}
def greet(name):
    return f"Hello, {name}!"
print(greet("Welmora"))
```

## Math

Euler's identity inline: $e^{i\pi}+1=0$, and a display formula:

$$\int_{-\infty}^{\infty} e^{-x^2}\,dx = \sqrt{\pi}$$

## Diagram

```mermaid
graph LR; Write[Write a note] --> Link[Link it] --> Publish[Publish]
```

## Tables

| Feature | Where |
| --- | --- |
| Callouts | this note |
| Graph | [[Linking and Tags]] |
| AI | [[AI Enhancement]] |

## Tasks

- [x] Open the example vault
- [ ] Edit this note
- [ ] Create your own

## Figures

![A simple diagram](diagram.svg)

## Quotes & footnotes

> Good typography is invisible until it is missing.

Footnotes keep the flow of a sentence while the details wait below.[^1]

[^1]: Like this one.
)";

// Links [[Concepts]], which has a file in exampleFiles, and [[Not Yet Written]], which has none.
const char* const kLinking = R"(---
title: Linking and Tags
published: true
tags: [guide, area/links]
---

# Linking & Tags

Your notes form a connected web.

- **Wikilinks**: write `[[Note Name]]` to link a note: [[Markdown Showcase]], [[AI Enhancement]],
  [[Concepts]]. A link to a note that does not exist yet, like [[Not Yet Written]], shows dashed;
  you can create the note from the inspector.
- **Backlinks**: the inspector lists every note that links to the one you are reading.
- **Graph**: the graph tab shows the neighbourhood of a note; open the full-screen graph to see
  the whole vault.
- **Tags**: write inline tags such as #area/links and #guide. The sidebar's tag browser lists
  them, and a published site gets a page per tag.

Every note here links to others — follow them around.
)";

const char* const kAI = R"(---
title: AI Enhancement
published: true
enhance: true
tags: [guide, ai]
---

Bring your own key in Settings → AI enhancement (Anthropic, OpenAI, Gemini, or any
OpenAI-compatible endpoint). Enhancement never rewrites your prose; it only adds to it.

## Summaries on publish

With `enhance: ai` in a note's frontmatter, the published page gets a labelled summary and key
points above each section, and a table of contents. This note uses `enhance: true`, the
deterministic variant that needs no key.

## Draft a note

When you create the note of an unresolved link, choose Draft with AI to start from a draft.

## Filter mentions

Filter with AI in the inspector keeps only the genuine unlinked mentions of a note.
)";

const char* const kPublishing = R"(---
title: Publishing
published: true
tags: [guide, publish]
---

# Publishing

Notes marked `published: true` become a self-contained static website.

- Publish to a folder from the publish inspector, or with `welmora publish <vault>`.
- Deploy to GitHub Pages in one click, or with `welmora deploy <vault> --repo owner/repo`.
- The site has search, a link graph and tag pages; with `--base-url` it also gets social cards and
  a sitemap.

Only published notes reach the site. Links to unpublished notes become plain text, never broken
links.
)";

// The only example note without published: true; the other five all set it.
const char* const kConcepts = R"(---
title: Concepts
tags: [reference]
---

# Concepts

This note is linked from [[Linking and Tags]]; open the inspector to see it among the backlinks.
It has no `published: true`, so it stays out of a published site.
)";

// Adjacent raw literals join into one string that ends in the trailing newline.
const char* const kDiagram =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="360" height="150" viewBox="0 0 360 150">)"
    R"(<rect width="360" height="150" rx="12" fill="#dce9f7"/><circle cx="95" cy="95" r="34" fill="#7fb2e6"/>)"
    R"(<path d="M170 112 L235 60 L300 112 Z" fill="#7fb2e6"/></svg>)"
    "\n";

const char* const kWelcome =
    "---\ntitle: Welcome\n---\n\n# Welcome to your vault 🌿\n\n"
    "This is your new, empty vault — a plain folder of Markdown files.\n\n"
    "- Press **Ctrl+N** (or the New Note button) to add a note.\n"
    "- Link notes with `[[Note Name]]`; tag them with `#tags`.\n"
    "- Toggle **Edit** / **Read** in the toolbar.\n\n"
    "Delete this note whenever you like.";

}  // namespace

// The table is a function-local static, built once on the first call and returned by reference, so
// callers share one copy; names are relative to the vault folder.
const std::vector<std::pair<std::string, std::string>>& exampleFiles() {
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"index.md", kIndex},
        {"Markdown Showcase.md", kShowcase},
        {"Linking and Tags.md", kLinking},
        {"AI Enhancement.md", kAI},
        {"Publishing.md", kPublishing},
        {"Concepts.md", kConcepts},
        {"diagram.svg", kDiagram},
    };
    return files;
}

// Same pattern as exampleFiles: the literal becomes a std::string once and is then shared.
const std::string& welcomeNote() {
    static const std::string text = kWelcome;
    return text;
}

void create(const fs::path& folder) {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, and an existing
    // folder is no error.
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) {
        // With ec empty, the path exists but is no directory, hence the fixed reason.
        std::string reason = ec ? ec.message() : "not a folder";
        throw IOError("cannot create folder " + folder.string() + ": " + reason);
    }
    for (const auto& [name, content] : exampleFiles()) {
        fs::path target = folder / name;
        // Anything already there (a file the user edited, even a dangling link) is left alone.
        if (fs::exists(fs::symlink_status(target, ec))) continue;
        // symlink_status does not follow links, so a dangling link still counts as present;
        // no_such_file_or_directory only means the name is free, and any other error stops the run
        // with earlier files kept.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw IOError("cannot write " + target.string() + ": " + ec.message());
        }
        // Files are written one at a time in table order, so a failure part-way leaves the earlier
        // ones written.
        files::writeAtomically(target, content);
    }
}

void seedWelcomeIfEmpty(const fs::path& folder) noexcept {
    try {
        std::error_code ec;
        // An error opening or advancing the listing ends the loop, and control then goes on to
        // write Welcome.md as if no note had been seen.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            // Only the top level is read and only the file name is tested, so notes in subfolders
            // do not count; the first match returns at once.
            if (Note::isMarkdownPath(it->path().filename().string())) return;
        }
        // Any exception from this write is caught below, so the noexcept promise holds.
        files::writeAtomically(folder / "Welcome.md", welcomeNote());
    } catch (...) {
        // Seeding is a courtesy: a folder that cannot be listed or written stays as it is.
    }
}

}  // namespace welmora::SampleVault
