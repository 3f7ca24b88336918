#pragma once
// Which note a wikilink names, which wikilinks a note makes and which notes link to a note.
// Built whole from the notes on disk, then kept up to date note by note: an update gives exactly
// what a rebuild from the same files would.
#include "kit/markdown/wikilink.hpp"
#include "kit/vault/note.hpp"
#include "kit/vault/vault_snapshot.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace welmora {

class Vault;

// A link into a note: the note holding it and the text it shows (a wikilink's display text, or
// the source note's name for a Markdown link).
struct Backlink {
    Note source;
    std::string displayText;

    friend bool operator==(const Backlink&, const Backlink&) = default;
};

// Not safe for use from several threads at once; its owner confines it to one.
class LinkIndex {
public:
    LinkIndex() = default;
    explicit LinkIndex(const Vault& vault) { rebuild(vault); }
    explicit LinkIndex(const VaultSnapshot& snapshot) { rebuild(snapshot); }
    // A copy keeps room to grow in the tables a new note adds to (it is made to be updated).
    LinkIndex(const LinkIndex& other);
    LinkIndex& operator=(const LinkIndex& other) = default;
    LinkIndex(LinkIndex&& other) = default;
    LinkIndex& operator=(LinkIndex&& other) = default;

    // Replaces everything with the links of the vault's notes as they are on disk. Never fails;
    // notes that cannot be read as UTF-8 stay link targets but make no links.
    void rebuild(const Vault& vault);
    // The same from texts already read.
    void rebuild(const VaultSnapshot& snapshot);

    // Brings the index up to date after some notes changed: `notes` is the vault's whole list
    // now (vault order), `changed` the notes whose texts were read afresh (new ones included;
    // no content when unreadable), `removed` the paths that are no longer notes. When the list
    // itself changed, every link is resolved again from the links already parsed (a new or
    // removed note can change what a name means in any other note); otherwise only the changed
    // notes' links move. Never fails.
    void update(const std::vector<Note>& notes, const std::vector<NoteText>& changed, const std::vector<std::string>& removed);

    // One note's wikilinks as kept: their raw texts end to end, scanned again when the links are
    // asked for. A parsed link holds its text twice over (its raw text, and its target, heading
    // and alias) in a structure several times the size of the text; a vault holds tens of
    // thousands. A note whose links would not come back the same from their raw texts alone
    // keeps them parsed.
    class StoredLinks {
    public:
        explicit StoredLinks(std::vector<Wikilink> links);
        std::vector<Wikilink> links() const;
        std::size_t size() const { return ends_.empty() ? parsed_.size() : ends_.size(); }
        // Hands each link to `visit` in document order, made again from its raw text one at a
        // time: what links() gives, without a big note's links all standing parsed at once.
        template <typename Visit>
        void forEach(Visit&& visit) const {
            if (ends_.empty()) {
                for (const Wikilink& link : parsed_) visit(link);
                return;
            }
            std::uint32_t begin = 0;
            for (std::uint32_t end : ends_) {
                const std::string_view raw = std::string_view(raw_).substr(begin, end - begin);
                const Wikilink link = std::move(WikilinkScanner::next(text::CharacterProbe(raw), 0)->link);
                visit(link);
                begin = end;
            }
        }

        // A link's target and the text it shows, as views into the stored form.
        struct View {
            std::string_view target;
            std::string_view displayText;
        };
        // Hands each link's target and shown text to `visit` in document order, without making
        // the link: the views stay valid while this stored form does.
        template <typename Visit>
        void forEachView(Visit&& visit) const {
            if (ends_.empty()) {
                for (const Wikilink& link : parsed_) {
                    visit(View{link.target, wikilinkShownText(link.target, link.heading, link.blockRef, link.alias)});
                }
                return;
            }
            std::uint32_t begin = 0;
            for (std::uint32_t end : ends_) {
                const std::string_view raw = std::string_view(raw_).substr(begin, end - begin);
                // Each piece was checked to scan back as one whole link when it was kept.
                const WikilinkScanner::Parts parts = *WikilinkScanner::partsOfWholeLink(raw);
                visit(View{parts.target, parts.displayText()});
                begin = end;
            }
        }

