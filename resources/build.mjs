// Builds the flat resource folder Welmora_WelmoraKit.bundle from the npm packages and our own
// sources. Usage: node build.mjs <output folder>
import { build } from "esbuild";
import { createRequire } from "node:module";
import fs from "node:fs";
import zlib from "node:zlib";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const out = process.argv[2];
if (!out) {
  console.error("usage: node build.mjs <output folder>");
  process.exit(2);
}
fs.mkdirSync(out, { recursive: true });

const pkg = (name) => path.dirname(require.resolve(`${name}/package.json`));
const src = (name) => path.join(here, "src", name);
const read = (file) => fs.readFileSync(file, "utf8");
const write = (name, text) => {
  // Write beside and rename, so a half-written file is never served.
  const target = path.join(out, name);
  fs.writeFileSync(target + ".tmp", text);
  fs.renameSync(target + ".tmp", target);
};
const copy = (file, name) => write(name, fs.readFileSync(file));

async function bundle(entry, name) {
  const result = await build({
    entryPoints: [src(entry)],
    bundle: true,
    format: "iife",
    minify: true,
    target: ["es2020"],
    legalComments: "none",
    write: false,
    logLevel: "warning",
  });
  write(name, result.outputFiles[0].text);
}

// Editor and syntax highlighter, bundled from ES modules.
await bundle("cm6.js", "cm6.js");
await bundle("hljs.js", "hljs.js");
copy(path.join(pkg("highlight.js"), "styles", "github.css"), "hljs-light.css");
copy(path.join(pkg("highlight.js"), "styles", "github-dark.css"), "hljs-dark.css");

// KaTeX: the browser builds as they ship, with our guard after the library.
const katex = path.join(pkg("katex"), "dist");
write("katex.js", read(path.join(katex, "katex.min.js")) + "\n" + read(src("katex-guard.js")));
copy(path.join(katex, "contrib", "auto-render.min.js"), "autorender.js");
// The folder is flat: fonts move next to the style sheet under their own (unique) names.
const fonts = new Set();
const css = read(path.join(katex, "katex.min.css")).replace(/url\((['"]?)fonts\/([^'")]+)\1\)/g, (m, q, file) => {
  if (!/^KaTeX_[A-Za-z0-9_-]+\.(woff2|woff|ttf)$/.test(file)) throw new Error(`unexpected KaTeX font ${file}`);
  fonts.add(file);
  return `url(${q}${file}${q})`;
});
if (/url\((['"]?)fonts\//.test(css)) throw new Error("katex.css still refers to its fonts folder");
write("katex.css", css);
for (const file of fonts) copy(path.join(katex, "fonts", file), file);

// Mermaid: the browser build with our guard after it.
const mermaid = path.join(pkg("mermaid"), "dist", "mermaid.min.js");
write("mermaid.js", read(mermaid) + "\n" + read(src("mermaid-guard.js")));

// Our own style sheet and page scripts, as written.
for (const name of ["reader.css", "code-copy.js", "code-enhance.js", "image-lightbox.js", "reading-aids.js",
                    "welmora-search.js", "welmora-graph.js"]) {
  copy(src(name), name);
}
// The link previews share their popover (popover.js, an ES module), so each is bundled with it.
await bundle("footnote-preview.js", "footnote-preview.js");
await bundle("wikilink-preview.js", "wikilink-preview.js");

// The Welmora mark: a white "W" stroke on a green rounded square, on a 64-unit grid. The SVG icon
// and the two PNG icons are drawn from this one description.
const mark = {
  color: [0x2f, 0x7d, 0x32],
  radius: 14,
  stroke: 6,
  points: [[14, 20], [23, 46], [32, 26], [41, 46], [50, 20]],
};

write("favicon.svg",
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">` +
  `<rect width="64" height="64" rx="${mark.radius}" fill="#${mark.color.map((c) => c.toString(16).padStart(2, "0")).join("")}"/>` +
  `<path d="M${mark.points.map((p) => p.join(" ")).join(" L")}" fill="none" stroke="#fff" ` +
  `stroke-width="${mark.stroke}" stroke-linecap="round" stroke-linejoin="round"/></svg>\n`);

// Distance from (x, y) to the segment a-b.
function segmentDistance(x, y, [ax, ay], [bx, by]) {
  const dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(x - ax - t * dx, y - ay - t * dy);
}

// Whether (x, y) lies in the square of side 64 with corners rounded by r.
function inRoundedSquare(x, y, r) {
  if (x < 0 || y < 0 || x > 64 || y > 64) return false;
  const cx = Math.min(Math.max(x, r), 64 - r), cy = Math.min(Math.max(y, r), 64 - r);
  return Math.hypot(x - cx, y - cy) <= r;
}

// RGBA pixels of the mark at `size` pixels, 4x4 samples a pixel for smooth edges.
function rasterize(size, cornerRadius) {
  const pixels = Buffer.alloc(size * size * 4);
  const n = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let cover = 0, white = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const x = (px + (sx + 0.5) / n) * 64 / size, y = (py + (sy + 0.5) / n) * 64 / size;
          if (!inRoundedSquare(x, y, cornerRadius)) continue;
          cover++;
          let d = Infinity;
          for (let i = 1; i < mark.points.length; i++) d = Math.min(d, segmentDistance(x, y, mark.points[i - 1], mark.points[i]));
          if (d <= mark.stroke / 2) white++;
        }
      }
      const at = (py * size + px) * 4;
      if (!cover) continue;
      const w = white / cover;
      for (let c = 0; c < 3; c++) pixels[at + c] = Math.round(mark.color[c] * (1 - w) + 255 * w);
      pixels[at + 3] = Math.round(255 * cover / (n * n));
    }
  }
  return pixels;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A PNG file of 8-bit RGBA pixels, rows unfiltered.
function png(size, pixels) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;   // bits per sample
  header[9] = 6;   // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) pixels.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

write("favicon-32.png", png(32, rasterize(32, mark.radius)));
// Home-screen icons are rounded by the system: a full square, no transparent corners.
write("apple-touch-icon.png", png(180, rasterize(180, 0)));
