// Builds the flat resource folder Welmora_WelmoraKit.bundle from the npm packages and our own
// sources. Usage: node build.mjs <output folder>
import { build } from "esbuild";
import { createRequire } from "node:module";
import fs from "node:fs";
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
for (const name of ["reader.css", "code-copy.js", "code-enhance.js", "footnote-preview.js", "image-lightbox.js"]) {
  copy(src(name), name);
}