        // The stored form as it is, for keeping it between runs: the raw texts and where each
        // ends, or (`raw` and `ends` empty) the links as parsed.
        const std::string& raw() const { return raw_; }
        const std::vector<std::uint32_t>& ends() const { return ends_; }
        const std::vector<Wikilink>& parsed() const { return parsed_; }
        // The stored form made again from its parts as they were kept; nothing when the parts
        // cannot be one that the constructor makes: an end out of order or past the text, a text
        // that is not UTF-8, a piece of it that does not scan back as one whole link.
        static std::optional<StoredLinks> restore(std::string raw, std::vector<std::uint32_t> ends, std::vector<Wikilink> parsed);

        // Makes the stored form one link at a time, as a parse finds them: what
        // StoredLinks(links) makes of the same links, without holding them all parsed.
        class Builder {
        public:
            void add(Wikilink&& link);
            StoredLinks finish() &&;

        private:
            // Turns to keeping the links parsed: those taken so far, scanned again from their raw
            // texts (where they all came back whole).
            void keepParsed();
            std::string raw_;
            std::vector<std::uint32_t> ends_;
            std::vector<Wikilink> parsed_;
            bool keepsParsed_ = false;
        };

        // The same links kept in the same form.
        friend bool operator==(const StoredLinks&, const StoredLinks&) = default;

    private:
        StoredLinks() = default;
        std::string raw_;
        std::vector<std::uint32_t> ends_;  // where each link's raw text ends in raw_
        std::vector<Wikilink> parsed_;     // only when they do not come back from raw_
    };
    // One note's links as parsed: its wikilinks (also kept as `outgoing_`) and the destinations
    // of its Markdown links.
    struct Parsed {
        StoredLinks wikilinks;
        std::vector<std::string> markdownTargets;
    };
    // The links of each changed note, in the order of `changed` (nothing for an unreadable
    // note). Parsing is most of an update's work and needs nothing of the index, so an owner
    // that lets readers share the index parses first and holds them off for the update alone.
    static std::vector<std::optional<Parsed>> parse(const std::vector<NoteText>& changed);
    // update() with the links of `changed` parsed already (`parsed` as parse() gave it).
    void update(const std::vector<Note>& notes, const std::vector<NoteText>& changed, const std::vector<std::string>& removed,
                std::vector<std::optional<Parsed>> parsed);
    // An update worked out ahead from the index as it is, without changing it: when the same
    // notes stay, where the changed notes' old and new links lead (the rest of an update after
    // parsing). An owner that lets readers share the index prepares before it holds them off;
    // the update given the same arguments then only moves backlinks. Valid for the next update
    // of this index only.
    class Prepared;
    Prepared prepare(const std::vector<Note>& notes, const std::vector<NoteText>& changed, const std::vector<std::string>& removed,
                     std::vector<std::optional<Parsed>> parsed) const;
    void update(const std::vector<Note>& notes, const std::vector<NoteText>& changed, const std::vector<std::string>& removed,
                Prepared prepared);

    // The note a wikilink target names: by path, then by file name (case and canonical form
    // disregarded); among several notes of that name, the first in the source's folder, else the
    // shortest path, else the first in vault order. A target whose quotes, dashes or ellipsis
    // the parser made typographic names the note written with the straight characters when no
    // note matches it as it is.
    std::optional<Note> resolve(std::string_view target, const Note* from = nullptr) const;
    // The same note without a copy of it: it stays valid until the index next changes.
    const Note* resolvedNote(std::string_view target, const Note* from = nullptr) const;
    // A link to a heading or block of the same note counts as resolved.
    bool isResolved(const Wikilink& link, const Note* from = nullptr) const;

    // The note's wikilinks in document order, resolved or not; empty when unknown.
    std::vector<Wikilink> outgoingLinks(const Note& note) const;
    // The links into the note, without repeats, ordered by source in vault order.
    std::vector<Backlink> backlinks(const Note& note) const;

    // Every readable note's wikilinks, by relative path.
    const std::unordered_map<std::string, StoredLinks>& outgoing() const { return outgoing_; }

