// Click an image of the note to see it large over the page; click again or press Escape to close.
(function () {
  "use strict";

  var overlay = null;

  function close() {
    if (overlay) {
      overlay.remove();
      overlay = null;
    }
  }

  function open(img) {
    close();
    overlay = document.createElement("div");
    overlay.className = "image-lightbox";
    overlay.setAttribute("role", "dialog");
    overlay.setAttribute("aria-label", img.alt || "Image");
    var big = document.createElement("img");
    big.src = img.currentSrc || img.src;
    big.alt = img.alt || "";
    overlay.appendChild(big);
    overlay.addEventListener("click", close);
    document.body.appendChild(overlay);
  }

  function run() {
    document.querySelectorAll(".welmora-content img").forEach(function (img) {
      if (img.closest("a")) return;  // a linked image keeps its link
      img.classList.add("zoomable");
      img.addEventListener("click", function () { open(img); });
    });
    document.addEventListener("keydown", function (e) { if (e.key === "Escape") close(); });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run);
  else run();
})();
