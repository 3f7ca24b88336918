#pragma once
// The texts of the agent-edits tab, apart from the widgets that show them: which agents made the
// listed edits, what each edit did, when, and a short look at the text it left or removed.
#include "app/model/agent_edits.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

// The distinct agent labels of `edits`, in plain byte order (so "Zed" comes before "agent").
std::vector<std::string> agentLabels(const std::vector<AgentEdit>& edits);

// The edits carrying exactly the label `filter`, in their order; all of them without a filter.
std::vector<AgentEdit> agentEditsFor(const std::vector<AgentEdit>& edits, const std::optional<std::string>& filter);

// "Created" for an edit without a before text, else "Deleted" without an after text, else "Edited".
std::string_view agentEditVerb(const AgentEdit& edit);

// The longest preview an edit row shows, in user-perceived characters.
inline constexpr std::size_t kAgentEditPreviewLength = 120;

// The first `length` user-perceived characters of `text`: a cut never splits a character made of
// several code points (an accented letter, a flag, a family emoji).
std::string previewPrefix(std::string_view text, std::size_t length = kAgentEditPreviewLength);

// What a preview shows of a note's text: the first characters of its body (the frontmatter left
// out), with every run of white space, line breaks included, as one space.
std::string previewText(std::string_view noteText);

// The preview of an edit: previewText of its after text, or of its before text for a deletion;
// nothing when it has neither, or when the text holds nothing but frontmatter.
std::optional<std::string> agentEditPreview(const AgentEdit& edit);

// The time of day of `time` in the short time style (hours and minutes, no date) of `locale` in
// the time zone `zone`. An empty `locale` means the user's (the process's time locale); an empty
// `zone` the system's. Locale names may be ICU's ("de_DE") or the C library's ("de_DE.UTF-8").
std::string shortTimeOfDay(Date time, const std::string& locale = {}, const std::string& zone = {});

// The row's summary: "<verb> by <label> · <time>".
std::string agentEditSummary(const AgentEdit& edit, const std::string& time);

}  // namespace welmora
