// Steps shared by the site checks: waiting across a navigation, and reading the drawn graph.
const GIVE_UP_MS = 150000;

// Like waitFor, but tolerates the page being replaced while it polls (a navigation).
export async function settle(page, expression, what) {
  const start = Date.now();
  for (;;) {
    try {
      const v = await page.evaluate(expression);
      if (v) return v;
    } catch (e) { /* the document is being replaced */ }
    if (Date.now() - start > GIVE_UP_MS) throw new Error(`gave up waiting for ${what || expression}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Centres of the drawn nodes once the layout has settled, and whether the canvas holds paint there.
export async function drawnNodes(page) {
  await page.waitFor(`window.welmoraGraph && window.welmoraGraph.state === "settled"`, "the layout to settle");
  return page.evaluate(`(function () {
      var canvas = document.getElementById("welmora-graph");
      var r = canvas.getBoundingClientRect();
      var ratio = canvas.width / r.width;
      var ctx = canvas.getContext("2d");
      return welmoraGraph.nodes().map(function (n) {
        var px = ctx.getImageData(Math.round((n.x - r.left) * ratio), Math.round((n.y - r.top) * ratio), 1, 1).data;
        var inside = n.x > r.left && n.x < r.right && n.y > r.top && n.y < r.bottom;
        return { id: n.id, x: n.x, y: n.y, painted: inside && px[3] > 0 };
      });
    })()`);
}
