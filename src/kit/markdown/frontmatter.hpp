#pragma once
// A note's YAML frontmatter block: splitting it from the body, decoding it, reading known keys.
#include "kit/markdown/yaml_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

enum class EnhanceMode { off, structure, ai };

struct Frontmatter {
    std::string raw;  // the YAML text between the delimiter lines, LF-joined
    YAMLMap values;   // empty when the text is no string-keyed mapping or cannot be decoded

    struct Split {
        std::optional<std::string> yaml;
        std::string body;
    };
    struct Parsed;  // defined below: it holds a Frontmatter

    // A leading UTF-8 byte order mark is skipped: it belongs to neither the block nor the body.
    static Split split(std::string_view text);
    // The body split() gives, without a copy where it can be read in `text` itself (no CRLF line
    // end to make LF): a view into `text`, else into `storage`, which it fills.
    static std::string_view body(std::string_view text, std::string& storage);
    static Parsed parse(std::string_view text);
    // parse() of a text given away: its buffer becomes the body where the body is its tail as it
    // stands (no CRLF line end to make LF), so a big note is not held twice while it is split.
    static Parsed parseOwned(std::string text);
    // The note's block decoded, as parse() gives it, without a copy of the body.
    static std::optional<Frontmatter> read(std::string_view text);
    // Never fails: bad YAML, aliases beyond the limits, too deep nesting, repeated keys or a
    // root that is no string-keyed map all give an empty map.
    static YAMLMap parseYAML(std::string_view yaml);
    // How many blocks parseYAML has decoded in this process so far (for tests that count the
    // parses of one change or read).
    static std::uint64_t blocksDecoded();
    static std::vector<std::string> stringList(const YAMLValue* value);
    static bool boolean(const YAMLValue* value);  // the `bool` reader
    static std::optional<std::string> displayString(const YAMLValue* value);
    // A block's keys as the note's reader loads them; nothing when the block does not load. No
    // block reads as no keys. What a writer of one key compares before and after.
    static std::optional<YAMLMap> loadedKeys(const std::optional<std::string>& yaml);
    // The map without the entries of `key`.
    static YAMLMap without(const YAMLMap& map, std::string_view key);
    // Sets one top-level key in a whole note's text. Nothing when the note's block loads but
    // would not load afterwards with every other key as it was and the key set: the note is then
    // left as it was.
    static std::optional<std::string> setValue(std::string_view noteText, std::string_view key, std::string_view value);

    std::optional<std::string> title() const;
    std::vector<std::string> tags() const;
    std::vector<std::string> aliases() const;
    bool published() const;
    bool enhance() const;
    EnhanceMode enhanceMode() const;
    std::optional<std::string> date() const;
    std::optional<std::string> updated() const;
    std::optional<std::string> author() const;
    std::optional<std::string> description() const;
    bool dropCap() const;
    bool isEmpty() const { return values.empty(); }

    friend bool operator==(const Frontmatter&, const Frontmatter&) = default;

private:
    // The body as it stands in `text` (CRLF line ends not made LF yet); `yaml` receives the
    // block's YAML when there is a block (its text only when `wantYAML`).
    static std::string_view splitInto(std::string_view text, std::optional<std::string>& yaml, bool wantYAML = true);
};

struct Frontmatter::Parsed {
    std::optional<Frontmatter> frontmatter;
    std::string body;
};

}  // namespace welmora
