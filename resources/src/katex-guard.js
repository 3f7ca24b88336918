// Appended to KaTeX: math from notes never runs with "trust" (no \href with javascript:, no
// \htmlClass, \htmlData, \includegraphics), whatever options a page passes.
(function () {
  "use strict";
  var k = window.katex;
  if (!k) return;
  var render = k.render;
  var renderToString = k.renderToString;
  k.render = function (expression, element, options) {
    return render.call(k, expression, element, Object.assign({}, options, { trust: false }));
  };
  k.renderToString = function (expression, options) {
    return renderToString.call(k, expression, Object.assign({}, options, { trust: false }));
  };
})();
