// Shows a footnote's text in a small popover when the pointer rests on (or the keyboard focuses)
// its reference, so the reader need not jump to the end of the page.
import { hidePopover, previewLinks, showPopover } from "./popover.js";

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
  var content = item.cloneNode(true);
  content.removeAttribute("id");
  content.querySelectorAll(".footnote-backref").forEach(function (b) { b.remove(); });
  content.querySelectorAll("[id]").forEach(function (el) { el.removeAttribute("id"); });
  showPopover(link, "footnote-popover", function (popover) {
    while (content.firstChild) popover.appendChild(content.firstChild);
  });
}

previewLinks(".footnote-ref a", show, hidePopover);
