// Appended to mermaid: diagrams from notes always render with securityLevel "strict" (click
// handlers and scripts are refused), and their labels keep text formatting only: no form
// controls, no style elements or attributes, no links or embedded content. Whatever configuration
// a page passes; a diagram's own directives cannot change the label rules either, since mermaid
// takes no dompurifyConfig from a diagram.
(function () {
  "use strict";
  var m = window.mermaid;
  if (!m) return;
  function labelRules() {
    return {
      ALLOWED_TAGS: ["b", "strong", "i", "em", "u", "s", "del", "ins", "mark", "small", "sub", "sup",
                     "code", "kbd", "samp", "var", "abbr", "span", "p", "br"],
      ALLOWED_ATTR: ["class"],
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
    };
  }
  var initialize = m.initialize;
  m.initialize = function (config) {
    return initialize.call(m, Object.assign({}, config, { securityLevel: "strict", dompurifyConfig: labelRules() }));
  };
  m.initialize({});
})();