    // The links of a note as parsed when it was last read; nothing for an unreadable note or a
    // path that is none. With the vault's note list, what rebuild(root, notes, parsed) takes.
    std::optional<Parsed> parsedOf(const std::string& relativePath) const;
    // Replaces everything with the links of `notes` (vault order) as already parsed, each note's
    // in its slot of `parsed` (nothing for an unreadable note): what rebuild(snapshot) gives for
    // the same texts, without reading or parsing any.
    void rebuild(const std::filesystem::path& root, const std::vector<Note>& notes, std::vector<std::optional<Parsed>> parsed);

    // One note's part of what resolving every link works out, for keeping it between runs: the
    // links into it (each source as its position in the note list, and the text it shows), in
    // the order backlinks() gives them, and the lookup keys of its own links (sorted).
    struct Resolution {
        std::vector<std::pair<std::uint32_t, std::string>> backlinks;
        std::vector<std::uint64_t> lookupKeys;
    };
    // Each note's resolution, in the order of `notes`; nothing when `notes` is not the index's
    // note list in vault order.
    std::optional<std::vector<Resolution>> resolutions(const std::vector<Note>& notes) const;
    // The table of target keys as it stands, for keeping it between runs: each key's text and
    // hash, the note it names as a path and the notes of that name (all as positions in the note
    // list, the names' runs in vault order), so that a restored index folds no note's name and
    // builds no table again. Flat arrays of plain values, kept and read whole.
    struct KeptTarget {
        std::uint64_t hash = 0;
        std::uint32_t keyOffset = 0;  // in `keys`
        std::uint32_t keyLength = 0;
        std::uint32_t byPath = 0;
        std::uint32_t shortestNamed = 0;
        std::uint32_t namedFirst = 0;  // in `named`
        std::uint32_t namedCount = 0;
    };
    struct KeptTargets {
        std::string keys;
        std::vector<KeptTarget> targets;
        std::vector<std::uint32_t> named;
    };
    // The table for `notes`; nothing when `notes` is not the index's note list in vault order.
    std::optional<KeptTargets> keptTargets(const std::vector<Note>& notes) const;
    // What rebuild(root, notes, parsed) gives, with the links' resolution taken from `kept` (as
    // resolutions(notes) gave it for the same notes and parses) instead of being worked out
    // again, and the table of target keys from `targets` (as keptTargets(notes) gave it) when
    // given. False, with the index empty, when `kept` or `targets` does not fit the notes.
    bool restore(const std::filesystem::path& root, std::vector<Note> notes, std::vector<std::optional<Parsed>> parsed,
                 std::vector<Resolution> kept, const KeptTargets* targets = nullptr);

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // A backlink as kept: its source as a note id (a vault holds tens of thousands of links; a
    // full Note per link would cost more than the notes' texts).
    struct StoredBacklink {
        std::size_t source;
        std::string displayText;
    };
    static Parsed parse(const NoteText& entry);

public:
    // A body's links, and with `tags` the tags of its chips, found in one parse of it. With
    // `alsoVisit`, each wikilink is shown to it too as it is found (for an owner that keeps the
    // note's links in a form of its own from the same parse).
    static Parsed parse(std::string_view body, std::vector<std::string>* tags,
                        const std::function<void(const Wikilink&)>* alsoVisit = nullptr);

private:
    // The links of note `i` (an id) into other notes, resolved, without repeats, in document
    // order, wikilinks first: those stored for it, or those given.
    using Resolved = std::vector<std::pair<std::size_t, StoredBacklink>>;
    Resolved resolveLinks(std::size_t i) const;
    Resolved resolveLinks(std::size_t i, const StoredLinks& wikilinks, const std::vector<std::string>* markdownTargets) const;
    // The keys, by their hashes, that the links of note `i` look their targets up by: each
    // wikilink target folded, its name, and the same of its straightened form; each Markdown
    // destination as a folded vault path, with and without ".md". Sorted, without repeats.
    std::vector<std::uint64_t> lookupKeys(std::size_t i) const;
    std::vector<std::uint64_t> lookupKeys(std::size_t i, const StoredLinks& wikilinks, const std::vector<std::string>* markdownTargets) const;
    // resolveLinks and lookupKeys at once, in one walk of the links: into `links` and `keys`
    // where given.
    void resolveLinksAndKeys(std::size_t i, Resolved* links, std::vector<std::uint64_t>* keys) const;
    void resolveLinksAndKeys(std::size_t i, const StoredLinks& wikilinks, const std::vector<std::string>* markdownTargets, Resolved* links,
                             std::vector<std::uint64_t>* keys) const;
    // The keys, by their hashes, that find the note at this path: its folded path, that path
    // without ".md", and its folded name. A link whose lookup keys miss all of them can lead to
    // that note neither before nor after it comes or goes.
    static std::vector<std::uint64_t> keysOfNote(const Note& note);
    void addKeysOf(std::size_t source);
    void removeKeysOf(std::size_t source);
    // removeKeysOf then addKeysOf, given the keys of the links before and after (as lookupKeys
    // gives them), touching only the keys that differ.
    void changeKeysOf(std::size_t source, const std::vector<std::uint64_t>& before, const std::vector<std::uint64_t>& after);
    // The update of a note list that changed: only the notes whose links look up a key of a
    // note that came or went, and the changed notes, are resolved again. False when that cannot
    // be done exactly (the lists do not match up, too many notes came or went, a table could not
    // take a key); the caller then sets the notes and resolves everything, which replaces
    // whatever this changed. The links of `changed` are stored only once it succeeds.
    bool updateList(const std::vector<Note>& notes, const std::vector<NoteText>& changed, const std::vector<std::string>& removed,
                    std::vector<std::optional<Parsed>>& parsed);
    // Whether the index holds exactly these links for the note at this path.
    bool holdsLinks(const std::string& relativePath, const Parsed& parsed) const;
    // Stores the links of `changed[i]` as parsed (none when unreadable).
    void store(const NoteText& changed, std::optional<Parsed>& parsed);
    // Replaces the note list and the lookup tables built from it; each note's id is then its
    // position in the list.
    void setNotes(const std::vector<Note>& notes);
    // The lookup tables built for the note list as it is in `notes_` (each id its position): the
    // table of target keys from `targets` when given (checked to fit already), else worked out.
    void indexNotes(const KeptTargets* targets);
    // Whether a kept table can serve a list of `noteCount` notes: every key, run and note in range.
    static bool fits(const KeptTargets& targets, std::size_t noteCount);
    // Resolves every parsed link again and rebuilds the backlinks from them.
    void resolveAll();
    // Takes out, or puts in, the backlinks of `source` into the targets of its resolved links.
    void removeBacklinksOf(std::size_t source, const Resolved& links);
    void addBacklinksOf(Resolved links);
    // removeBacklinksOf(source, before) then addBacklinksOf(after), touching only the targets
    // whose links from `source` differ.
    void moveBacklinksOf(std::size_t source, const Resolved& before, Resolved after);
    // The id of the note at this path, or kNone.
    std::size_t idOf(const std::string& relativePath) const;
    // Whether note `a` comes before note `b` in vault order (both ids).
    bool comesBefore(std::size_t a, std::size_t b) const { return places_[a] < places_[b]; }

