#include "kit/markdown/html_escape.hpp"

namespace welmora::HTML {

namespace {

std::string escapeWith(std::string_view text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (attribute) out += "&quot;";
                else out.push_back(ch);
                break;
            case '\'':
                if (attribute) out += "&#39;";
                else out.push_back(ch);
                break;
            default: out.push_back(ch);
        }
    }
    return out;
}

}  // namespace

std::string escape(std::string_view text) { return escapeWith(text, false); }
std::string escapeAttribute(std::string_view value) { return escapeWith(value, true); }

}  // namespace welmora::HTML
