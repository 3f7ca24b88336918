// Syntax highlighting for the reader pages: highlight.js with all its languages, as window.hljs.
import hljs from "highlight.js";

window.hljs = hljs;
