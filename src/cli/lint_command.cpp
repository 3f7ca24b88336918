/*
 * Lints a vault from the command line. runLint checks that the folder exists, reads one snapshot
 * to rebuild the link and tag indexes, runs the linter, and prints the findings sorted by severity
 * with a count line. With --suggest, the paths flagged as untagged or missing a required tag go to
 * the configured AI provider. Its tag suggestions then follow the report, or a reason why none
 * came.
 */
#include "cli/lint_command.hpp"

#include "kit/ai/lint_advisor.hpp"
#include "kit/ai/llm_config.hpp"
#include "kit/lint/linter.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_snapshot.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace welmora::WelmoraCLI {

namespace {

// Caps how many notes are handed to LintAdvisor::suggestTags in one run.
constexpr std::size_t kSuggestionLimit = 25;

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

std::string reportLine(const LintFinding& finding) {
    std::string severity(LintFinding::rawValue(finding.severity));
    // Upper-cases the severity's raw name one byte at a time; the unsigned char parameter keeps
    // toupper defined for bytes above 127.
    std::transform(severity.begin(), severity.end(), severity.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Builds "<SEVERITY>  <rule> [<path>]: <message> — <suggestion>", with the bracketed path and
    // the suggestion only when the finding has them.
    std::string line = severity + "  " + finding.rule;
    if (finding.path) line += " [" + *finding.path + "]";
    line += ": " + finding.message;
    if (finding.suggestion) line += " \u2014 " + *finding.suggestion;
    return line;
}

std::string suggestionLine(const LintSuggestion& suggestion) {
    std::string line = "  [" + suggestion.path + "] \u2192";
    for (const std::string& tag : suggestion.suggestedTags) line += " #" + tag;
    if (suggestion.rationale) line += "  \u2014 " + *suggestion.rationale;
    return line;
}

// Tag suggestions for the notes that lack tags or a required tag.
int suggest(const std::vector<LintFinding>& findings, const Vault& vault, const LintSchema& schema) {
    std::vector<std::string> candidates;
    for (const LintFinding& finding : findings) {
        // A path named by both rules is pushed once per finding; findings without a path cannot be
        // suggested for.
        if ((finding.rule == "untagged-note" || finding.rule == "missing-required-tag") && finding.path) {
            candidates.push_back(*finding.path);
        }
    }
    if (candidates.empty()) return exitSuccess;

    std::shared_ptr<const LLMProvider> provider;
    try {
        provider = LLMConfig::standard().makeProvider();
    } catch (const LLMConfigError& e) {
        printError(std::string("--suggest cannot reach the AI provider: ") + e.what() + "\n");
        return exitFailure;
    }
    // An empty provider without an exception means no key is configured at all.
    if (!provider) {
        printError("--suggest needs an AI provider key (e.g. ANTHROPIC_API_KEY / OPENAI_API_KEY / GEMINI_API_KEY, "
                   "or configure one in Settings)\n");
        return exitFailure;
    }
    std::vector<LintSuggestion> suggestions;
    LintAdvisor::CallReport calls;
    // calls records how many provider calls were made and how many failed, which the empty-result
    // branch below reads.
    runBlocking([&] {
        suggestions = LintAdvisor::suggestTags(candidates, vault, schema, *provider, kSuggestionLimit, &calls);
    });
    if (suggestions.empty()) {
        printLine("\nNo tag suggestions.");
        if (calls.made > 0 && calls.failed == calls.made) {
            // Every call failed: say why, rather than let it pass for a model with nothing to say.
            std::fflush(stdout);
            // With 3 calls made and 3 failed this reads "all 3 calls to the AI provider failed";
            // with one call it reads "the call". The exit status stays 0 because the lint itself
            // ran.
            printError("--suggest got no answer: " +
                       (calls.made == 1 ? std::string("the call") : "all " + std::to_string(calls.made) + " calls") +
                       " to the AI provider failed. Last error: " + calls.lastError + "\n");
        }
        return exitSuccess;
    }
    printLine("\nSuggested tags (review before applying):");
    for (const LintSuggestion& suggestion : suggestions) printLine(suggestionLine(suggestion));
    return exitSuccess;
}

}  // namespace

LintOptions parseLintOptions(const Arguments& args) {
    for (const std::string& arg : args) {
        // Any dash argument other than --suggest is rejected, so lint takes no option with a
        // value.
        if (arg.starts_with("-") && arg != "--suggest") throw UsageError("usage: welmora lint [vault] [--suggest]");
    }
    return {.vault = subjectFolder(args), .suggest = hasSwitch(args, "--suggest")};
}

int runLint(const LintOptions& options) {
    const std::filesystem::path& root = options.vault;
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) {
        // An empty report for a folder that is not there would pass for a clean vault.
        printError("lint failed: no folder at " + root.string() + "\n");
        return exitFailure;
    }

    Vault vault(root);
    const LintSchema schema = LintSchema::fromVault(vault);
    // Each note is read and parsed once for both indexes.
    const VaultSnapshot snapshot = VaultSnapshot::read(vault);
    LinkIndex links;
    TagIndex tags;
    rebuildLinksAndTags(snapshot, links, tags);
    const std::vector<LintFinding> findings = Linter::lint(vault, links, tags, schema);
    // With no findings there is nothing to suggest tags for, so --suggest is skipped too.
    if (findings.empty()) {
        printLine("No issues found.");
        return exitSuccess;
    }

    std::vector<LintFinding> ordered = findings;
    // Orders by the severity's raw value, highest first; stable_sort keeps the linter's order
    // within each severity.
    std::stable_sort(ordered.begin(), ordered.end(), [](const LintFinding& a, const LintFinding& b) {
        return LintFinding::rawValue(a.severity) > LintFinding::rawValue(b.severity);
    });
    for (const LintFinding& finding : ordered) printLine(reportLine(finding));
    // Counts over the unsorted findings; every finding that is not a warning is reported as info.
    const auto warnings = static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), [](const LintFinding& f) {
        return f.severity == LintFinding::Severity::warning;
    }));
    printLine("\n" + std::to_string(findings.size()) + " issue(s): " + std::to_string(warnings) + " warning(s), " +
              std::to_string(findings.size() - warnings) + " info.");

    if (!options.suggest) return exitSuccess;
    // Flushes the report before suggest writes to standard error, so on one terminal the report
    // comes first.
    std::fflush(stdout);
    return suggest(findings, vault, schema);
}

}  // namespace welmora::WelmoraCLI
