// Loads a reader page and reports what its scripts made of the note: highlighted code, rendered
// math, drawn diagrams, code-block tools, footnote previews and the image lightbox.
// Usage: node reader_check.mjs <page URL>
import { popoverPlacement, runCheck } from "./cdp.mjs";

await runCheck(async (browser) => {
  const page = await browser.openPage(process.argv[2], ["wikilink", "tag"]);
  const count = (selector) => page.evaluate(`document.querySelectorAll(${JSON.stringify(selector)}).length`);
  const center = async (selector) => {
    await page.evaluate(`document.querySelector(${JSON.stringify(selector)}).scrollIntoView({block: "center"})`);
    // Let the scroll and its events settle before pointing at the element.
    await page.evaluate(`new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); })`);
    return page.pointOn(`function () { return document.querySelector(${JSON.stringify(selector)}); }`, selector);
  };

  await page.waitFor(`document.querySelector("pre.mermaid svg") !== null`, "the diagram");
  await page.waitFor(`document.querySelector("math") !== null`, "rendered math");

  // Footnote preview on hover.
  const ref = await center(".footnote-ref a");
  await page.hover(ref.x, ref.y);
  const popover = await page.waitFor(`(function () {
      var p = document.querySelector(".footnote-popover");
      return p ? p.textContent : null;
    })()`, "footnote popover");
  // It sits below its reference, and Escape takes it away.
  const footnotePlacement = await page.evaluate(popoverPlacement(".footnote-popover", ".footnote-ref a"));
  await page.press("Escape", "Escape", 27);
  await page.waitFor(`document.querySelector(".footnote-popover") === null`, "the footnote popover gone on Escape");

  // Lightbox on an image click.
  const img = await center(".welmora-content img");
  await page.click(img.x, img.y);
  await page.waitFor(`document.querySelector(".image-lightbox img") !== null`, "lightbox");

  return {
    highlightedTokens: await count('pre code.hljs [class^="hljs-"]'),
    mathElements: await count("math"),
    mathErrors: await count(".katex-error"),
    diagramSvgs: await count("pre.mermaid svg"),
    diagramLabels: await page.evaluate(`Array.prototype.map.call(document.querySelectorAll("pre.mermaid svg .node"), function (n) { return n.textContent.trim(); })`),
    copyButtons: await count("pre .copy-btn"),
    captions: await page.evaluate(`Array.prototype.map.call(document.querySelectorAll(".code-caption"), function (c) { return c.textContent; })`),
    highlightedLines: await count("pre .hl-line"),
    footnotePopover: popover,
    footnotePlacement,
    lightboxes: await count(".image-lightbox img"),
    // Notes cannot switch the renderers into their trusting modes.
    katexLinkWithTrust: await page.evaluate(`katex.renderToString("\\\\href{https://example.com/}{x}", {trust: true, throwOnError: false}).indexOf("href=") >= 0`),
    mermaidSecurityLevel: await page.evaluate(`(mermaid.initialize({securityLevel: "loose"}), mermaid.mermaidAPI.getConfig().securityLevel)`),
    problems: page.problems,
  };
});
