// The note editor: CodeMirror 6 with Markdown highlighting, "[[" completion from the note names
// and "#" completion from the tags. The editor page creates it through the global WelmoraEditor:
//   WelmoraEditor.create(element, content, {dark, notes, tags, readOnly, place,
//                        onChange, onSave, onFocus, onBlur, onWikilink, onPlace, onNotesWanted})
//   WelmoraEditor.setContent(content)
//   WelmoraEditor.setNotes(notes)     // the names asked for by onNotesWanted, without notes given
//   WelmoraEditor.focus()             // takes the keyboard, the caret where it is
//   WelmoraEditor.focusEnd()          // takes the keyboard, the caret after the last character
// A place is where the caret and the view stand: {anchor, head, top, offset}, the selection's
// ends, the first position on screen and how many pixels of its line lie above the screen. The editor opens at `place` (its first frame drawn there; at the
// top of the text without one) and tells each new place to onPlace.
// The text handed back keeps the line ends of the text given, line by line: every line the user
// did not edit comes back with its own end ("\r\n", "\r" or "\n"), byte for byte, also in a note
// that mixes them; a line end the user types takes the note's usual one (its first). A text
// given ending with a line end keeps one when the user types at its very end.
import {
  Annotation, EditorSelection, EditorState, MapMode, RangeSet, RangeSetBuilder, RangeValue, StateEffect,
  StateField, Text,
} from "@codemirror/state";
import {
  Decoration, EditorView, MatchDecorator, ViewPlugin, drawSelection, dropCursor,
  highlightActiveLine, highlightSpecialChars, keymap, rectangularSelection,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import {
  HighlightStyle, bracketMatching, indentOnInput, syntaxHighlighting,
} from "@codemirror/language";
import { tags } from "@lezer/highlight";
import {
  autocompletion, closeBrackets, closeBracketsKeymap, completionKeymap,
} from "@codemirror/autocomplete";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";

// Marks transactions that load text from the host, so they are not reported back as edits.
const fromHost = Annotation.define();

let view = null;

// The usual line end of a text: its first, "\r\n", "\r" or "\n" ("\n" when it has none).
function usualLineEndOf(text) {
  const at = text.search(/[\r\n]/);
  if (at < 0 || text[at] === "\n") return "\n";
  return text[at + 1] === "\n" ? "\r\n" : "\r";
}

// A line end other than the usual one, marked where it stands in the document (each line end is
// one position there, whatever its bytes). The mark goes along with the text before it as the
// text is edited (text typed at the end of its line goes before it), and goes with its line end
// when that is deleted.
class LineEnd extends RangeValue {
  constructor(text) {
    super();
    this.text = text;
  }
  eq(other) {
    return other.text === this.text;
  }
}
LineEnd.prototype.startSide = 1;
LineEnd.prototype.endSide = 1;
LineEnd.prototype.point = true;
LineEnd.prototype.mapMode = MapMode.TrackAfter;
const lineEndMarks = { "\r\n": new LineEnd("\r\n"), "\r": new LineEnd("\r"), "\n": new LineEnd("\n") };

// The line ends of a text: its usual one and the marks of the others.
function lineEndsOf(text) {
  const usual = usualLineEndOf(text);
  const builder = new RangeSetBuilder();
  const ends = /\r\n|\r|\n/g;
  let position = 0;
  let after = 0;
  for (let end = ends.exec(text); end !== null; end = ends.exec(text)) {
    position += end.index - after;
    if (end[0] !== usual) builder.add(position, position, lineEndMarks[end[0]]);
    position += 1;
    after = end.index + end[0].length;
  }
  return { usual, marks: builder.finish() };
}

// The editor splits its text at every line end and keeps here which each was.
const setLineEnds = StateEffect.define();
const lineEnds = StateField.define({
  create: () => ({ usual: "\n", marks: RangeSet.empty }),
  update(value, tr) {
    for (const effect of tr.effects) if (effect.is(setLineEnds)) return effect.value;
    return tr.docChanged ? { usual: value.usual, marks: value.marks.map(tr.changes) } : value;
  },
});

// The editor's text with each line's own end.
function textOf(state) {
  const { usual, marks } = state.field(lineEnds);
  if (marks.size === 0) return state.doc.sliceString(0, state.doc.length, usual);
  const parts = [];
  const mark = marks.iter();
  let position = 0;
  let first = true;
  for (const line of state.doc.iterLines()) {
    if (!first) {
      while (mark.value && mark.from < position) mark.next();
      parts.push(mark.value && mark.from === position ? mark.value.text : usual);
      position += 1;
    }
    first = false;
    parts.push(line);
    position += line.length;
  }
  return parts.join("");
}

function callback(fn) {
  return typeof fn === "function" ? fn : function () {};
}

function stringList(value) {
  return Array.isArray(value) ? value.filter((v) => typeof v === "string") : [];
}

// The wikilink target of the text inside "[[...]]": before any "|" (alias) and "#" (heading or
// block), trimmed.
function wikilinkTarget(inner) {
  let target = inner;
  const bar = target.indexOf("|");
  if (bar >= 0) target = target.slice(0, bar);
  const hash = target.indexOf("#");
  if (hash >= 0) target = target.slice(0, hash);
  return target.trim();
}

// The wikilink around document position `pos`, as {from, to, target}, or null.
function wikilinkAt(state, pos) {
  const line = state.doc.lineAt(pos);
  const re = /\[\[([^\[\]\n]+?)\]\]/g;
  let m;
  while ((m = re.exec(line.text)) !== null) {
    const from = line.from + m.index;
    const to = from + m[0].length;
    if (pos >= from && pos <= to) return { from, to, target: wikilinkTarget(m[1]) };
  }
  return null;
}

const wikilinkMarks = ViewPlugin.fromClass(
  class {
    constructor(v) {
      this.decorator = new MatchDecorator({
        regexp: /\[\[[^\[\]\n]+?\]\]/g,
        decoration: Decoration.mark({ class: "cm-wikilink" }),
      });
      this.decorations = this.decorator.createDeco(v);
    }
    update(u) {
      this.decorations = this.decorator.updateDeco(u, this.decorations);
    }
  },
  { decorations: (p) => p.decorations },
);

// The YAML frontmatter at the top of a note, as the renderer reads it: a first line "---", up to
// the first later line "---" or "..." (spaces around them allowed, a byte-order mark first).
// Answers the end of the closing line, or -1 when the note has none.
function frontmatterEnd(doc) {
  const first = doc.line(1).text.replace(/^\uFEFF/, "");
  if (first.trim() !== "---" || doc.lines < 2) return -1;
  for (let n = 2; n <= doc.lines; n++) {
    const line = doc.line(n);
    const trimmed = line.text.trim();
    if (trimmed === "---" || trimmed === "...") return line.to;
  }
  return -1;
}

// Frontmatter is data, not prose: its lines are drawn muted and in monospace, and the Markdown
// reading of them (the closing "---" would make a heading of the line above) is not shown.
const frontmatterLine = Decoration.line({ class: "cm-frontmatter" });
function frontmatterDecorations(doc) {
  const builder = new RangeSetBuilder();
  const end = frontmatterEnd(doc);
  if (end >= 0) {
    for (let pos = 0; pos <= end; ) {
      const line = doc.lineAt(pos);
      builder.add(line.from, line.from, frontmatterLine);
      pos = line.to + 1;
    }
  }
  return builder.finish();
}
const frontmatterMarks = StateField.define({
  create: (state) => frontmatterDecorations(state.doc),
  update: (deco, tr) => (tr.docChanged ? frontmatterDecorations(tr.state.doc) : deco),
  provide: (field) => EditorView.decorations.from(field),
});

// How Markdown is drawn: headings bold and never underlined (an underline reads as a link), the
// marks (#, *, `, >) muted, links in the accent colour, code in monospace. The colours are the
// page's own variables, set for light and dark below.
const markdownStyle = HighlightStyle.define([
  { tag: tags.heading1, fontWeight: "700", fontSize: "1.3em" },
  { tag: tags.heading2, fontWeight: "700", fontSize: "1.15em" },
  { tag: [tags.heading3, tags.heading4, tags.heading5, tags.heading6], fontWeight: "700" },
  { tag: tags.strong, fontWeight: "700" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.strikethrough, textDecoration: "line-through" },
  { tag: [tags.link, tags.url], color: "var(--welmora-accent)" },
  { tag: [tags.processingInstruction, tags.meta, tags.contentSeparator, tags.labelName], color: "var(--welmora-dim)" },
  { tag: tags.quote, color: "var(--welmora-dim)", fontStyle: "italic" },
  { tag: tags.monospace, fontFamily: "monospace" },
  { tag: [tags.comment, tags.special(tags.string)], color: "var(--welmora-dim)" },
]);

// The window's palette (libadwaita's view colours), light and dark.
const palette = {
  light: { bg: "#ffffff", fg: "rgba(0, 0, 0, 0.8)", dim: "rgba(0, 0, 0, 0.55)", accent: "#1c71d8",
           selection: "rgba(53, 132, 228, 0.25)", line: "rgba(0, 0, 0, 0.03)", match: "rgba(53, 132, 228, 0.15)" },
  dark: { bg: "#1e1e1e", fg: "#ffffff", dim: "rgba(255, 255, 255, 0.55)", accent: "#78aeed",
          selection: "rgba(53, 132, 228, 0.4)", line: "rgba(255, 255, 255, 0.04)", match: "rgba(53, 132, 228, 0.25)" },
};
function windowTheme(dark) {
  const c = dark ? palette.dark : palette.light;
  return EditorView.theme({
    "&": { color: c.fg, backgroundColor: c.bg, "--welmora-dim": c.dim, "--welmora-accent": c.accent },
    ".cm-content": { caretColor: c.fg },
    ".cm-cursor, .cm-dropCursor": { borderLeftColor: c.fg },
    "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, ::selection":
      { backgroundColor: c.selection },
    ".cm-activeLine": { backgroundColor: c.line },
    ".cm-selectionMatch": { backgroundColor: c.match },
    ".cm-gutters": { backgroundColor: c.bg, color: c.dim, border: "none" },
    ".cm-frontmatter": { color: c.dim, fontFamily: "monospace" },
    ".cm-frontmatter *": { color: "inherit", fontWeight: "inherit", fontSize: "inherit", fontStyle: "inherit",
                           textDecoration: "none" },
  }, { dark });
}

// `names()` answers the note names, or a promise of them.
function noteCompletions(names) {
  return (context) => {
    const m = context.matchBefore(/\[\[[^\[\]|#\n]*$/);
    if (!m) return null;
    const from = m.from + 2;
    const given = names();
    if (Array.isArray(given)) return completionsOf(given, from);
    return given.then((notes) => completionsOf(notes, from));
  };
}

function completionsOf(notes, from) {
  return {
    from,
    validFor: /^[^\[\]|#\n]*$/,
    options: notes.map((name) => ({
      label: name,
      type: "text",
      apply: (v, completion, applyFrom, applyTo) => {
        const closed = v.state.sliceDoc(applyTo, applyTo + 2) === "]]";
        const insert = closed ? name : name + "]]";
        v.dispatch({
          changes: { from: applyFrom, to: applyTo, insert },
          selection: { anchor: applyFrom + name.length + 2 },
          userEvent: "input.complete",
        });
      },
    })),
  };
}

function tagCompletions(tags) {
  return (context) => {
    const m = context.matchBefore(/(?:^|\s)#[\p{L}\p{N}_\-\/]*$/u);
    if (!m) return null;
    const hash = m.text.lastIndexOf("#");
    const from = m.from + hash + 1;
    const typed = m.text.slice(hash + 1);
    // A "#" alone may start a heading: offer tags only once a letter follows, or when asked.
    if (!context.explicit && !/^\p{L}/u.test(typed)) return null;
    return {
      from,
      validFor: /^[\p{L}\p{N}_\-\/]*$/u,
      options: tags.map((tag) => ({ label: tag, type: "keyword" })),
    };
  };
}

// Whether the text the host gave last ends with a line end (keepFinalLineEnd).
let hostTextEndsWithLineEnd = false;
// Resolves the editor's request for the note names (create's onNotesWanted), until setNotes.
let pendingNotes = null;

function create(element, content, options) {
  const opts = options || {};
  const onChange = callback(opts.onChange);
  const onSave = callback(opts.onSave);
  const onFocus = callback(opts.onFocus);
  const onBlur = callback(opts.onBlur);
  const onWikilink = callback(opts.onWikilink);
  const onPlace = callback(opts.onPlace);
  // The note names: those given, else asked of the host (onNotesWanted) at the first "[[" and
  // handed in by setNotes; a large vault's names would make every page slow to load.
  const given = stringList(opts.notes);
  const notesWanted = given.length === 0 && typeof opts.onNotesWanted === "function" ? opts.onNotesWanted : null;
  pendingNotes = null;
  let asked = null;
  let known = notesWanted ? null : given;
  const names = () => {
    if (known) return known;
    if (!asked) {
      asked = new Promise((resolve) => { pendingNotes = resolve; }).then((list) => (known = list));
      notesWanted();
    }
    return asked;
  };
  const tags = stringList(opts.tags);
  const readOnly = opts.readOnly === true;
  const text = typeof content === "string" ? content : "";

  const saveKeys = keymap.of([
    {
      key: "Mod-s",
      preventDefault: true,
      run: (v) => {
        onSave(textOf(v.state));
        return true;
      },
    },
  ]);

  const events = EditorView.domEventHandlers({
    mousedown: (event, v) => {
      if (!(event.ctrlKey || event.metaKey) || event.button !== 0) return false;
      const pos = v.posAtCoords({ x: event.clientX, y: event.clientY });
      if (pos === null) return false;
      const link = wikilinkAt(v.state, pos);
      if (!link || !link.target) return false;
      event.preventDefault();
      onWikilink(link.target);
      return true;
    },
  });

  // A note the host gave ending with a line end keeps one at its end, as text files do: text
  // typed after it (a new note's caret stands after its last line end) gets a line end of its
  // own after it, the caret staying before that, in the same step (one undo takes both). Only
  // typing at the very end does: a line end the user deletes stays deleted, and a note given
  // without one gets none.
  const endsWithLineEnd = (doc) => doc.length > 0 && doc.sliceString(doc.length - 1) === "\n";
  const typedAtEnd = (tr) => {
    const end = tr.startState.doc.length;
    let atEnd = true;
    tr.changes.iterChanges((fromA, toA) => {
      if (fromA !== end || toA !== end) atEnd = false;
    });
    return atEnd;
  };
  const keepFinalLineEnd = EditorState.transactionFilter.of((tr) => {
    if (!tr.docChanged || tr.annotation(fromHost) || !hostTextEndsWithLineEnd) return tr;
    if (!endsWithLineEnd(tr.startState.doc) || endsWithLineEnd(tr.newDoc) || !typedAtEnd(tr)) return tr;
    return [tr, { changes: { from: tr.newDoc.length, insert: "\n" }, selection: tr.newSelection, sequential: true }];
  });

  // Where the caret and the view stand, told when the selection moves and once a scroll has
  // rested for a moment.
  let made = null;  // the view made below
  let placeTimer = null;
  const tellPlace = () => {
    if (placeTimer !== null) clearTimeout(placeTimer);
    placeTimer = null;
    if (made && made === view) onPlace(placeOf(made));
  };
  const listener = EditorView.updateListener.of((u) => {
    // The place first: a host that has seen a change has seen where the caret went with it.
    if (u.selectionSet) tellPlace();
    if (u.docChanged && !u.transactions.some((t) => t.annotation(fromHost))) {
      onChange(textOf(u.state));
    }
    if (u.focusChanged) {
      if (u.view.hasFocus) onFocus();
      else onBlur();
    }
  });

  const extensions = [
    saveKeys,
    highlightSpecialChars(),
    history(),
    drawSelection(),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    syntaxHighlighting(markdownStyle),
    bracketMatching(),
    closeBrackets(),
    autocompletion({ override: [noteCompletions(names), tagCompletions(tags)] }),
    rectangularSelection(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    keymap.of([
      ...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap,
      ...completionKeymap, indentWithTab,
    ]),
    markdown({ base: markdownLanguage }),
    EditorView.lineWrapping,
    wikilinkMarks,
    frontmatterMarks,
    EditorView.baseTheme({ ".cm-wikilink": { textDecoration: "underline", textDecorationStyle: "dotted" } }),
    events,
    keepFinalLineEnd,
    listener,
    lineEnds.init(() => lineEndsOf(text)),
  ];
  if (readOnly) extensions.push(EditorState.readOnly.of(true), EditorView.editable.of(false));
  extensions.push(windowTheme(!!opts.dark));

  if (view) view.destroy();
  hostTextEndsWithLineEnd = /[\r\n]$/.test(text);
  // The place given, within the text; the view scrolled to it before its first frame.
  const doc = Text.of(text.split(/\r\n?|\n/));
  const place = opts.place && typeof opts.place === "object" ? opts.place : {};
  const at = (n) => (Number.isInteger(n) ? Math.max(0, Math.min(n, doc.length)) : 0);
  const config = {
    parent: element,
    state: EditorState.create({ doc, extensions, selection: EditorSelection.single(at(place.anchor), at(place.head)) }),
  };
  made = null;
  if (Number.isInteger(place.top) && place.top > 0) {
    const offset = Number.isInteger(place.offset) ? place.offset : 0;
    config.scrollTo = EditorView.scrollIntoView(at(place.top), { y: "start", yMargin: -offset });
  }
  view = new EditorView(config);
  made = view;
  made.scrollDOM.addEventListener("scroll", () => {
    if (placeTimer !== null) clearTimeout(placeTimer);
    placeTimer = setTimeout(tellPlace, 100);
  }, { passive: true });
  return view;
}

// The place of `v`: its selection's ends, the first position on its screen and how far its line
// is above the screen (as scrolling to that position measures it).
function placeOf(v) {
  const sel = v.state.selection.main;
  const box = v.scrollDOM.getBoundingClientRect();
  const content = v.contentDOM.getBoundingClientRect();
  const top = v.posAtCoords({ x: content.left + 1, y: Math.max(box.top, content.top) + 1 }, false);
  const line = top === null ? null : v.coordsAtPos(top, 1);
  const offset = line ? Math.round(box.top - line.top) : 0;
  return { anchor: sel.anchor, head: sel.head, top: top === null ? 0 : top, offset };
}

function setContent(content) {
  if (!view) return;
  const text = typeof content === "string" ? content : "";
  if (text === textOf(view.state)) return;
  hostTextEndsWithLineEnd = /[\r\n]$/.test(text);
  // The new text's line ends come with it, in the same step.
  const ends = lineEndsOf(text);
  const insert = view.state.toText(text);
  const head = Math.min(view.state.selection.main.head, insert.length);
  view.dispatch({
    changes: { from: 0, to: view.state.doc.length, insert },
    selection: { anchor: head },
    effects: setLineEnds.of(ends),
    annotations: fromHost.of(true),
  });
}

// The note names the editor asked for (onNotesWanted).
function setNotes(notes) {
  if (pendingNotes) pendingNotes(stringList(notes));
  pendingNotes = null;
}

// Takes the keyboard, the caret and the view staying where they are.
function focus() {
  if (!view) return false;
  view.focus();
  return view.hasFocus;
}

// Takes the keyboard with the caret at the end of the text, scrolled into view, as for typing on
// at once (a new note).
function focusEnd() {
  if (!view) return false;
  const end = view.state.doc.length;
  view.dispatch({ selection: { anchor: end }, scrollIntoView: true });
  view.focus();
  return view.hasFocus;
}

window.WelmoraEditor = { create, setContent, setNotes, focus, focusEnd };
