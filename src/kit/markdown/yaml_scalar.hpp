#pragma once
// The one YAML writer of Welmora: every place that writes frontmatter (the section patcher's
// frontmatter entries, ingested page titles, drafted stub notes' tags, and whatever else writes
// a key or a text value into a YAML block) writes its keys and texts here, so that each reads
// back as exactly the text given. A text is written plain where YAML reads the plain form as
// this string, double-quoted otherwise ("2024", "yes", "null", "2024-01-05" and "c#]" would read
// back as something else, or not at all). Bytes that are not valid UTF-8 cannot be held by YAML
// and are written as U+FFFD, never as another character.
#include <string>
#include <string_view>

namespace welmora::YAMLScalar {

// Where the scalar stands: the value of a "key: value" line, or an element of a flow list
// "[a, b]" (where ",", "[", "]", "{" and "}" end a plain scalar).
enum class Context { blockValue, flowList };

// Whether `text`, written without quotes in `context`, reads back as the string `text`: not a
// number, Boolean, null or date, not cut short by a comment or an indicator, adding nothing.
// A text with a line break never does.
bool readsBackPlain(std::string_view text, Context context);

// `text` in double quotes, reading back as exactly `text`: the quote, the backslash, control
// characters, line breaks and the byte-order mark are escaped. Bytes that are not valid UTF-8
// (which YAML cannot hold) are written as U+FFFD.
std::string doubleQuoted(std::string_view text);

// `text` plain when it reads back plain in `context`, else double-quoted.
std::string write(std::string_view text, Context context);

// `key` as the key of a "key: value" line: plain only when YAML reads it back as that same
// string on that one line, else double-quoted ("2024", "yes" or an empty key would make the block
// no string-keyed mapping, and so unreadable as a whole; "a: b" or "x\ntitle" would add keys).
std::string writeKey(std::string_view key);

}  // namespace welmora::YAMLScalar
