// Loads a reader page with diagrams whose labels carry HTML and reports what the labels became.
// Usage: node diagram_labels_check.mjs <page URL> <number of diagrams>
import { runCheck } from "./cdp.mjs";

await runCheck(async (browser) => {
  const page = await browser.openPage(process.argv[2], ["wikilink", "tag"]);
  const diagrams = Number(process.argv[3]);
  await page.waitFor(`document.querySelectorAll("pre.mermaid svg").length === ${diagrams}`, "the diagrams");
  const count = (selector) => page.evaluate(`document.querySelectorAll(${JSON.stringify(selector)}).length`);
  const labels = "pre.mermaid svg foreignObject";
  return {
    labels: await page.evaluate(`Array.prototype.map.call(document.querySelectorAll("pre.mermaid svg .node"), function (n) { return n.textContent.trim(); })`),
    formControls: await count(["form", "input", "button", "textarea", "select"].map((t) => `${labels} ${t}`).join(",")),
    styleElements: await count(`${labels} style`),
    links: await count(`${labels} a`),
    // What a label wrote inside the span mermaid makes for it (mermaid styles its own elements).
    styledLabelContent: await count(".nodeLabel [style]"),
    bold: await count(".nodeLabel b"),
    pageStillShown: await page.evaluate(`getComputedStyle(document.body).display !== "none"`),
    problems: page.problems,
  };
});
