// Runs a built site's scripts as a reader meets them and reports what they did: on a note page,
// what loading it put in the console and what typing in the search box lists, then where its
// first result leads; on graph.html, the nodes drawn and where a click on one of them leads; on
// the not-found page answered at a missing address below the root, which style sheets it
// loaded, what failed to load, and where its link back leads.
// Usage: node built_site_check.mjs <site root URL ending in "/"> <note page> <search words> <node id> <missing address>
import { runCheck } from "../../pages/browser/cdp.mjs";
import { drawnNodes, settle } from "./site_steps.mjs";

const [root, notePage, query, nodeId, missing] = process.argv.slice(2);

// The page the browser shows once it has left `from` and finished loading the next one,
// including the images in view (lazily loaded ones may finish after the load event).
const arrival = (from) => `(function () {
    if (location.pathname === ${JSON.stringify(from)} || document.readyState !== "complete") return null;
    var pending = Array.prototype.some.call(document.images, function (img) {
      return !img.complete && img.getBoundingClientRect().top < innerHeight;
    });
    return pending ? null : { path: location.pathname, title: document.title };
  })()`;

async function checkNotePage(browser) {
  const page = await browser.openPage(root + notePage, []);
  const path = await page.evaluate(`location.pathname`);
  // Deferred and inline scripts have run by the load event; a frame later their first work is done.
  await page.evaluate(`new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); })`);
  const result = {
    title: await page.evaluate(`document.title`),
    scripts: await page.evaluate(`document.scripts.length`),
    consoleErrors: page.consoleErrors.slice(),
    problems: page.problems.slice(),
  };

  await page.evaluate(`document.querySelector(".welmora-search-input").focus()`);
  await page.type(query);
  await page.waitFor(`!document.querySelector(".welmora-search-results").hidden &&
    document.querySelectorAll(".welmora-search-results a").length > 0`, "search results");
  result.results = await page.evaluate(`Array.prototype.map.call(
      document.querySelectorAll(".welmora-search-results a"), function (a) {
        return { title: a.querySelector(".t").textContent, href: a.getAttribute("href") };
      })`);

  const first = await page.pointOn(`function () { return document.querySelector(".welmora-search-results a"); }`, "the first result");
  const before = page.consoleErrors.length;
  await page.click(first.x, first.y);
  result.opened = await settle(page, arrival(path), "the result's page");
  await page.evaluate(`new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); })`);
  result.openedConsoleErrors = page.consoleErrors.slice(before);
  result.openedProblems = page.problems.slice(result.problems.length);
  return result;
}

async function checkGraph(browser) {
  const page = await browser.openPage(root + "graph.html", []);
  const nodes = await drawnNodes(page);
  const consoleErrors = page.consoleErrors.slice();
  const target = nodes.find((n) => n.id === nodeId);
  if (!target) throw new Error(`no node ${nodeId} drawn`);
  await page.click(target.x, target.y);
  const opened = await settle(page, arrival("/graph.html"), "the node's page");
  return { nodes, opened, consoleErrors, problems: page.problems };
}

async function checkNotFound(browser) {
  const address = root + missing;
  const page = await browser.openPage(address, []);
  const path = await page.evaluate(`location.pathname`);
  await page.evaluate(`new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); })`);
  const result = {
    title: await page.evaluate(`document.title`),
    stylesheets: await page.evaluate(`Array.prototype.filter.call(document.styleSheets, function (s) { return !!s.href; })
        .map(function (s) { return s.href; })`),
    // What failed to load besides the missing page itself.
    consoleErrors: page.consoleErrors.filter((e) => e.url !== address),
    problems: page.problems.slice(),
    back: await page.evaluate(`document.querySelector("main a").href`),
  };
  const link = await page.pointOn(`function () { return document.querySelector("main a"); }`, "the link back");
  await page.click(link.x, link.y);
  result.opened = await settle(page, arrival(path), "the site's home");
  return result;
}

await runCheck(async (browser) => ({
  notePage: await checkNotePage(browser),
  graph: await checkGraph(browser),
  notFound: await checkNotFound(browser),
}));
