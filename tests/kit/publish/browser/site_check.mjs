// Runs the site's scripts on a small served site and reports what they did: the search box's
// results, the graph drawn on graph.html and what a click on a node does, the same graph script
// with host data and a message handler, and a note page's reading aids and wikilink preview.
// Usage: node site_check.mjs <site root URL ending in "/">
import { popoverPlacement, runCheck } from "../../pages/browser/cdp.mjs";
import { drawnNodes, settle } from "./site_steps.mjs";

const root = process.argv[2];
const marker = `document.documentElement.hasAttribute("data-" + "pwned")`;

async function checkSearch(browser) {
  const page = await browser.openPage(root + "index.html", []);
  await page.evaluate(`document.querySelector(".welmora-search-input").focus()`);
  await page.type("img");
  await page.waitFor(`!document.querySelector(".welmora-search-results").hidden &&
    document.querySelectorAll(".welmora-search-results a").length > 0`, "search results");
  const found = await page.evaluate(`(function () {
      var list = document.querySelector(".welmora-search-results");
      return {
        titles: Array.prototype.map.call(list.querySelectorAll("a .t"), function (t) { return t.textContent; }),
        snippets: Array.prototype.map.call(list.querySelectorAll("a .s"), function (s) { return s.textContent; }),
        hrefs: Array.prototype.map.call(list.querySelectorAll("a"), function (a) { return a.getAttribute("href"); }),
        elementsInTitles: list.querySelectorAll(".t *").length,
        images: list.querySelectorAll("img").length,
      };
    })()`);
  // Let any image error handler have its chance before looking for the marker.
  await page.evaluate(`new Promise(function (r) { setTimeout(r, 0); })`);
  found.marked = await page.evaluate(marker);

  await page.evaluate(`(function (i) { i.value = ""; i.dispatchEvent(new Event("input")); })(document.querySelector(".welmora-search-input"))`);
  await page.type("zzzz nothing");
  found.empty = await page.waitFor(`(function () {
      var e = document.querySelector(".welmora-search-results .welmora-search-empty");
      return e ? e.textContent : null;
    })()`, "the empty state");

  // Keyboard: the first result of "second" is made active and opened.
  await page.evaluate(`(function (i) { i.value = ""; i.dispatchEvent(new Event("input")); })(document.querySelector(".welmora-search-input"))`);
  await page.type("second");
  await page.waitFor(`document.querySelectorAll(".welmora-search-results a").length === 1`, "one result");
  await page.press("ArrowDown", "ArrowDown", 40);
  found.activeAfterArrow = await page.evaluate(`document.querySelectorAll(".welmora-search-results a.active").length`);
  await page.press("Enter", "Enter", 13, 0, "\r");
  found.opened = await settle(page, `location.pathname.endsWith("/notes_second.html") && location.pathname`, "the result page");
  found.problems = page.problems;
  return found;
}

async function checkSiteGraph(browser) {
  const page = await browser.openPage(root + "graph.html", []);  // no graphNode handler
  const nodes = await drawnNodes(page);
  const target = nodes.find((n) => n.id === "notes_second.html");
  await page.click(target.x, target.y);
  const opened = await settle(page, `location.pathname.endsWith("/notes_second.html") && location.pathname`, "the node's page");
  return { nodes, opened, problems: page.problems };
}

async function checkHostGraph(browser) {
  const page = await browser.openPage(root + "app-graph.html", ["graphNode"]);
  const nodes = await drawnNodes(page);
  const tag = nodes.find((n) => n.id === "tag:project/alpha");
  await page.click(tag.x, tag.y);
  const posted = await page.waitFor(`window.__posted.length > 0 && window.__posted`, "a posted node");
  return { nodes, posted, stayed: await page.evaluate(`location.pathname`), problems: page.problems };
}

async function checkNotePage(browser) {
  const page = await browser.openPage(root + "notes_first.html", []);
  const result = await page.evaluate(`(function () {
      return {
        anchors: Array.prototype.map.call(document.querySelectorAll(".welmora-content .heading-anchor"), function (a) { return a.getAttribute("href"); }),
        toc: Array.prototype.map.call(document.querySelectorAll(".page-toc li"), function (li) { return li.className + " " + li.textContent; }),
      };
    })()`);
  await page.evaluate(`window.scrollTo(0, document.documentElement.scrollHeight)`);
  result.progress = await page.waitFor(`(function () {
      var w = document.querySelector(".reading-progress").style.width;
      return w === "100%" ? w : null;
    })()`, "the full progress bar");
  result.activeEntry = await page.waitFor(`(function () {
      var a = document.querySelector(".page-toc a.active");
      return a ? a.textContent : null;
    })()`, "an active contents entry");

  await page.evaluate(`window.scrollTo(0, 0)`);
  const link = await page.pointOn(`function () { return document.querySelector("a.wikilink:not(.unresolved)"); }`, "the wikilink");
  await page.hover(link.x, link.y);
  const popover = await page.waitFor(`(function () {
      var p = document.querySelector(".wikilink-popover");
      if (!p) return null;
      var body = p.querySelector("p");
      return { title: p.querySelector(".wl-title").textContent, text: body ? body.textContent : null, elements: p.querySelectorAll("*").length };
    })()`, "the wikilink popover");
  result.popover = popover;
  // It sits below its link, and goes when the pointer leaves the link.
  result.popoverPlacement = await page.evaluate(popoverPlacement(".wikilink-popover", "a.wikilink:not(.unresolved)"));
  await page.hover(1, 1);
  await page.waitFor(`document.querySelector(".wikilink-popover") === null`, "the wikilink popover gone when the pointer left");
  result.marked = await page.evaluate(marker);
  result.problems = page.problems;
  return result;
}

await runCheck(async (browser) => ({
  search: await checkSearch(browser),
  siteGraph: await checkSiteGraph(browser),
  hostGraph: await checkHostGraph(browser),
  notePage: await checkNotePage(browser),
}));
