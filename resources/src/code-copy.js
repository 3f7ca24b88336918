// Copy and wrap buttons on every code block of the page.
(function () {
  "use strict";

  function copyText(text, done) {
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(done, function () { fallbackCopy(text, done); });
    } else {
      fallbackCopy(text, done);
    }
  }

  function fallbackCopy(text, done) {
    var area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
    document.body.removeChild(area);
    if (ok) done();
  }

  function button(cls, label, title) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = cls;
    b.textContent = label;
    b.title = title;
    return b;
  }

  function enhance(pre) {
    var code = pre.querySelector("code");
    if (!code || pre.querySelector(".code-tools")) return;
    var tools = document.createElement("div");
    tools.className = "code-tools";
    var wrap = button("wrap-btn", "Wrap", "Wrap long lines");
    var copy = button("copy-btn", "Copy", "Copy code");
    wrap.addEventListener("click", function () {
      var on = pre.classList.toggle("wrap");
      wrap.textContent = on ? "No wrap" : "Wrap";
    });
    copy.addEventListener("click", function () {
      copyText(code.textContent, function () {
        copy.textContent = "Copied";
        copy.classList.add("copied");
        setTimeout(function () {
          copy.textContent = "Copy";
          copy.classList.remove("copied");
        }, 1500);
      });
    });
    tools.appendChild(wrap);
    tools.appendChild(copy);
    pre.appendChild(tools);
  }

  function run() {
    document.querySelectorAll("pre:not(.mermaid)").forEach(enhance);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run);
  else run();
})();
