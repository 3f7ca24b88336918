// Loads an editor page, edits it like a user and reports what the page posted to its "editor"
// message handler. Usage: node editor_check.mjs <page URL>
import { runCheck } from "./cdp.mjs";

const CTRL = 2;

await runCheck(async (browser) => {
  const page = await browser.openPage(process.argv[2], ["editor"]);
  const posted = async (type) => (await page.posted()).filter((m) => m.body.type === type);
  const lastChange = `(function () {
      var c = window.__posted.filter(function (m) { return m.body.type === "change"; });
      return c.length ? c[c.length - 1].body.content : "";
    })()`;
  const waitForPosted = (type, what) =>
    page.waitFor(`window.__posted.some(function (m) { return m.body.type === ${JSON.stringify(type)}; })`, what);
  const waitForChangeHolding = (text) =>
    page.waitFor(`${lastChange}.indexOf(${JSON.stringify(text)}) >= 0`, `a change holding ${text}`);
  // Picks a completion with the mouse, as a user does (keys wait for the list to settle).
  async function pickOption(label) {
    const box = await page.pointOn(`function () {
        return Array.prototype.find.call(document.querySelectorAll(".cm-tooltip-autocomplete li"),
          function (li) { return li.textContent.indexOf(${JSON.stringify(label)}) >= 0; });
      }`, `completion ${label}`);
    await page.click(box.x, box.y);
  }
  const toEnd = () => page.press("End", "End", 35, CTRL);

  await page.waitFor(`document.querySelector(".cm-content") !== null`, "the editor");
  await page.evaluate(`document.querySelector(".cm-content").focus()`);
  await waitForPosted("focus", "focus message");

  await toEnd();
  await page.type("\nSee ");
  await waitForChangeHolding("See ");

  // "[[" offers the note names.
  await page.type("[[");
  await page.type("Proj");
  await pickOption("Project Plan");
  await waitForChangeHolding("[[Project Plan]]");

  // "#" offers the tags.
  await toEnd();
  await page.type(" #pla");
  await pickOption("planning");
  await waitForChangeHolding("#planning");

  await page.press("s", "KeyS", 83, CTRL);
  await waitForPosted("save", "save message");

  // Ctrl-click on the wikilink follows it.
  const box = await page.pointOn(`function () {
      return Array.prototype.find.call(document.querySelectorAll(".cm-wikilink"),
        function (e) { return e.textContent === "[[Project Plan]]"; });
    }`, "the wikilink mark");
  await page.click(box.x, box.y, CTRL);
  await waitForPosted("wikilink", "wikilink message");

  // Text from the host replaces the editor's without being reported back as an edit; what the page
  // posts from then on carries the version the host gave with it.
  const changesBefore = (await posted("change")).length;
  await page.evaluate(`window.welmoraSetContent("Replaced from disk", 1)`);
  await page.waitFor(`document.querySelector(".cm-content").textContent === "Replaced from disk"`, "replaced text");
  const changesAfter = (await posted("change")).length;

  await page.evaluate(`document.activeElement.blur()`);
  await waitForPosted("blur", "blur message");

  return {
    posted: (await page.posted()).map((m) => m.body),
    changesBeforeSet: changesBefore,
    changesAfterSet: changesAfter,
    problems: page.problems,
  };
});
