// Web ingest on any page: the title read from <title>, the main content cut out of the page
// (first article, the scoring fallback over libxml2's tree, main and role/id elements, or the
// page without its navigation), and lazily loaded images given a real source. The input is the
// page; pages arrive as UTF-8 text.
//
// Properties: the results are UTF-8; the title's YAML entry reads back as the title on one
// line; cost that grows with the page's size, not faster.
#include "kit/ingest/main_content.hpp"
#include "kit/ingest/web_ingest.hpp"
#include "kit/markdown/yaml_loader.hpp"
#include "kit/support/text.hpp"
#include "support/cost_budget.hpp"
#include "support/fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace welmora;
using fuzz::require;

// White space runs made one space, as a one-line title shows them.
std::string oneLine(std::string_view s) {
    std::string out;
    bool space = false;
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = text::decodeUTF8(s, i);
        if (text::isWhitespace(c)) {
            if (!space) out += ' ';
            space = true;
        } else {
            text::appendUTF8(out, c);
            space = false;
        }
    }
    return out;
}

void checkTitle(std::string_view page, const std::string& context) {
    const std::optional<std::string> title = WebIngest::extractTitle(page);
    if (!title) return;
    require(!title->empty() && text::isValidUTF8(*title), "a page's title is UTF-8 text", context);
    const std::string entry = "title: " + WebIngest::yamlTitle(*title);
    std::optional<YAMLMap> keys;
    try {
        keys = YAMLLoader::loadStringKeyedMap(entry);
    } catch (const Error& error) {
        fuzz::fail("the title's YAML entry loads", context + "\nentry: " + fuzz::excerpt(entry) + "\n" + error.what());
    }
    require(keys && keys->size() == 1, "the title's entry is one key", context + "\nentry: " + fuzz::excerpt(entry));
    const YAMLValue* read = lookup(*keys, "title");
    require(read && read->string() && *read->string() == oneLine(*title), "the title reads back as written",
            context + "\nentry: " + fuzz::excerpt(entry));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::CostBudget budget;
    const std::string_view page(reinterpret_cast<const char*>(data), size);
    if (!text::isValidUTF8(page)) return 0;

    budget.run("extracting a page's main content", page, [&](std::string_view text) {
        const std::string context = fuzz::excerpt(text);
        checkTitle(text, context);
        const std::string content = WebIngest::extractReadable(text);
        require(text::isValidUTF8(content), "the main content is UTF-8", context);
        const std::string images = WebIngest::normalizeLazyImages(content);
        require(text::isValidUTF8(images), "lazy images give UTF-8", context);
    });
    return 0;
}
