// The note editor: CodeMirror 6 with Markdown highlighting, "[[" completion from the note names
// and "#" completion from the tags. The editor page creates it through the global WelmoraEditor:
//   WelmoraEditor.create(element, content, {dark, notes, tags, readOnly,
//                        onChange, onSave, onFocus, onBlur, onWikilink})
//   WelmoraEditor.setContent(content)
// The text handed back keeps the line ends of the text given: a note written with CRLF (or CR)
// line ends comes back with them on every line, new lines included.
import { Annotation, Compartment, EditorState } from "@codemirror/state";
import {
  Decoration, EditorView, MatchDecorator, ViewPlugin, drawSelection, dropCursor,
  highlightActiveLine, highlightSpecialChars, keymap, rectangularSelection,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import {
  bracketMatching, defaultHighlightStyle, indentOnInput, syntaxHighlighting,
} from "@codemirror/language";
import {
  autocompletion, closeBrackets, closeBracketsKeymap, completionKeymap,
} from "@codemirror/autocomplete";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { oneDark } from "@codemirror/theme-one-dark";

// Marks transactions that load text from the host, so they are not reported back as edits.
const fromHost = Annotation.define();

let view = null;
// Holds the line separator of the text on show.
const separator = new Compartment();

// The line separator a text uses: its first line end, "\r\n", "\r" or "\n" (also when it has
// none). The editor then splits at that separator only and joins with it, so the text comes
// back byte for byte; a different line end inside the text stays as it is.
function lineSeparatorOf(text) {
  const at = text.search(/[\r\n]/);
  if (at < 0 || text[at] === "\n") return "\n";
  return text[at + 1] === "\n" ? "\r\n" : "\r";
}

function separatorExtension(text) {
  const sep = lineSeparatorOf(text);
  return sep === "\n" ? [] : EditorState.lineSeparator.of(sep);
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

function noteCompletions(notes) {
  return (context) => {
    const m = context.matchBefore(/\[\[[^\[\]|#\n]*$/);
    if (!m) return null;
    const from = m.from + 2;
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

function create(element, content, options) {
  const opts = options || {};
  const onChange = callback(opts.onChange);
  const onSave = callback(opts.onSave);
  const onFocus = callback(opts.onFocus);
  const onBlur = callback(opts.onBlur);
  const onWikilink = callback(opts.onWikilink);
  const notes = stringList(opts.notes);
  const tags = stringList(opts.tags);
  const readOnly = opts.readOnly === true;
  const text = typeof content === "string" ? content : "";

  const saveKeys = keymap.of([
    {
      key: "Mod-s",
      preventDefault: true,
      run: (v) => {
        onSave(v.state.sliceDoc());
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

  const listener = EditorView.updateListener.of((u) => {
    if (u.docChanged && !u.transactions.some((t) => t.annotation(fromHost))) {
      onChange(u.state.sliceDoc());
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
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    bracketMatching(),
    closeBrackets(),
    autocompletion({ override: [noteCompletions(notes), tagCompletions(tags)] }),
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
    EditorView.baseTheme({ ".cm-wikilink": { textDecoration: "underline", textDecorationStyle: "dotted" } }),
    events,
    listener,
    separator.of(separatorExtension(text)),
  ];
  if (readOnly) extensions.push(EditorState.readOnly.of(true), EditorView.editable.of(false));
  if (opts.dark) extensions.push(oneDark);

  if (view) view.destroy();
  view = new EditorView({
    parent: element,
    state: EditorState.create({ doc: text, extensions }),
  });
  return view;
}

function setContent(content) {
  if (!view) return;
  const text = typeof content === "string" ? content : "";
  if (text === view.state.sliceDoc()) return;
  // The separator first, so the new text is split at its own line ends.
  view.dispatch({ effects: separator.reconfigure(separatorExtension(text)), annotations: fromHost.of(true) });
  const head = Math.min(view.state.selection.main.head, text.length);
  view.dispatch({
    changes: { from: 0, to: view.state.doc.length, insert: text },
    selection: { anchor: head },
    annotations: fromHost.of(true),
  });
}

window.WelmoraEditor = { create, setContent };