    // Note ids, or kNone.
    std::size_t find(std::string_view target, const Note* from) const;
    std::size_t findExactly(std::string_view target, const Note* from) const;
    // What a folded wikilink target can be written as: a note's path with or without ".md", or
    // a note's file name. Each key is one slot of an open-addressed table, so a link costs one
    // probe. Note ids are 32-bit here to keep a slot small.
    static constexpr std::uint32_t kNoNote = static_cast<std::uint32_t>(-1);
    struct TargetSlot {
        std::uint64_t hash = 0;
        std::uint32_t keyOffset = 0;  // in targetKeys_
        std::uint32_t keyLength = 0;
        std::uint32_t byPath = kNoNote;      // the note the key names as a path
        std::uint32_t namedFirst = 0;        // the notes of this file name, in namedNotes_, vault order
        std::uint32_t namedCount = 0;
        std::uint32_t shortestNamed = kNoNote;  // among those, the first with the shortest path
        // A slot whose key no longer finds any note stays, so that the keys placed after it
        // are still found; it answers as an absent key.
        bool isFree() const { return keyLength == 0; }
    };
    void buildTargetTable(const std::unordered_map<std::string, std::vector<std::size_t>>& notesByName);
    const TargetSlot* findTarget(std::string_view key) const;
    TargetSlot* findTarget(std::string_view key) { return const_cast<TargetSlot*>(std::as_const(*this).findTarget(key)); }
    // The slot of `key`, placed when missing (the table made anew first when it is too full);
    // null when the table cannot take one more key.
    TargetSlot* placeTarget(const std::string& key);
    // The table made anew without the slots whose keys find no note, the key text and the lists
    // of named notes that replaced slots left behind, with room for as many keys again.
    void compactTargets();
    // An empty table for `count` slots, a power of two at least `spread` times as long.
    void clearTargetTable(std::size_t count, std::size_t spread);
    // `slot` put into the first free place from its hash on; the table has a free place.
    TargetSlot& putTarget(const TargetSlot& slot);
    // The note list of setNotes(notes) made by taking out the notes that went (`gone`, ids) and
    // putting in those that came (`came`: each one's position in `notes` and the note), the
    // lookup tables changed for those notes' keys alone; every other note keeps its id. False
    // when that cannot be done exactly (a table could not take a key); the tables are then left
    // half changed, and setNotes must follow.
    bool placeNotes(const std::vector<Note>& notes, const std::vector<std::size_t>& gone,
                    std::vector<std::pair<std::size_t, const Note*>> came);
    bool removeNote(std::size_t id);
    bool insertNote(std::size_t place, const Note& note);
    // The path slots of a folded path (it and it without ".md") looked up again.
    bool refreshPathSlots(const std::string& foldedPath);
    // A name slot's notes replaced by `candidates` (vault order), its shortest worked out again.
    void setNamed(TargetSlot& slot, const std::vector<std::uint32_t>& candidates);
    // Room in the tables indexNotes makes that a new note adds to: its place, its keys and names
    // (the note list itself gets its room where it is set, before anything reads it).
    void keepRoomToGrow();
    std::size_t resolveMarkdownLink(std::string_view destination, const Note& from) const;

