#include "app/ui/inspector/agent_edit_text.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/support/text.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <clocale>
#include <memory>

namespace welmora {

std::vector<std::string> agentLabels(const std::vector<AgentEdit>& edits) {
    std::vector<std::string> labels;
    for (const AgentEdit& edit : edits) labels.push_back(edit.agentLabel);
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

std::vector<AgentEdit> agentEditsFor(const std::vector<AgentEdit>& edits, const std::optional<std::string>& filter) {
    if (!filter) return edits;
    std::vector<AgentEdit> kept;
    for (const AgentEdit& edit : edits) {
        if (edit.agentLabel == *filter) kept.push_back(edit);
    }
    return kept;
}

std::string_view agentEditVerb(const AgentEdit& edit) {
    if (!edit.before) return "Created";
    if (!edit.after) return "Deleted";
    return "Edited";
}

std::string previewPrefix(std::string_view text, std::size_t length) {
    // Only the start of the text matters, and a note may be large: look at a window that holds
    // `length` characters of any usual kind and widen it only when it does not. Every boundary
    // inside the window but its end is a boundary of the whole text.
    std::size_t window = std::max<std::size_t>(length * 16, 256);
    for (;;) {
        const bool whole = window >= text.size();
        std::size_t end = whole ? text.size() : window;
        while (!whole && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // a whole code point
        const std::string_view part = text.substr(0, end);
        const std::vector<std::size_t> bounds = text::graphemeBoundaries(part);
        // bounds[k] is the end of the k-th character; the window's own end counts only when it
        // is the text's end.
        const std::size_t known = whole ? bounds.size() - 1 : bounds.size() - 2;
        if (known >= length) return std::string(text.substr(0, bounds[length]));
        if (whole) return std::string(text);
        window *= 2;
    }
}

std::string previewText(std::string_view noteText) {
    // The note's body, so the preview starts with what the note says rather than with its
    // frontmatter; its line breaks and other runs of white space read as single spaces.
    const std::string body = Frontmatter::split(noteText).body;
    std::string flat;
    flat.reserve(std::min(body.size(), kAgentEditPreviewLength * 8));
    for (char c : body) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (space) {
            if (!flat.empty() && flat.back() != ' ') flat += ' ';
        } else {
            flat += c;
        }
        // Enough for the preview's characters, however many bytes each takes.
        if (flat.size() > kAgentEditPreviewLength * 64) break;
    }
    if (!flat.empty() && flat.back() == ' ') flat.pop_back();
    return previewPrefix(flat);
}

std::optional<std::string> agentEditPreview(const AgentEdit& edit) {
    const std::optional<std::string>& text = edit.after ? edit.after : edit.before;
    if (!text) return std::nullopt;
    std::string preview = previewText(*text);
    if (preview.empty()) return std::nullopt;  // a note of frontmatter alone has nothing to show
    return preview;
}

namespace {

// The locale of the user's time formats as ICU names it: the C library's time locale, whose
// "C" and "POSIX" are ICU's "en_US_POSIX".
icu::Locale timeLocale(const std::string& name) {
    std::string id = name;
    if (id.empty()) {
        const char* current = std::setlocale(LC_TIME, nullptr);
        id = current ? current : "";
    }
    const std::string language = id.substr(0, id.find_first_of(".@"));
    if (language.empty() || language == "C" || language == "POSIX") return icu::Locale("en_US_POSIX");
    return icu::Locale::createCanonical(id.c_str());
}

}  // namespace

std::string shortTimeOfDay(Date time, const std::string& locale, const std::string& zone) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, timeLocale(locale)));
    if (!format) return "";
    if (!zone.empty()) format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString formatted;
    format->format(static_cast<UDate>(millis), formatted);
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

std::string agentEditSummary(const AgentEdit& edit, const std::string& time) {
    return std::string(agentEditVerb(edit)) + " by " + edit.agentLabel + " \u00B7 " + time;
}

}  // namespace welmora
