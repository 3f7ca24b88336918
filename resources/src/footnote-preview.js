// Shows a footnote's text in a small popover when the pointer rests on (or the keyboard focuses)
// its reference, so the reader need not jump to the end of the page.
(function () {
  "use strict";

  var popover = null;

  function hide() {
    if (popover) {
      popover.remove();
      popover = null;
    }
  }

  function footnoteFor(link) {
    var href = link.getAttribute("href") || "";
    if (href.charAt(0) !== "#") return null;
    var id;
    try { id = decodeURIComponent(href.slice(1)); } catch (e) { id = href.slice(1); }
    return document.getElementById(id);
  }

  function show(link) {
    var item = footnoteFor(link);
    if (!item) return;
    hide();
    var content = item.cloneNode(true);
    content.removeAttribute("id");
    content.querySelectorAll(".footnote-backref").forEach(function (b) { b.remove(); });
    content.querySelectorAll("[id]").forEach(function (el) { el.removeAttribute("id"); });
    popover = document.createElement("div");
    popover.className = "footnote-popover";
    popover.setAttribute("role", "tooltip");
    while (content.firstChild) popover.appendChild(content.firstChild);
    document.body.appendChild(popover);

    var r = link.getBoundingClientRect();
    var width = popover.offsetWidth;
    var left = Math.min(window.scrollX + r.left, window.scrollX + document.documentElement.clientWidth - width - 8);
    popover.style.left = Math.max(window.scrollX + 8, left) + "px";
    popover.style.top = window.scrollY + r.bottom + 6 + "px";
  }

  function run() {
    document.querySelectorAll(".footnote-ref a").forEach(function (link) {
      link.addEventListener("mouseenter", function () { show(link); });
      link.addEventListener("mouseleave", hide);
      link.addEventListener("focus", function () { show(link); });
      link.addEventListener("blur", hide);
    });
    document.addEventListener("keydown", function (e) { if (e.key === "Escape") hide(); });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run);
  else run();
})();
