// Link graph on the canvas #welmora-graph. The data ({"nodes": [{id, title, tags, kind?}],
// "edges": [{source, target}], "current"?: id}) is the page global WELMORA_GRAPH when the host set
// one (the app's graph view), else graph.json beside the page (the published site). A small force
// layout places the notes; the reader can pan, zoom and drag. The node named "current" (the note
// open in the app) is drawn larger, ringed, with its title always shown in bold. Picking a node
// posts its id to the host's "graphNode" message handler when there is one, and otherwise opens
// the node's page.
(function () {
  "use strict";

  var LINK_LENGTH = 60;
  var CHARGE = 1800;        // repulsion between two nodes at distance 1
  var REACH = 260;          // nodes further apart than this do not repel each other
  var GRAVITY = 0.03;
  var DECAY = 0.6;          // velocity kept from one step to the next
  var COOLING = 0.0228;     // the layout settles after about 230 steps
  var MIN_ALPHA = 0.005;

  // What the drawing holds, for the host and for tests: "loading", "drawn" (the layout still
  // moves), "settled", "empty" or "failed"; nodes() gives every node's centre and radius in the
  // viewport, and whether it is the current one.
  var state = { state: "loading", nodes: function () { return []; } };
  window.welmoraGraph = state;

  function loadData() {
    var given = window.WELMORA_GRAPH;
    if (given !== undefined && given !== null) {
      try {
        return Promise.resolve(typeof given === "string" ? JSON.parse(given) : given);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return fetch(new URL("graph.json", location.href).href).then(function (r) {
      if (!r.ok) throw new Error("graph.json: " + r.status);
      return r.json();
    });
  }

  // Keeps well-formed nodes (each id once) and the edges between two of them, never a loop.
  function prepare(data) {
    var nodes = [];
    var byId = new Map();
    var current = data && typeof data.current === "string" ? data.current : null;
    ((data && Array.isArray(data.nodes)) ? data.nodes : []).forEach(function (n) {
      if (!n || typeof n.id !== "string" || byId.has(n.id)) return;
      var node = {
        id: n.id,
        title: typeof n.title === "string" && n.title ? n.title : n.id,
        tag: n.kind === "tag",
        current: n.id === current,
        x: 0, y: 0, vx: 0, vy: 0, degree: 0, fixed: false,
        links: [],
      };
      byId.set(n.id, node);
      nodes.push(node);
    });
    var edges = [];
    var seen = new Set();
    ((data && Array.isArray(data.edges)) ? data.edges : []).forEach(function (e) {
      if (!e) return;
      var a = byId.get(e.source), b = byId.get(e.target);
      if (!a || !b || a === b) return;
      var key = a.id + "\u0001" + b.id;
      if (seen.has(key)) return;
      seen.add(key);
      edges.push({ a: a, b: b });
      a.degree++; b.degree++;
      a.links.push(b); b.links.push(a);
    });
    // A sunflower spiral: a deterministic start with no two nodes on one spot.
    nodes.forEach(function (n, i) {
      var r = 12 * Math.sqrt(i + 0.5), angle = i * 2.399963;
      n.x = r * Math.cos(angle);
      n.y = r * Math.sin(angle);
      n.radius = 4 + Math.min(8, Math.sqrt(n.degree) * 1.6) + (n.current ? 2 : 0);
    });
    return { nodes: nodes, edges: edges };
  }

  function step(graph, alpha) {
    var nodes = graph.nodes;
    // Repulsion between nodes in the same or a neighbouring cell of a REACH-sized grid.
    var grid = new Map();
    nodes.forEach(function (n) {
      var key = Math.floor(n.x / REACH) + "," + Math.floor(n.y / REACH);
      var cell = grid.get(key);
      if (cell) cell.push(n); else grid.set(key, [n]);
    });
    nodes.forEach(function (n) {
      var cx = Math.floor(n.x / REACH), cy = Math.floor(n.y / REACH);
      for (var dx = -1; dx <= 1; dx++) {
        for (var dy = -1; dy <= 1; dy++) {
          var cell = grid.get((cx + dx) + "," + (cy + dy));
          if (!cell) continue;
          for (var i = 0; i < cell.length; i++) {
            var m = cell[i];
            if (m === n) continue;
            var x = n.x - m.x, y = n.y - m.y;
            var d2 = x * x + y * y;
            if (d2 > REACH * REACH) continue;
            if (d2 < 1) { x = 1; y = 0; d2 = 1; }
            var f = CHARGE * alpha / d2;
            var d = Math.sqrt(d2);
            n.vx += x / d * f;
            n.vy += y / d * f;
          }
        }
      }
    });
    graph.edges.forEach(function (e) {
      var x = e.b.x - e.a.x, y = e.b.y - e.a.y;
      var d = Math.sqrt(x * x + y * y) || 1;
      var f = (d - LINK_LENGTH) / d * 0.25 * alpha;
      e.a.vx += x * f; e.a.vy += y * f;
      e.b.vx -= x * f; e.b.vy -= y * f;
    });
    nodes.forEach(function (n) {
      n.vx -= n.x * GRAVITY * alpha;
      n.vy -= n.y * GRAVITY * alpha;
      if (n.fixed) { n.vx = 0; n.vy = 0; return; }
      n.vx *= DECAY; n.vy *= DECAY;
      n.x += n.vx; n.y += n.vy;
    });
  }

  // Where a click on a node leads when the page has no host to tell: the node's page, when its id
  // is an address on the web or beside this page.
  function pageAddress(id) {
    try {
      var u = new URL(id, document.baseURI);
      if (u.protocol === "http:" || u.protocol === "https:" || u.protocol === location.protocol) return u.href;
    } catch (e) { /* not an address */ }
    return null;
  }

  function pick(node) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var host = handlers && handlers.graphNode;
    if (host && typeof host.postMessage === "function") {
      host.postMessage(node.id);
      return;
    }
    var href = pageAddress(node.id);
    if (href) location.href = href;
  }

  function colors() {
    var dark = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches;
    var style = getComputedStyle(document.documentElement);
    var accent = style.getPropertyValue("--accent").trim() || (dark ? "#6cc870" : "#2f7d32");
    return {
      node: accent,
      tag: dark ? "#b49cf5" : "#7a5fc9",
      edge: dark ? "rgba(255,255,255,0.18)" : "rgba(0,0,0,0.16)",
      edgeLit: accent,
      text: dark ? "#e8e8ed" : "#1d1d1f",
      ring: dark ? "#e8e8ed" : "#1d1d1f",
      halo: dark ? "rgba(28,28,30,0.85)" : "rgba(255,255,255,0.85)",
    };
  }

  function start(canvas) {
    var ctx = canvas.getContext("2d");
    var graph = { nodes: [], edges: [] };
    var view = { k: 1, x: 0, y: 0 };
    var userMoved = false;     // the reader panned or zoomed: stop fitting the graph to the canvas
    var alpha = 1;
    var hovered = null;
    var palette = colors();
    var message = "";
    var frame = 0;

    function size() {
      var r = canvas.getBoundingClientRect();
      var ratio = window.devicePixelRatio || 1;
      var w = Math.max(1, Math.round(r.width * ratio)), h = Math.max(1, Math.round(r.height * ratio));
      if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
      return { w: r.width, h: r.height, ratio: ratio };
    }

    function fit(box) {
      if (!graph.nodes.length) return;
      var minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
      graph.nodes.forEach(function (n) {
        minX = Math.min(minX, n.x - n.radius); maxX = Math.max(maxX, n.x + n.radius);
        minY = Math.min(minY, n.y - n.radius); maxY = Math.max(maxY, n.y + n.radius);
      });
      var pad = 40;
      var k = Math.min((box.w - 2 * pad) / Math.max(1, maxX - minX), (box.h - 2 * pad) / Math.max(1, maxY - minY));
      view.k = Math.max(0.05, Math.min(2, k));
      view.x = box.w / 2 - (minX + maxX) / 2 * view.k;
      view.y = box.h / 2 - (minY + maxY) / 2 * view.k;
    }

    function toScreen(n) { return { x: n.x * view.k + view.x, y: n.y * view.k + view.y }; }

    // A node's radius on screen: it grows and shrinks with the zoom, within bounds.
    function screenRadius(n) { return Math.max(3, n.radius * Math.min(1.5, Math.max(0.6, view.k))); }

    function nodeAt(px, py) {
      var best = null, bestD = Infinity;
      graph.nodes.forEach(function (n) {
        var p = toScreen(n);
        var d = Math.hypot(p.x - px, p.y - py);
        if (d <= Math.max(6, n.radius * view.k) + 3 && d < bestD) { best = n; bestD = d; }
      });
      return best;
    }

    function draw() {
      var box = size();
      if (!userMoved) fit(box);
      ctx.setTransform(box.ratio, 0, 0, box.ratio, 0, 0);
      ctx.clearRect(0, 0, box.w, box.h);
      if (message) {
        ctx.fillStyle = palette.text;
        ctx.font = "14px system-ui, sans-serif";
        ctx.textAlign = "center";
        ctx.fillText(message, box.w / 2, box.h / 2);
        return;
      }
      var lit = hovered ? new Set([hovered].concat(hovered.links)) : null;
      ctx.lineWidth = 1;
      graph.edges.forEach(function (e) {
        var on = hovered && (e.a === hovered || e.b === hovered);
        var a = toScreen(e.a), b = toScreen(e.b);
        ctx.strokeStyle = on ? palette.edgeLit : palette.edge;
        ctx.globalAlpha = lit && !on ? 0.35 : 1;
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
        ctx.stroke();
      });
      graph.nodes.forEach(function (n) {
        var p = toScreen(n);
        var r = screenRadius(n);
        ctx.globalAlpha = lit && !lit.has(n) ? 0.3 : 1;
        ctx.fillStyle = n.tag ? palette.tag : palette.node;
        ctx.beginPath();
        ctx.arc(p.x, p.y, r, 0, 2 * Math.PI);
        ctx.fill();
        if (n.current) {
          // The open note: a ring in the text's colour, clear of the fill.
          ctx.lineWidth = 2.5;
          ctx.strokeStyle = palette.ring;
          ctx.beginPath();
          ctx.arc(p.x, p.y, r + 3.5, 0, 2 * Math.PI);
          ctx.stroke();
        }
      });
      // Titles: all of them when the graph is small or zoomed in, else the hovered neighbourhood;
      // the open note's always, in bold.
      var showAll = graph.nodes.length <= 80 || view.k >= 1.2;
      ctx.textAlign = "center";
      ctx.lineWidth = 3;
      ctx.strokeStyle = palette.halo;
      ctx.fillStyle = palette.text;
      graph.nodes.forEach(function (n) {
        if (!n.current && (lit ? !lit.has(n) : !showAll)) return;
        var p = toScreen(n);
        var y = p.y + screenRadius(n) + (n.current ? 17 : 12);
        ctx.font = (n.current ? "bold " : "") + "11px system-ui, sans-serif";
        ctx.globalAlpha = 1;
        ctx.strokeText(n.title, p.x, y);
        ctx.fillText(n.title, p.x, y);
      });
      ctx.globalAlpha = 1;
    }

    function tick() {
      frame = 0;
      if (alpha >= MIN_ALPHA) {
        var steps = graph.nodes.length <= 500 ? 3 : 1;
        for (var i = 0; i < steps && alpha >= MIN_ALPHA; i++) {
          step(graph, alpha);
          alpha *= 1 - COOLING;
        }
      }
      draw();
      state.state = alpha >= MIN_ALPHA ? "drawn" : "settled";
      if (alpha >= MIN_ALPHA) schedule();
    }

    function schedule() {
      if (!frame) frame = requestAnimationFrame(tick);
    }

    function reheat(to) {
      alpha = Math.max(alpha, to);
      schedule();
    }

    state.nodes = function () {
      var r = canvas.getBoundingClientRect();
      return graph.nodes.map(function (n) {
        var p = toScreen(n);
        return { id: n.id, title: n.title, x: r.left + p.x, y: r.top + p.y, r: screenRadius(n), current: n.current };
      });
    };

    // Pointer: drag a node, pan the empty canvas, click (no movement) to pick a node.
    var press = null;
    canvas.addEventListener("pointerdown", function (e) {
      var r = canvas.getBoundingClientRect();
      var node = nodeAt(e.clientX - r.left, e.clientY - r.top);
      press = { node: node, x: e.clientX, y: e.clientY, vx: view.x, vy: view.y, moved: false };
      canvas.setPointerCapture(e.pointerId);
    });
    canvas.addEventListener("pointermove", function (e) {
      var r = canvas.getBoundingClientRect();
      if (!press) {
        var over = nodeAt(e.clientX - r.left, e.clientY - r.top);
        canvas.style.cursor = over ? "pointer" : "grab";
        if (over !== hovered) { hovered = over; schedule(); }
        return;
      }
      if (!press.moved && Math.hypot(e.clientX - press.x, e.clientY - press.y) < 4) return;
      press.moved = true;
      if (press.node) {
        press.node.fixed = true;
        press.node.x = (e.clientX - r.left - view.x) / view.k;
        press.node.y = (e.clientY - r.top - view.y) / view.k;
        reheat(0.3);
      } else {
        userMoved = true;
        view.x = press.vx + e.clientX - press.x;
        view.y = press.vy + e.clientY - press.y;
        schedule();
      }
    });
    function release(e) {
      if (!press) return;
      var p = press;
      press = null;
      if (p.node) p.node.fixed = false;
      if (e.type === "pointerup" && p.node && !p.moved) pick(p.node);
    }
    canvas.addEventListener("pointerup", release);
    canvas.addEventListener("pointercancel", release);
    canvas.addEventListener("pointerleave", function () {
      if (hovered && !press) { hovered = null; schedule(); }
    });
    canvas.addEventListener("wheel", function (e) {
      e.preventDefault();
      var r = canvas.getBoundingClientRect();
      var px = e.clientX - r.left, py = e.clientY - r.top;
      var k = Math.max(0.05, Math.min(8, view.k * Math.exp(-e.deltaY * 0.0015)));
      view.x = px - (px - view.x) * k / view.k;
      view.y = py - (py - view.y) * k / view.k;
      view.k = k;
      userMoved = true;
      schedule();
    }, { passive: false });
    window.addEventListener("resize", schedule);
    if (window.matchMedia) {
      window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", function () {
        palette = colors();
        schedule();
      });
    }

    loadData().then(function (data) {
      graph = prepare(data);
      if (!graph.nodes.length) {
        message = "No notes to show";
        state.state = "empty";
        draw();
        return;
      }
      tick();
    }, function () {
      message = "The graph could not be loaded";
      state.state = "failed";
      draw();
    });
  }

  function run() {
    var canvas = document.getElementById("welmora-graph");
    if (canvas && canvas.getContext) start(canvas);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run);
  else run();
})();
