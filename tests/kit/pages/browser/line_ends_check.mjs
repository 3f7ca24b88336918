// Loads an editor page holding a note with mixed line ends, edits a few lines like a user, takes
// a new text from the host and edits it too, and reports the text the page posted after each
// step. Usage: node line_ends_check.mjs <page URL>
import { runCheck } from "./cdp.mjs";

const CTRL = 2;

await runCheck(async (browser) => {
  const page = await browser.openPage(process.argv[2], ["editor"]);
  const changes = `window.__posted.filter(function (m) { return m.body.type === "change"; })`;
  const count = () => page.evaluate(`${changes}.length`);
  // Runs `edit`, which makes `edits` changes, and answers the text the last of them posted.
  async function step(edits, edit) {
    const before = await count();
    await edit();
    await page.waitFor(`${changes}.length >= ${before + edits}`, `${edits} change(s)`);
    return page.evaluate(`(function () { var c = ${changes}; return c[c.length - 1].body.content; })()`);
  }
  const press = (key, code, keyCode, modifiers = 0, text) => page.press(key, code, keyCode, modifiers, text);
  const home = () => press("Home", "Home", 36, CTRL);
  const end = () => press("End", "End", 35, CTRL);
  const lineEnd = () => press("End", "End", 35);
  const down = () => press("ArrowDown", "ArrowDown", 40);
  const enter = () => press("Enter", "Enter", 13, 0, "\r");
  const backspace = () => press("Backspace", "Backspace", 8);

  await page.waitFor(`document.querySelector(".cm-content") !== null`, "the editor");
  await page.evaluate(`document.querySelector(".cm-content").focus()`);
  const texts = [];
  // A character at the end of the second line.
  texts.push(await step(1, async () => { await home(); await down(); await lineEnd(); await page.type("!"); }));
  // A new line at the end.
  texts.push(await step(2, async () => { await end(); await enter(); await page.type("x"); }));
  // The host's text, then a character at the end of its first line.
  await page.evaluate(`window.welmoraSetContent("a\\r\\nb\\nc\\r\\n", 7)`);
  await page.waitFor(`document.querySelector(".cm-content").textContent === "abc"`, "the host's text");
  texts.push(await step(1, async () => { await home(); await lineEnd(); await page.type("!"); }));
  // A new line after the second line.
  texts.push(await step(2, async () => { await down(); await lineEnd(); await enter(); await page.type("N"); }));
  // The last line end deleted.
  texts.push(await step(1, async () => { await end(); await backspace(); }));
  return { texts, problems: page.problems };
});
