/*
 * Asks a language model for layout metadata about a note and, for a note without sections, for
 * headings to insert, without changing the note's prose. enhance picks the path. A body with two
 * or more sections goes through tool() and parse, which keep each section's summary, key points
 * and collapse flag. A long enough unstructured body goes through structureTool() and
 * parseStructure, which place headings at verbatim anchors using applyHeadings. cachingPlanner
 * wraps enhance in a per-vault PlanCache keyed by body and model, and turns every failure into an
 * empty result.
 */
#include "kit/ai/enhance_planner.hpp"

#include "kit/ai/plan_cache.hpp"
#include "kit/markdown/slug.hpp"
#include "kit/support/error.hpp"
#include "kit/support/text.hpp"
#include "kit/support/json_read.hpp"

#include <algorithm>

namespace welmora::EnhancePlanner {

using nlohmann::json;

// parse keeps whatever ids come back and does not check them against the sections that were sent.
const std::string_view systemPrompt =
    "You structure long-form notes for a static-site publisher. You are given a note's sections,\n"
    "each with an id. Produce navigation and layout metadata ONLY.\n"
    "\n"
    "Hard rules:\n"
    "- NEVER rewrite, paraphrase, translate, or alter the author's prose. The original text is\n"
    "  published verbatim; you only add structure around it.\n"
    "- Draw summaries and key points strictly from the section's own content. Do not introduce\n"
    "  facts, opinions, caveats, or information that is not present in that section.\n"
    "- Summaries and key points will be shown to readers clearly labeled as AI-generated.\n"
    "- Echo each section's id exactly as given.\n"
    "\n"
    "For each section you may provide:\n"
    "- summary: one neutral sentence on what the section covers (omit for very short sections).\n"
    "- keyPoints: 0\u20134 concise takeaways, each grounded in the section text (omit when the\n"
    "  summary suffices).\n"
    "- collapse: true to collapse the section by default (long, reference, or appendix-like\n"
    "  material); false to keep it expanded (short or essential material).\n"
    "\n"
    "Optionally provide documentSummary: one or two sentences overviewing the whole note.";

// applyHeadings matches these anchors by exact substring search after trimming, so an anchor that
// differs by even one character is dropped.
const std::string_view structurePrompt =
    "You impose structure on a single unstructured note WITHOUT changing a word of it. Read the\n"
    "document and propose `##` section headings to insert.\n"
    "\n"
    "Hard rules:\n"
    "- NEVER rewrite, paraphrase, or reorder the prose. Only insert headings; the text between\n"
    "  them is published verbatim.\n"
    "- For each section give an `anchor`: the EXACT verbatim opening text (~6\u201312 words) of the\n"
    "  sentence or paragraph where that section begins, copied character for character so that\n"
    "  it can be located.\n"
    "- Anchors must appear in the document, in order.\n"
    "- Do not anchor on the very first line when it reads as a natural introduction; leave it as\n"
    "  a lead-in.\n"
    "- Propose 3\u20138 sections for a typical long note.\n"
    "\n"
    "For each section also provide (same rules as summaries elsewhere \u2014 grounded, additive,\n"
    "labeled): `heading` (the short title to insert) and optionally `summary`, `keyPoints` and\n"
    "`collapse`. Optionally provide `documentSummary`.";

namespace {

json stringProperty(const char* description) { return {{"type", "string"}, {"description", description}}; }

json keyPointsProperty(const char* description) {
    return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

json booleanProperty(const char* description) { return {{"type", "boolean"}, {"description", description}}; }

// Both tools share one schema: an object with a required "sections" array and an optional
// documentSummary string. Each item of the array has the given properties and required keys.
json toolShape(const char* name, const char* description, const char* summaryDescription, json itemProperties,
               json itemRequired) {
    return {
        {"name", name},
        {"description", description},
        {"input_schema",
         {{"type", "object"},
          {"required", json::array({"sections"})},
          {"properties",
           {{"documentSummary", stringProperty(summaryDescription)},
            {"sections",
             {{"type", "array"},
              {"items", {{"type", "object"}, {"required", std::move(itemRequired)}, {"properties", std::move(itemProperties)}}}}}}}}},
    };
}

// The answer's document summary, when it is a text that is not empty.
std::optional<std::string> documentSummaryOf(const json& input) {
    const std::string* summary = json_read::string(input, "documentSummary");
    if (!summary || summary->empty()) return std::nullopt;
    return *summary;
}

// The answer's "sections" when it is an array of objects only; otherwise none at all.
std::vector<const json*> sectionObjectsOf(const json& input) {
    std::vector<const json*> out;
    if (const json* sections = json_read::objectArray(input, "sections")) {
        for (const json& element : *sections) out.push_back(&element);
    }
    return out;
}

const std::string* nonEmptyString(const json& object, const char* key) {
    const std::string* value = json_read::string(object, key);
    // An empty string is treated the same as a missing key.
    return value && !value->empty() ? value : nullptr;
}

// Summary, key points and collapse of one section object; the id is the caller's.
SectionPlan sectionPlanOf(const json& object, std::string id) {
    SectionPlan plan;
    plan.id = std::move(id);
    if (const std::string* summary = nonEmptyString(object, "summary")) plan.summary = *summary;
    if (const json* points = json_read::array(object, "keyPoints")) {
        for (const json& point : *points) {
            // Entries that are not strings are skipped one at a time, and the rest keep their
            // order.
            if (point.is_string()) plan.keyPoints.push_back(point.get<std::string>());
        }
    }
    // collapse keeps SectionPlan's default unless the key holds a boolean.
    if (auto collapse = json_read::boolean(object, "collapse")) plan.collapse = *collapse;
    return plan;
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

// The schema requires only id, so summary, keyPoints and collapse may each be absent.
json tool() {
    return toolShape(
        "apply_structure",
        "Return structure/navigation metadata for the note's sections. Do not rewrite the author's prose.",
        "Optional 1\u20132 sentence overview of the whole note (AI-generated; will be labeled).",
        {{"id", stringProperty("Echo the section id exactly as given.")},
         {"summary", stringProperty("One neutral sentence summarizing THIS section. Optional.")},
         {"keyPoints", keyPointsProperty("0\u20134 concise takeaways drawn only from this section.")},
         {"collapse", booleanProperty("true = collapse by default; false = keep expanded.")}},
        json::array({"id"}));
}

json structureTool() {
    return toolShape(
        "structure_document", "Propose `##` headings to insert into an unstructured note (prose unchanged).",
        "Optional 1\u20132 sentence overview.",
        {{"heading", stringProperty("Short section title to insert as `##`.")},
         {"anchor", stringProperty("Verbatim ~6\u201312 opening words of where the section starts (must exist in the "
                                   "document).")},
         {"summary", stringProperty("One neutral sentence. Optional.")},
         {"keyPoints", keyPointsProperty("0\u20134 grounded takeaways.")},
         {"collapse", booleanProperty("true = collapse by default.")}},
        json::array({"heading", "anchor"}));
}

std::string renderPrompt(const std::optional<std::string>& title, const std::vector<DocSection>& sections) {
    std::string out;
    // A missing or empty title leaves this line out. renderStructurePrompt instead writes
    // "(untitled)" when the title is missing.
    if (title && !title->empty()) out += "Note title: " + *title + "\n\n";
    out += "Sections (summarize and decide layout for each; echo the id exactly):\n\n";
    for (const DocSection& section : sections) {
        // Each section is introduced by its id and level so the model can echo the id back. For
        // example, id "intro" at level 2 with heading "Intro" becomes "### id=intro (h2) — Intro".
        out += "### id=" + section.id + " (h" + std::to_string(section.level) + ") \u2014 " + section.heading + "\n";
        out += section.text.empty() ? std::string("(no body)") : section.text;
        out += "\n\n";
    }
    return out;
}

std::string renderStructurePrompt(const std::optional<std::string>& title, std::string_view body) {
    std::string out = "Note title: " + (title ? *title : std::string("(untitled)")) + "\n\n";
    out += "Document to structure (the prose below is verbatim \u2014 quote anchors exactly):\n\n";
    out.append(body);
    return out;
}

EnhancePlan parse(const json& input) {
    EnhancePlan plan;
    plan.documentSummary = documentSummaryOf(input);
    for (const json* object : sectionObjectsOf(input)) {
        const std::string* id = json_read::string(*object, "id");
        // Sections without a string id are dropped. The rest keep the model's order, and
        // duplicates are not merged.
        if (!id) continue;
        plan.sections.push_back(sectionPlanOf(*object, *id));
    }
    return plan;
}

EnhanceResult parseStructure(const json& input, std::string_view body) {
    std::vector<ProposedHeading> items;
    std::vector<SectionPlan> plans;
    for (const json* object : sectionObjectsOf(input)) {
        const std::string* heading = nonEmptyString(*object, "heading");
        const std::string* anchor = nonEmptyString(*object, "anchor");
        // Both fields must be non-empty strings. A heading that headingLine reduces to nothing is
        // skipped as well, so plans and items stay aligned by index.
        if (heading == nullptr || anchor == nullptr) continue;
        // The plan's id is the one the renderer gives the inserted heading (first use).
        std::string line = headingLine(*heading);
        if (line.empty()) continue;
        // plans[i] and items[i] describe the same heading, which is what lets the indices in
        // insertion.applied select plans below.
        plans.push_back(sectionPlanOf(*object, Slug::make(line)));
        items.push_back(ProposedHeading{std::move(line), *anchor});
    }
    HeadingInsertion insertion = applyHeadings(body, items);

    EnhanceResult result;
    result.plan.documentSummary = documentSummaryOf(input);
    // Only plans whose headings were actually inserted are kept. An anchor that was not found
    // drops its summary and key points too.
    for (std::size_t index : insertion.applied) result.plan.sections.push_back(std::move(plans[index]));
    result.restructuredBody = std::move(insertion.body);
    return result;
}

// Each run of CR and LF characters becomes one space, the line is trimmed, and leading '#' marks
// are removed repeatedly along with the whitespace around them. For example, "## Intro\r\nPart"
// becomes "Intro Part", and "# # Deep" becomes "Deep".
std::string headingLine(std::string_view heading) {
    std::string line;
    line.reserve(heading.size());
    for (std::size_t i = 0; i < heading.size(); ++i) {
        if (!isLineBreak(heading[i])) {
            line += heading[i];
            continue;
        }
        while (i + 1 < heading.size() && isLineBreak(heading[i + 1])) ++i;
        line += ' ';
    }
    line = text::trimWhitespace(line);
    while (!line.empty() && line.front() == '#') {
        // When the line is all '#', find_first_not_of gives npos, and taking the min with size
        // gives an empty substring. The result is an empty line, which callers skip.
        line = text::trimWhitespace(std::string_view(line).substr(std::min(line.find_first_not_of('#'), line.size())));
    }
    return line;
}

// Anchors are searched in item order, starting from the end of the previous match, so each heading
// has to come after the last one placed. An anchor that only occurs earlier is skipped and does
// not move the cursor.
HeadingInsertion applyHeadings(std::string_view body, const std::vector<ProposedHeading>& items) {
    struct Record {
        std::size_t point;
        std::string heading;
        std::size_t index;
    };
    std::vector<Record> records;
    std::size_t cursor = 0;
    for (std::size_t index = 0; index < items.size(); ++index) {
        const std::string anchor = text::trimWhitespace(items[index].anchor);
        if (anchor.empty()) continue;
        std::string heading = headingLine(items[index].heading);
        if (heading.empty()) continue;
        const std::size_t match = body.find(anchor, cursor);
        if (match == std::string_view::npos) continue;
        // The heading goes at the start of the anchor's line, not at the anchor itself. For
        // example, in "ab\ncd ef" with anchor "ef", the match is at 6 and the last '\n' before it
        // is at 2, so the point is 3. A match at 0 skips rfind so that match - 1 is never
        // computed.
        const std::size_t lineFeed = match == 0 ? std::string_view::npos : body.rfind('\n', match - 1);
        const std::size_t point = lineFeed == std::string_view::npos ? 0 : lineFeed + 1;
        records.push_back(Record{point, std::move(heading), index});
        // Moving past the whole anchor stops later searches from matching inside it.
        cursor = match + anchor.size();
    }

    // Points refer to the body before insertion and never decrease, so they are insertions in
    // ascending order; headings sharing a line keep their item order.
    HeadingInsertion out;
    std::vector<text::Replacement> insertions;
    insertions.reserve(records.size());
    for (const Record& record : records) {
        // Each heading is wrapped in blank lines so that it starts a Markdown block. An insertion
        // at point 0 therefore puts blank lines before the body.
        insertions.push_back({record.point, record.point, "\n\n## " + record.heading + "\n\n"});
        out.applied.insert(record.index);
    }
    out.body = text::splice(body, insertions);
    return out;
}

std::optional<EnhanceResult> enhance(std::string_view body, const std::optional<std::string>& title, int sectionLevel,
                                     const LLMProvider& client) {
    const std::vector<DocSection> sections = SectionExtractor::sections(body, sectionLevel);
    // With two or more sections the note already has structure, so only metadata is requested and
    // no restructured body is returned.
    if (sections.size() >= 2) {
        const LLMToolCall call = client.callTool(std::string(systemPrompt), tool(), renderPrompt(title, sections));
        return EnhanceResult{parse(call.input), std::nullopt};
    }
    // With zero or one section, a trimmed body shorter than minimumUnstructuredLength grapheme
    // clusters gives no result and makes no model call.
    if (text::graphemeCount(text::trimWhitespace(body)) < minimumUnstructuredLength) return std::nullopt;
    const LLMToolCall call =
        client.callTool(std::string(structurePrompt), structureTool(), renderStructurePrompt(title, body));
    return parseStructure(call.input, body);
}

EnhancePlan plan(std::string_view body, const std::optional<std::string>& title, int sectionLevel,
                 const LLMProvider& client) {
    const std::vector<DocSection> sections = SectionExtractor::sections(body, sectionLevel);
    // Unlike enhance, this calls the model even for a single section and never proposes headings.
    // With no sections it returns the empty plan without a call.
    if (sections.empty()) return EnhancePlan::empty();
    return parse(client.callTool(std::string(systemPrompt), tool(), renderPrompt(title, sections)).input);
}

EnhancePlanHook cachingPlanner(const std::filesystem::path& vaultRoot, std::shared_ptr<const LLMProvider> provider,
                               std::string model, EnhanceErrorHandler onError) {
    // A missing provider fails when the hook is built, not on its first call.
    if (!provider) throw Error("no language model provider is configured");
    // The cache lives under the vault root, so each vault keeps its own plans.
    const PlanCache cache(vaultRoot / ".welmora-cache" / "enhance");
    return [cache, provider = std::move(provider), model = std::move(model), onError = std::move(onError)](
               const std::string& body, const std::optional<std::string>& title) -> std::optional<EnhanceResult> {
        // A cached result for the same body and model is returned without contacting the provider.
        // The title is not part of the key, so a change to the title alone reuses the cached
        // result.
        if (std::optional<EnhanceResult> cached = cache.load(body, model)) return cached;
        std::optional<EnhanceResult> result;
        try {
            result = enhance(body, title, 2, *provider);
        } catch (const std::exception& error) {
            if (onError) {
                try {
                    onError(error);
                } catch (...) {
                    // The hook never fails, not even through its own callback.
                }
            }
            // Failures return nullopt and are not cached, so the next call with the same body
            // tries the provider again.
            return std::nullopt;
        }
        // A nullopt result, such as a short unstructured note, is not cached either, so such a
        // note is checked again on each call, though without a model call.
        if (result) cache.save(*result, body, model);
        return result;
    };
}

}  // namespace welmora::EnhancePlanner
