// The popover of a link preview (a footnote's text, a linked note's opening): one at a time, shown
// below its link while the pointer rests on the link or the keyboard focuses it, and gone when the
// pointer leaves, the focus moves on or Escape is pressed. The preview scripts bundle this module
// (build.mjs); it is no page script of its own.

var popover = null;

// Removes the popover shown, if any.
export function hidePopover() {
  if (popover) {
    popover.remove();
    popover = null;
  }
}

// Shows a popover of class `className`, which `fill(element)` fills, below `link` and inside the
// page's width, in place of the one shown.
export function showPopover(link, className, fill) {
  hidePopover();
  popover = document.createElement("div");
  popover.className = className;
  popover.setAttribute("role", "tooltip");
  fill(popover);
  document.body.appendChild(popover);

  var r = link.getBoundingClientRect();
  var width = popover.offsetWidth;
  var left = Math.min(window.scrollX + r.left, window.scrollX + document.documentElement.clientWidth - width - 8);
  popover.style.left = Math.max(window.scrollX + 8, left) + "px";
  popover.style.top = window.scrollY + r.bottom + 6 + "px";
}

// Once the page is read, calls `show(link)` when the pointer enters or the keyboard focuses a link
// that `selector` matches, and `hide()` when it leaves or loses the focus, or Escape is pressed.
export function previewLinks(selector, show, hide) {
  function run() {
    document.querySelectorAll(selector).forEach(function (link) {
      link.addEventListener("mouseenter", function () { show(link); });
      link.addEventListener("mouseleave", hide);
      link.addEventListener("focus", function () { show(link); });
      link.addEventListener("blur", hide);
    });
    document.addEventListener("keydown", function (e) { if (e.key === "Escape") hide(); });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run);
  else run();
}
