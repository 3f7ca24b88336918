// Appended to mermaid: diagrams from notes always render with securityLevel "strict" (labels are
// sanitized, click handlers and scripts are refused), whatever configuration a page passes.
(function () {
  "use strict";
  var m = window.mermaid;
  if (!m) return;
  var initialize = m.initialize;
  m.initialize = function (config) {
    return initialize.call(m, Object.assign({}, config, { securityLevel: "strict" }));
  };
  m.initialize({});
})();
