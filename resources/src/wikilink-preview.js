// Previews a linked note: when the pointer rests on (or the keyboard focuses) a resolved wikilink
// (a.wikilink, not .unresolved), the linked page of the same site is fetched once and its title
// and opening lines, or those of the linked section, are shown in a popover
// (.wikilink-popover with .wl-title and a paragraph). The linked page's text is inserted as text
// only; none of its markup or scripts reach this page.
import { hidePopover, previewLinks, showPopover } from "./popover.js";

var EXCERPT = 280;
var pages = new Map();  // page address -> promise of its parsed document (or null)
var current = null;  // the link whose preview is wanted

function hide() {
  current = null;
  hidePopover();
}

function target(link) {
  try {
    var u = new URL(link.getAttribute("href") || "", document.baseURI);
    if (u.origin !== location.origin || u.origin === "null") return null;
    return u;
  } catch (e) {
    return null;
  }
}

function load(address) {
  if (!pages.has(address)) {
    pages.set(address, fetch(address)
      .then(function (r) { if (!r.ok) throw new Error(String(r.status)); return r.text(); })
      .then(function (html) { return new DOMParser().parseFromString(html, "text/html"); })
      .catch(function () { return null; }));
  }
  return pages.get(address);
}

function clip(text) {
  text = text.replace(/\s+/g, " ").trim();
  return text.length > EXCERPT ? text.slice(0, EXCERPT).replace(/\s+\S*$/, "") + "…" : text;
}

// The linked section's first paragraphs when the link names a heading, else the note's.
function excerpt(doc, fragment) {
  var main = doc.querySelector("main.welmora-content") || doc.body;
  if (!main) return { title: "", text: "" };
  var titleEl = main.querySelector(".welmora-title");
  var title = titleEl ? titleEl.textContent : doc.title;
  var text = "";
  var id = "";
  try { id = decodeURIComponent(fragment); } catch (e) { id = fragment; }
  var heading = id ? doc.getElementById(id) : null;
  if (heading && main.contains(heading)) {
    title = heading.textContent;
    for (var el = heading.nextElementSibling; el && !/^H[1-6]$/.test(el.tagName) && text.length < EXCERPT; el = el.nextElementSibling) {
      text += " " + el.textContent;
    }
  } else {
    var paragraphs = main.querySelectorAll("p");
    for (var i = 0; i < paragraphs.length && text.length < EXCERPT; i++) {
      if (paragraphs[i].closest(".welmora-meta")) continue;
      text += " " + paragraphs[i].textContent;
    }
  }
  return { title: clip(title), text: clip(text) };
}

function show(link) {
  var u = target(link);
  if (!u) return;
  current = link;
  var fragment = u.hash.slice(1);
  u.hash = "";
  load(u.href).then(function (doc) {
    if (current !== link || !doc) return;
    var found = excerpt(doc, fragment);
    if (!found.title && !found.text) return;
    showPopover(link, "wikilink-popover", function (popover) {
      var title = document.createElement("div");
      title.className = "wl-title";
      title.textContent = found.title;
      popover.appendChild(title);
      if (found.text) {
        var p = document.createElement("p");
        p.textContent = found.text;
        popover.appendChild(p);
      }
    });
  });
}

previewLinks("a.wikilink[href]:not(.unresolved)", show, hide);