    std::filesystem::path rootPath_;
    // The notes by id. A note keeps its id while it stays in the list, so a note that comes or
    // goes renumbers nothing in the tables below; vault order is kept apart, as each id's place,
    // and consulted where order matters (the order of backlinks and of the notes of a name).
    // An id let go of is given to a note that comes in a later update.
    std::vector<Note> notes_;                 // an id not in use holds an empty note
    std::vector<std::uint32_t> places_;       // by id: the note's position in vault order, or kNoNote
    std::vector<std::uint32_t> freeIds_;
    std::size_t noteCount_ = 0;               // the ids in use
    std::unordered_map<std::string, std::size_t> notesByPath_;                // folded relative path -> id
    std::unordered_map<std::string, StoredLinks> outgoing_;                   // readable notes only
    std::unordered_map<std::string, std::vector<std::string>> markdownTargets_;  // those with any
    std::unordered_map<std::string, std::vector<StoredBacklink>> backlinkMap_;
    // The notes (ids, ascending) whose links look up each key, by the key's hash (see
    // lookupKeys): when a note comes or goes, the notes that may link to it.
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> sourcesByKey_;
    std::string targetKeys_;
    std::vector<TargetSlot> targetSlots_;  // a power of two long, at most half full
    std::size_t usedSlots_ = 0;
    std::vector<std::uint32_t> namedNotes_;  // ids; each slot's run in vault order
};

class LinkIndex::Prepared {
private:
    friend class LinkIndex;
    // One changed note still in the list: its entry in `changed`, its id, where its links led
    // before and where they lead now, and the keys they looked their targets up by and look
    // them up by now.
    struct Move {
        std::size_t change;
        std::size_t id;
        Resolved before;
        Resolved after;
        std::vector<std::uint64_t> keysBefore;
        std::vector<std::uint64_t> keysAfter;
        // Its links are those the index holds for it: nothing of the above is worked out.
        bool unchanged = false;
    };
    bool sameNotes = false;
    std::vector<Move> moves;  // when sameNotes, in the order of `changed`
    std::vector<std::optional<Parsed>> parsed;
};

}  // namespace welmora
