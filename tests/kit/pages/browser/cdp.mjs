// A small DevTools-protocol client for the browser tests: starts Debian's Chromium headless with
// a fresh profile and talks to it over --remote-debugging-pipe. Nothing here downloads a browser
// or reaches beyond 127.0.0.1.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

// Safety nets so a broken page cannot hang the test run; not a measure of speed (a loaded
// machine may need a minute to load a page with the diagram library).
const GIVE_UP_MS = 150000;

export async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "welmora-chromium-"));
  const args = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-extensions", "--disable-default-apps", "--no-default-browser-check",
    "--disable-dev-shm-usage", "--mute-audio", `--user-data-dir=${profile}`,
    "--remote-debugging-pipe", "about:blank",
  ];
  const child = spawn(process.env.WELMORA_CHROMIUM || "/usr/bin/chromium", args, {
    stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on("exit", resolve));

  const input = child.stdio[3];
  const output = child.stdio[4];
  let nextId = 1;
  const pending = new Map();
  const listeners = [];
  let buffer = Buffer.alloc(0);
  output.on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    let end;
    while ((end = buffer.indexOf(0)) >= 0) {
      const msg = JSON.parse(buffer.subarray(0, end).toString("utf8"));
      buffer = buffer.subarray(end + 1);
      if (msg.id && pending.has(msg.id)) {
        const { resolve, reject, method } = pending.get(msg.id);
        pending.delete(msg.id);
        if (msg.error) reject(new Error(`${method}: ${msg.error.message}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of listeners) l(msg);
      }
    }
  });

  function send(method, params = {}, sessionId) {
    const id = nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject, method });
      input.write(JSON.stringify(message) + "\0");
    });
  }

  async function close() {
    try { await send("Browser.close"); } catch (e) { child.kill("SIGKILL"); }
    await exited;
    fs.rmSync(profile, { recursive: true, force: true });
  }

  // Opens a page whose window.webkit.messageHandlers.NAME stand-ins record what the page posts.
  async function openPage(url, handlers) {
    const { targetId } = await send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
    const page = (method, params) => send(method, params, sessionId);
    const problems = [];
    // What the page's console shows as errors: console.error calls and the browser's own error
    // entries (a resource answered 404, a refused script), each with the address it concerns.
    const consoleErrors = [];
    listeners.push((msg) => {
      if (msg.sessionId !== sessionId) return;
      if (msg.method === "Runtime.exceptionThrown") {
        problems.push(msg.params.exceptionDetails.exception?.description || msg.params.exceptionDetails.text);
      } else if (msg.method === "Network.loadingFailed" && !msg.params.canceled) {
        problems.push(`load failed: ${msg.params.errorText}`);
      } else if (msg.method === "Runtime.consoleAPICalled" && msg.params.type === "error") {
        consoleErrors.push({ text: msg.params.args.map((a) => a.value ?? a.description ?? "").join(" "), url: "" });
      } else if (msg.method === "Log.entryAdded" && msg.params.entry.level === "error") {
        consoleErrors.push({ text: msg.params.entry.text, url: msg.params.entry.url || "" });
      }
    });
    await page("Page.enable");
    await page("Runtime.enable");
    await page("Network.enable");
    await page("Log.enable");
    const names = JSON.stringify(handlers);
    await page("Page.addScriptToEvaluateOnNewDocument", {
      source: `window.__posted = [];
        window.webkit = { messageHandlers: {} };
        ${names}.forEach(function (name) {
          window.webkit.messageHandlers[name] = { postMessage: function (m) {
            window.__posted.push({ handler: name, body: JSON.parse(JSON.stringify(m)) });
          } };
        });`,
    });
    const loaded = new Promise((resolve) => listeners.push((msg) => {
      if (msg.sessionId === sessionId && msg.method === "Page.loadEventFired") resolve();
    }));
    await page("Page.navigate", { url });
    let timer;
    await Promise.race([loaded, new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`gave up waiting for ${url} to load`)), GIVE_UP_MS);
    })]);
    clearTimeout(timer);

    async function evaluate(expression) {
      const r = await page("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
      if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
      return r.result.value;
    }

    // Waits until `expression` is truthy; answers its value.
    async function waitFor(expression, what) {
      const start = Date.now();
      for (;;) {
        const v = await evaluate(expression);
        if (v) return v;
        if (Date.now() - start > GIVE_UP_MS) throw new Error(`gave up waiting for ${what || expression}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    }

    const key = (type, key, code, keyCode, modifiers = 0, text) =>
      page("Input.dispatchKeyEvent", {
        type, key, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode, modifiers,
        ...(text ? { text, unmodifiedText: text } : {}),
      });
    async function press(keyName, code, keyCode, modifiers = 0, text) {
      await key(text ? "keyDown" : "rawKeyDown", keyName, code, keyCode, modifiers, text);
      await key("keyUp", keyName, code, keyCode, modifiers);
    }
    const type = (text) => page("Input.insertText", { text });
    async function click(x, y, modifiers = 0) {
      const base = { x, y, button: "left", clickCount: 1, modifiers };
      await page("Input.dispatchMouseEvent", { type: "mouseMoved", x, y, modifiers });
      await page("Input.dispatchMouseEvent", { type: "mousePressed", ...base });
      await page("Input.dispatchMouseEvent", { type: "mouseReleased", ...base });
    }
    // The centre of the element that the function source `find` answers, once it is laid out
    // there and nothing covers it.
    const pointOn = (find, what) => waitFor(`(function () {
        var el = (${find})();
        if (!el) return null;
        var r = el.getBoundingClientRect();
        var x = r.left + r.width / 2, y = r.top + r.height / 2;
        var hit = document.elementFromPoint(x, y);
        return hit && el.contains(hit) ? { x: x, y: y } : null;
      })()`, what);
    const hover = (x, y) => page("Input.dispatchMouseEvent", { type: "mouseMoved", x, y });
    const posted = () => evaluate("window.__posted");

    return { evaluate, waitFor, pointOn, press, type, click, hover, posted, problems, consoleErrors };
  }

  return { send, close, openPage, stderr: () => stderr };
}

// Runs `body` with a fresh browser and prints its result as JSON on stdout; any failure is
// printed as {"error": ...} and exits 1.
export async function runCheck(body) {
  const browser = await launch();
  let result;
  let failed = false;
  const guard = setTimeout(() => {
    process.stdout.write(JSON.stringify({ error: "browser check did not finish", stderr: browser.stderr() }) + "\n");
    process.exit(1);
  }, 280000);
  try {
    result = await body(browser);
  } catch (e) {
    failed = true;
    const log = browser.stderr().split("\n").filter((l) => !/dbus|DBus/.test(l)).join("\n");
    result = { error: String((e && e.stack) || e), stderr: log.slice(-4000) };
  }
  clearTimeout(guard);
  await browser.close();
  process.stdout.write(JSON.stringify(result) + "\n");
  process.exit(failed ? 1 : 0);
}

// An expression giving where a link preview's popover (the first element `popover` matches) sits
// beside its link (`link`): its role, the gap between the link's bottom and its top in CSS
// pixels, whether it lies inside the page's width less an 8-pixel margin, and how many there are.
export function popoverPlacement(popover, link) {
  return `(function () {
    var p = document.querySelector(${JSON.stringify(popover)}), l = document.querySelector(${JSON.stringify(link)});
    if (!p || !l) return null;
    var pr = p.getBoundingClientRect(), lr = l.getBoundingClientRect();
    return {
      role: p.getAttribute("role"),
      gapBelowLink: Math.round(pr.top - lr.bottom),
      insidePage: pr.left >= 7.5 && pr.right <= document.documentElement.clientWidth - 7.5,
      count: document.querySelectorAll(${JSON.stringify(popover)}).length,
    };
  })()`;
}
