// Reading aids of a note page: the progress bar (.reading-progress) follows the scroll position,
// every h2 to h4 of the note with an id gets a link to itself (.heading-anchor), and a note with
// several sections gets an "on this page" list (.page-toc, h3 entries as li.toc-h3) whose entry
// for the section being read is marked active. The styles of the page show the list on wide
// screens only.
(function () {
  "use strict";

  var MIN_TOC_ENTRIES = 3;

  function headings(main) {
    return Array.prototype.filter.call(main.querySelectorAll("h2[id], h3[id], h4[id]"), function (h) {
      return !h.closest(".welmora-meta");
    });
  }

  function anchor(h) {
    if (h.querySelector(".heading-anchor")) return;
    var a = document.createElement("a");
    a.className = "heading-anchor";
    a.href = "#" + encodeURIComponent(h.id);
    a.setAttribute("aria-label", "Link to this section");
    a.textContent = "#";
    h.insertBefore(a, h.firstChild);
  }

  function toc(list) {
    var nav = document.createElement("nav");
    nav.className = "page-toc";
    nav.setAttribute("aria-label", "On this page");
    var ul = document.createElement("ul");
    var links = list.map(function (h) {
      var li = document.createElement("li");
      li.className = h.tagName === "H3" ? "toc-h3" : "toc-h2";
      var a = document.createElement("a");
      a.href = "#" + encodeURIComponent(h.id);
      a.textContent = h.textContent.trim();
      li.appendChild(a);
      ul.appendChild(li);
      return a;
    });
    nav.appendChild(ul);
    document.body.appendChild(nav);
    return links;
  }

  function run() {
    var main = document.querySelector("main.welmora-content") || document.querySelector(".welmora-content");
    var bar = document.querySelector(".reading-progress");
    var all = main ? headings(main) : [];
    var sections = all.filter(function (h) { return h.tagName !== "H4"; });
    // The list is read before the anchors are added, so their "#" is not part of an entry.
    var links = sections.length >= MIN_TOC_ENTRIES ? toc(sections) : [];
    all.forEach(anchor);

    var pending = false;
    function update() {
      pending = false;
      var root = document.documentElement;
      var range = root.scrollHeight - root.clientHeight;
      if (bar) bar.style.width = (range > 0 ? Math.min(100, Math.max(0, window.scrollY / range * 100)) : 0) + "%";
      if (!links.length) return;
      // The section being read: the last heading that has passed the upper fifth of the window.
      var current = 0;
      var line = window.innerHeight / 5;
      sections.forEach(function (h, i) { if (h.getBoundingClientRect().top <= line) current = i; });
      links.forEach(function (a, i) { a.classList.toggle("active", i === current); });
    }
    function later() {
      if (!pending) { pending = true; requestAnimationFrame(update); }
    }
    window.addEventListener("scroll", later, { passive: true });
    window.addEventListener("resize", later);
    update();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run);
  else run();
})();
