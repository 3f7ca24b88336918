// Drives a slide deck as a presenter does and reports what it showed after each step: the keys,
// clicks in either half of the window and on a link, and opening the deck at a slide number in
// the address's fragment; also whether the history grew and what the inlined libraries did.
// Usage: node slide_deck_check.mjs <plain deck URL, without fragment> <deck URL with code, math and a diagram>
import { runCheck } from "../../pages/browser/cdp.mjs";

const [deck, richDeck] = process.argv.slice(2);

// What the deck shows: the 1-based numbers of the slides marked active, the counter, the fragment.
const state = `(function () {
    var active = [];
    document.querySelectorAll(".slide").forEach(function (s, i) { if (s.classList.contains("active")) active.push(i + 1); });
    return { active: active, counter: document.getElementById("slide-n").textContent, hash: location.hash };
  })()`;

const keys = {
  ArrowRight: ["ArrowRight", "ArrowRight", 39],
  ArrowLeft: ["ArrowLeft", "ArrowLeft", 37],
  PageDown: ["PageDown", "PageDown", 34],
  PageUp: ["PageUp", "PageUp", 33],
  Home: ["Home", "Home", 36],
  End: ["End", "End", 35],
  Space: [" ", "Space", 32, 0, " "],
};

async function checkKeysAndClicks(browser) {
  const page = await browser.openPage(deck, []);
  const result = { loaded: await page.evaluate(state), historyAtLoad: await page.evaluate(`history.length`) };

  // What the deck's style sheet does: one slide at a time filling the window, the counter fixed
  // in the bottom right corner above the slides, headings larger than the text.
  result.layout = await page.evaluate(`(function () {
      var slides = document.querySelectorAll(".slide");
      var shown = [];
      slides.forEach(function (s, i) { if (s.getBoundingClientRect().height > 0) shown.push(i + 1); });
      var active = document.querySelector(".slide.active");
      var slide = active.getBoundingClientRect();
      var nav = document.querySelector(".slide-nav");
      var navBox = nav.getBoundingClientRect();
      var size = function (el) { return parseFloat(getComputedStyle(el).fontSize); };
      return {
        shownSlides: shown,
        slideFillsWindow: slide.top <= 0 && slide.left <= 0 && slide.height >= window.innerHeight &&
                          Math.abs(slide.width - window.innerWidth) <= 1,
        navFixed: getComputedStyle(nav).position === "fixed",
        navRightGap: Math.round(window.innerWidth - navBox.right),
        navBottomGap: Math.round(window.innerHeight - navBox.bottom),
        headingLargerThanText: size(active.querySelector("h1")) > size(active.querySelector("p")),
      };
    })()`);

  result.keys = [];
  for (const name of ["ArrowRight", "PageDown", "Space", "Space", "ArrowLeft", "PageUp", "Home", "End", "ArrowRight", "Home", "ArrowLeft"]) {
    await page.press(...keys[name]);
    result.keys.push({ key: name, ...(await page.evaluate(state)) });
  }

  // Which keys the deck keeps from doing what they otherwise do (scrolling the page).
  result.defaultPrevented = await page.evaluate(`(function () {
      var out = {};
      [" ", "ArrowRight", "ArrowLeft", "PageDown", "PageUp", "Home", "End", "a"].forEach(function (key) {
        var e = new KeyboardEvent("keydown", { key: key, cancelable: true, bubbles: true });
        document.body.dispatchEvent(e);
        out[key] = e.defaultPrevented;
      });
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Home", bubbles: true }));
      return out;
    })()`);

  const width = await page.evaluate(`window.innerWidth`);
  const height = await page.evaluate(`window.innerHeight`);
  result.clicks = [];
  for (const [where, x] of [["right", width * 0.75], ["right", width * 0.9], ["left", width * 0.25], ["left", width * 0.1], ["left", width * 0.1]]) {
    await page.click(x, height * 0.9);
    result.clicks.push({ where, ...(await page.evaluate(state)) });
  }

  // A click on a link is the link's, not the deck's (the test keeps the link from leaving).
  await page.evaluate(`document.querySelector(".slide.active a").addEventListener("click", function (e) { e.preventDefault(); })`);
  const link = await page.pointOn(`function () { return document.querySelector(".slide.active a"); }`, "the link");
  await page.click(link.x, link.y);
  result.linkClick = await page.evaluate(state);

  result.historyAtEnd = await page.evaluate(`history.length`);
  result.problems = page.problems;
  result.consoleErrors = page.consoleErrors;
  return result;
}

// The inlined highlighter, math renderer and diagram library do their work, also on slides that
// were hidden when the page loaded.
async function checkLibraries(browser) {
  const page = await browser.openPage(richDeck, []);
  const result = { loaded: await page.evaluate(state) };
  await page.press(...keys.End);
  Object.assign(result, await page.waitFor(`(function () {
      var svg = document.querySelector(".slide.active .mermaid svg");
      if (!svg) return null;
      var label = svg.querySelector(".nodeLabel, text");
      return {
        highlighted: document.querySelectorAll("pre code.hljs").length,
        math: document.querySelectorAll(".katex, math").length,
        diagramLabel: label ? label.textContent : null,
        diagramLabelWidth: label ? label.getBoundingClientRect().width : 0,
      };
    })()`, "the diagram"));
  result.problems = page.problems;
  result.consoleErrors = page.consoleErrors;
  return result;
}

async function checkFragments(browser) {
  const opened = {};
  for (const fragment of ["#3", "#0", "#99", "#abc", "#-2", "#2x"]) {
    const page = await browser.openPage(deck + fragment, []);
    opened[fragment] = { ...(await page.evaluate(state)), history: await page.evaluate(`history.length`), problems: page.problems };
  }
  return opened;
}

await runCheck(async (browser) => ({
  navigation: await checkKeysAndClicks(browser),
  fragments: await checkFragments(browser),
  libraries: await checkLibraries(browser),
}));
