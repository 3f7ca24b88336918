/*
 * Builds a LintSchema from the frontmatter of the first note for which isRootIndex holds: its file
 * is read, the YAML block is split off and parsed, and the map under "lint" is taken. Any failed
 * step returns a default schema, while a missing or non-map "aliases" entry leaves only that field
 * empty. Keys and values are passed through Tag::normalize before storing.
 */
#include "kit/vault/lint_schema.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/support/files.hpp"
#include "kit/markdown/tag.hpp"
#include "kit/vault/vault.hpp"

namespace welmora {

namespace {

std::vector<std::string> normalizedList(const YAMLMap& lint, std::string_view key) {
    std::vector<std::string> out = Frontmatter::stringList(lookup(lint, key));
    for (std::string& tag : out) tag = Tag::normalize(tag);
    return out;
}

}  // namespace

const LintSchema& LintSchema::empty() {
    // Built once on first call and shared by every caller.
    static const LintSchema none;
    return none;
}

bool LintSchema::matches(std::string_view tag, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        if (tag == entry) return true;
        // Prefix match needs a slash right after: "project/alpha" matches "project" (index 7 is
        // '/'), "projects" does not.
        if (tag.size() > entry.size() && tag.substr(0, entry.size()) == entry && tag[entry.size()] == '/') return true;
    }
    return false;
}

LintSchema LintSchema::fromVault(const Vault& vault) {
    const Note* index = nullptr;
    for (const Note& note : vault.notes()) {
        if (note.isRootIndex()) {
            index = &note;
            // Only the first root index note in vault order is used.
            break;
        }
    }
    if (!index) return {};
    auto text = files::readTextFileIfReadable(index->url);
    if (!text) return {};
    auto split = Frontmatter::split(*text);
    if (!split.yaml) return {};
    YAMLMap values = Frontmatter::parseYAML(*split.yaml);
    const YAMLValue* lintValue = lookup(values, "lint");
    const YAMLMap* lint = lintValue ? lintValue->map() : nullptr;
    if (!lint) return {};

    LintSchema schema;
    if (const YAMLValue* aliases = lookup(*lint, "aliases"); aliases && aliases->map()) {
        // Later entries win when two deprecated tags normalize alike.
        for (const auto& [key, value] : *aliases->map()) {
            schema.aliases[Tag::normalize(key)] = Tag::normalize(textForm(value));
        }
    }
    schema.allowedTags = normalizedList(*lint, "allowedTags");
    schema.requireOneOf = normalizedList(*lint, "requireOneOf");
    return schema;
}

}  // namespace welmora
