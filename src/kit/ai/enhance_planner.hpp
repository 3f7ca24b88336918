#pragma once
// Asks a language model how a note should be laid out on the published site. A note with two
// or more sections gets a plan: a document summary and, per section, a one-sentence summary, key
// points and a collapse hint. A long note with fewer sections gets "##" headings inserted at
// verbatim anchors the model quotes, and a plan for the sections that makes. The author's prose
// is never rewritten.
#include "kit/ai/llm_provider.hpp"
#include "kit/ai/plan_cache.hpp"
#include "kit/ai/section_extractor.hpp"
#include "kit/markdown/enhance_plan.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

// Gives the enhance result for a note body and its optional title, or nothing. Blocking; may be
// called from several threads at once; never throws.
using EnhancePlanHook =
    std::function<std::optional<EnhanceResult>(const std::string& body, const std::optional<std::string>& title)>;
// Receives the failures of the hook's model calls.
using EnhanceErrorHandler = std::function<void(const std::exception& error)>;

namespace EnhancePlanner {

// The system prompts of the planning call and of the structuring call.
extern const std::string_view systemPrompt;
extern const std::string_view structurePrompt;

// Bodies without sections shorter than this many characters (after trimming) are left alone.
inline constexpr std::size_t minimumUnstructuredLength = 600;

// The enhancement of a note body: a plan for its sections (two or more at `sectionLevel`), a
// restructured body with a plan (a long body with fewer sections), or nothing (a short body
// without sections, no model call). Throws the model call's errors unchanged.
std::optional<EnhanceResult> enhance(std::string_view body, const std::optional<std::string>& title, int sectionLevel,
                                     const LLMProvider& client);

// The planning call alone: the empty plan without a call when the body has no section.
EnhancePlan plan(std::string_view body, const std::optional<std::string>& title, int sectionLevel,
                 const LLMProvider& client);

// The hook the site builder awaits for each enhanced note: results are cached under
// "<vault>/.welmora-cache/enhance" by body and model identifier, so an unchanged note costs no
// second call. Failures go to `onError` (when given) and give no result; nothing is cached for
// them. `model` only keys the cache. Throws Error when `provider` is null.
EnhancePlanHook cachingPlanner(const std::filesystem::path& vaultRoot, std::shared_ptr<const LLMProvider> provider,
                               std::string model, EnhanceErrorHandler onError = {});

// The tools of the planning call ("apply_structure") and the structuring call
// ("structure_document").
nlohmann::json tool();
nlohmann::json structureTool();

// The user texts of the planning call and of the structuring call.
std::string renderPrompt(const std::optional<std::string>& title, const std::vector<DocSection>& sections);
std::string renderStructurePrompt(const std::optional<std::string>& title, std::string_view body);

// Lenient readers of the model's answers: fields of the wrong type are dropped, never fatal.
EnhancePlan parse(const nlohmann::json& input);
EnhanceResult parseStructure(const nlohmann::json& input, std::string_view body);

// A proposed section of the structuring answer.
struct ProposedHeading {
    std::string heading;
    std::string anchor;
};

struct HeadingInsertion {
    std::string body;                 // the body with the headings inserted
    std::set<std::size_t> applied;    // indices of the items whose heading went in
};

// A heading as one line of plain text: line breaks become spaces, surrounding white space and
// leading "#" marks go, so that an inserted heading cannot add structure beyond itself.
std::string headingLine(std::string_view heading);

// Inserts "\n\n## <heading>\n\n" at the start of the line where each item's trimmed anchor is
// found, searching in order from the end of the previous match; items whose anchor or heading is
// empty, or whose anchor is not found, are skipped.
HeadingInsertion applyHeadings(std::string_view body, const std::vector<ProposedHeading>& items);

}  // namespace EnhancePlanner
}  // namespace welmora
