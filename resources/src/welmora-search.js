// Site search: the header's search box (.welmora-search, its input .welmora-search-input and
// its list .welmora-search-results) loads the search index named by the box's data-url
// (search.json: an array of {title, url, text}) on first use and lists the notes whose title or
// text holds every word typed. Everything from the index is inserted as text, never as markup.
(function () {
  "use strict";

  var MAX_RESULTS = 12;
  var SNIPPET = 140;

  function words(query) {
    return query.toLowerCase().split(/\s+/).filter(function (w) { return w.length > 0; });
  }

  // The index as loaded, kept to well-formed entries; an unreadable index is an empty one.
  function clean(data) {
    if (!Array.isArray(data)) return [];
    var entries = [];
    data.forEach(function (e) {
      if (!e || typeof e.title !== "string" || typeof e.url !== "string") return;
      var text = typeof e.text === "string" ? e.text : "";
      entries.push({ title: e.title, url: e.url, text: text, lowTitle: e.title.toLowerCase(), lowText: text.toLowerCase() });
    });
    return entries;
  }

  // Only addresses that stay on the web (or on this very folder) become links.
  function safeHref(url) {
    try {
      var u = new URL(url, document.baseURI);
      if (u.protocol === "http:" || u.protocol === "https:" || u.protocol === location.protocol) return u.href;
    } catch (e) { /* not an address */ }
    return null;
  }

  function search(entries, query) {
    var ws = words(query);
    if (!ws.length) return [];
    var hits = [];
    entries.forEach(function (e, order) {
      var score = 0;
      for (var i = 0; i < ws.length; i++) {
        if (e.lowTitle.indexOf(ws[i]) >= 0) score += 2;
        else if (e.lowText.indexOf(ws[i]) >= 0) score += 1;
        else return;
      }
      hits.push({ entry: e, score: score, order: order });
    });
    hits.sort(function (a, b) { return b.score - a.score || a.order - b.order; });
    return hits.slice(0, MAX_RESULTS).map(function (h) { return h.entry; });
  }

  // A piece of the text around the first word found in it.
  function snippet(entry, query) {
    var text = entry.text;
    if (!text) return "";
    var at = -1;
    words(query).some(function (w) { at = entry.lowText.indexOf(w); return at >= 0; });
    var start = at > SNIPPET / 3 ? at - Math.floor(SNIPPET / 3) : 0;
    var piece = text.slice(start, start + SNIPPET);
    return (start > 0 ? "…" : "") + piece + (start + SNIPPET < text.length ? "…" : "");
  }

  function attach(box) {
    var input = box.querySelector(".welmora-search-input");
    var list = box.querySelector(".welmora-search-results");
    if (!input || !list) return;
    var source = box.getAttribute("data-url") || "search.json";
    var loading = null;
    var entries = [];
    var active = -1;

    function load() {
      if (!loading) {
        loading = fetch(new URL(source, document.baseURI).href)
          .then(function (r) { if (!r.ok) throw new Error(String(r.status)); return r.json(); })
          .then(function (data) { entries = clean(data); })
          .catch(function () { entries = []; });
      }
      return loading;
    }

    function links() { return list.querySelectorAll(".welmora-search-results a"); }

    function setActive(index) {
      var all = links();
      if (!all.length) { active = -1; return; }
      active = (index + all.length) % all.length;
      for (var i = 0; i < all.length; i++) all[i].classList.toggle("active", i === active);
      all[active].scrollIntoView({ block: "nearest" });
    }

    function close() {
      list.hidden = true;
      active = -1;
    }

    function render() {
      var query = input.value.trim();
      while (list.firstChild) list.removeChild(list.firstChild);
      active = -1;
      if (!query) { close(); return; }
      var found = search(entries, query);
      if (!found.length) {
        var empty = document.createElement("li");
        empty.className = "welmora-search-empty";
        empty.textContent = "No matching notes";
        list.appendChild(empty);
      }
      found.forEach(function (e) {
        var href = safeHref(e.url);
        if (!href) return;
        var li = document.createElement("li");
        var a = document.createElement("a");
        a.href = href;
        var t = document.createElement("span");
        t.className = "t";
        t.textContent = e.title;
        a.appendChild(t);
        var s = snippet(e, query);
        if (s) {
          var span = document.createElement("span");
          span.className = "s";
          span.textContent = s;
          a.appendChild(span);
        }
        li.appendChild(a);
        list.appendChild(li);
      });
      list.hidden = false;
    }

    input.addEventListener("focus", function () {
      load().then(function () { if (input.value.trim() && list.hidden) render(); });
    });
    input.addEventListener("input", function () {
      var typed = input.value;
      load().then(function () { if (input.value === typed) render(); });
    });
    input.addEventListener("keydown", function (e) {
      if (e.key === "ArrowDown") { e.preventDefault(); setActive(active + 1); }
      else if (e.key === "ArrowUp") { e.preventDefault(); setActive(active - 1); }
      else if (e.key === "Enter") {
        var all = links();
        var target = all[active >= 0 ? active : 0];
        if (target) { e.preventDefault(); location.href = target.href; }
      } else if (e.key === "Escape") {
        input.value = "";
        render();
        input.blur();
      }
    });
    document.addEventListener("click", function (e) {
      if (!box.contains(e.target)) close();
    });
  }

  function run() {
    document.querySelectorAll(".welmora-search").forEach(attach);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run);
  else run();
})();
