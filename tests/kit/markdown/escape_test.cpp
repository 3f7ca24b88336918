/*
 * Checks the two HTML escapers over one table: both turn <, > and & into entities, and only the
 * attribute form also escapes double and single quotes, as &quot; and &#39;.
 */
#include "kit/markdown/html_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace HTML = welmora::HTML;

TEST(HTMLEscape, TextAndAttributeTable) {
    struct Case {
        std::string input, text, attribute;
    };
    const std::vector<Case> cases = {
        {"plain", "plain", "plain"},
        {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d", "a &lt; b &amp;&amp; c &gt; d"},
        {"say \"hi\" it's", "say \"hi\" it's", "say &quot;hi&quot; it&#39;s"},
        {"&amp; stays visible", "&amp;amp; stays visible", "&amp;amp; stays visible"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert('x')&lt;/script&gt;",
         "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"Gr\u00f6\u00dfe \U0001F600", "Gr\u00f6\u00dfe \U0001F600", "Gr\u00f6\u00dfe \U0001F600"},
        {"", "", ""},
    };
    // An entity already in the input, such as &amp;, is escaped again, while non-ASCII text and
    // the empty string come back unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(HTML::escape(c.input), c.text) << c.input;
        EXPECT_EQ(HTML::escapeAttribute(c.input), c.attribute) << c.input;
    }
}
