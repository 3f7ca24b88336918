// File captions, line numbers and highlighted lines for code blocks that carry data-file and
// data-hl (for example a fence written as ```js:app.js {2,4-6}). The code element itself is
// never rewritten, so syntax highlighting can run before or after this script.
(function () {
  "use strict";

  // "2", "1,3-5" -> set of line numbers; malformed parts are skipped, ranges are bounded.
  function parseLines(spec, lineCount) {
    var lines = {};
    String(spec).split(",").forEach(function (part) {
      var m = /^\s*(\d+)\s*(?:-\s*(\d+)\s*)?$/.exec(part);
      if (!m) return;
      var from = parseInt(m[1], 10);
      var to = m[2] ? parseInt(m[2], 10) : from;
      if (to < from) { var t = from; from = to; to = t; }
      from = Math.max(from, 1);
      to = Math.min(to, lineCount);
      for (var n = from; n <= to; n++) lines[n] = true;
    });
    return lines;
  }

  function countLines(text) {
    if (text.endsWith("\n")) text = text.slice(0, -1);
    return text.split("\n").length;
  }

  function lineHeight(el) {
    var style = getComputedStyle(el);
    var h = parseFloat(style.lineHeight);
    if (!isFinite(h)) h = parseFloat(style.fontSize) * 1.5;
    return h;
  }

  function caption(pre) {
    var name = pre.getAttribute("data-file");
    if (!name) return;
    var prev = pre.previousElementSibling;
    if (prev && prev.classList.contains("code-caption")) return;
    var cap = document.createElement("div");
    cap.className = "code-caption";
    cap.textContent = name;
    pre.parentNode.insertBefore(cap, pre);
  }

  function highlightLines(pre) {
    var spec = pre.getAttribute("data-hl");
    var code = pre.querySelector("code");
    if (!spec || !code || pre.querySelector(".ln-gutter")) return;
    var count = countLines(code.textContent);
    var marked = parseLines(spec, count);

    pre.classList.add("has-ln");
    var gutter = document.createElement("div");
    gutter.className = "ln-gutter";
    gutter.setAttribute("aria-hidden", "true");
    var numbers = [];
    for (var n = 1; n <= count; n++) numbers.push(String(n));
    gutter.textContent = numbers.join("\n");
    pre.insertBefore(gutter, pre.firstChild);

    var h = lineHeight(code);
    var top = code.offsetTop;
    gutter.style.top = top + "px";
    gutter.style.lineHeight = h + "px";
    gutter.style.fontSize = getComputedStyle(code).fontSize;
    Object.keys(marked).forEach(function (key) {
      var bar = document.createElement("div");
      bar.className = "hl-line";
      bar.setAttribute("aria-hidden", "true");
      bar.style.top = top + (parseInt(key, 10) - 1) * h + "px";
      bar.style.height = h + "px";
      pre.insertBefore(bar, pre.firstChild);
    });
  }

  function run() {
    document.querySelectorAll("pre[data-file], pre[data-hl]").forEach(function (pre) {
      caption(pre);
      highlightLines(pre);
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run);
  else run();
})();
