// The code editor of the project panel: CodeMirror 6 with the language of the
// file's name, search in the file (Ctrl+F), undo, Ctrl+S to save, and the
// theme of the system. CodeMirror's bundle is loaded on first use only.
// The editor lives in a shadow root: there CodeMirror keeps its styles in
// constructed style sheets, which the page's content security policy allows,
// where it would otherwise add inline <style> elements, which it refuses.
import { html, useEffect, useRef, useState } from '../vendor/libs.js';

let bundle = null;
export function loadEditor() {
  if (!bundle) bundle = import('../vendor/editor.js');
  return bundle;
}

const BY_EXTENSION = {
  js: (m) => m.javascript(), mjs: (m) => m.javascript(), cjs: (m) => m.javascript(),
  jsx: (m) => m.javascript({ jsx: true }), ts: (m) => m.javascript({ typescript: true }),
  tsx: (m) => m.javascript({ jsx: true, typescript: true }),
  py: (m) => m.python(), pyi: (m) => m.python(),
  c: (m) => m.cpp(), h: (m) => m.cpp(), cc: (m) => m.cpp(), cpp: (m) => m.cpp(), cxx: (m) => m.cpp(),
  hh: (m) => m.cpp(), hpp: (m) => m.cpp(), hxx: (m) => m.cpp(), ino: (m) => m.cpp(),
  html: (m) => m.html(), htm: (m) => m.html(), vue: (m) => m.html(), svelte: (m) => m.html(),
  css: (m) => m.css(), scss: (m) => m.css(), less: (m) => m.css(),
  json: (m) => m.json(), jsonc: (m) => m.json(),
  md: (m) => m.markdown(), markdown: (m) => m.markdown(),
  rs: (m) => m.rust(), java: (m) => m.java(), kt: (m) => m.java(), go: (m) => m.go(),
  sql: (m) => m.sql(), xml: (m) => m.xml(), svg: (m) => m.xml(), xsd: (m) => m.xml(),
  yaml: (m) => m.yaml(), yml: (m) => m.yaml(), php: (m) => m.php(),
  sh: (m) => m.StreamLanguage.define(m.shell), bash: (m) => m.StreamLanguage.define(m.shell),
  zsh: (m) => m.StreamLanguage.define(m.shell),
  toml: (m) => m.StreamLanguage.define(m.toml), cmake: (m) => m.StreamLanguage.define(m.cmake),
  lua: (m) => m.StreamLanguage.define(m.lua), rb: (m) => m.StreamLanguage.define(m.ruby),
  ini: (m) => m.StreamLanguage.define(m.properties), cfg: (m) => m.StreamLanguage.define(m.properties),
  properties: (m) => m.StreamLanguage.define(m.properties),
  diff: (m) => m.StreamLanguage.define(m.diff), patch: (m) => m.StreamLanguage.define(m.diff),
};

const BY_NAME = {
  'cmakelists.txt': (m) => m.StreamLanguage.define(m.cmake),
  dockerfile: (m) => m.StreamLanguage.define(m.dockerFile),
  makefile: (m) => m.StreamLanguage.define(m.shell),
  '.bashrc': (m) => m.StreamLanguage.define(m.shell),
  '.profile': (m) => m.StreamLanguage.define(m.shell),
};

// The language support for a file name, or none for plain text.
export function languageFor(m, name) {
  const lower = String(name || '').toLowerCase();
  if (BY_NAME[lower]) return BY_NAME[lower](m);
  const dot = lower.lastIndexOf('.');
  const make = dot > 0 ? BY_EXTENSION[lower.slice(dot + 1)] : null;
  return make ? make(m) : [];
}

// CodeMirror's own words (the search panel, go to line, folding, the
// announcements of screen readers) in Russian.
const PHRASES = {
  'Find': 'Найти',
  'Replace': 'Заменить на',
  'next': 'следующее',
  'previous': 'предыдущее',
  'all': 'все',
  'match case': 'с учётом регистра',
  'regexp': 'регулярное выражение',
  'by word': 'слово целиком',
  'replace': 'заменить',
  'replace all': 'заменить все',
  'close': 'закрыть',
  'current match': 'текущее совпадение',
  'on line': 'в строке',
  'replaced match on line $': 'заменено совпадение в строке $',
  'replaced $ matches': 'заменено совпадений: $',
  'Go to line': 'Перейти к строке',
  'go': 'перейти',
  'Folded lines': 'Свёрнуты строки',
  'Unfolded lines': 'Развёрнуты строки',
  'to': 'по',
  'folded code': 'свёрнутый код',
  'unfold': 'развернуть',
  'Fold line': 'Свернуть строку',
  'Unfold line': 'Развернуть строку',
  'Control character': 'Управляющий символ',
  'Selection deleted': 'Выделение удалено',
  'Completions': 'Варианты',
  'Diagnostics': 'Замечания',
  'No diagnostics': 'Замечаний нет',
};

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

// Props: text (the file's content when opened), name (for the language),
// jump ({ line, seq }: select that line and scroll to it; a new seq jumps
// again), onDirty
// (whether the text differs from the last saved one), onSave(text),
// control (a ref that receives { getText, markSaved(text), focus }).
export function CodeEditor({ text, name, jump, onDirty, onSave, control }) {
  const host = useRef(null);
  const view = useRef(null);
  const saved = useRef(null);
  const latest = useRef({ onDirty, onSave });
  latest.current = { onDirty, onSave };
  const [error, setError] = useState('');

  useEffect(() => {
    let alive = true;
    let unwatch = () => {};
    loadEditor().then((m) => {
      if (!alive) return;
      const theme = new m.Compartment();
      const themeFor = () => (darkQuery.matches ? m.oneDark : []);
      const state = m.EditorState.create({
        doc: text,
        extensions: [
          m.basicSetup,
          m.EditorState.phrases.of(PHRASES),
          m.keymap.of([
            { key: 'Mod-s', preventDefault: true, run: (v) => { latest.current.onSave(v.state.doc.toString()); return true; } },
            m.indentWithTab,
          ]),
          languageFor(m, name),
          m.EditorView.theme({
            '&': { height: '100%', fontSize: '13px' },
            '.cm-scroller': { fontFamily: 'ui-monospace, "JetBrains Mono", "DejaVu Sans Mono", monospace' },
          }),
          theme.of(themeFor()),
          m.EditorView.updateListener.of((update) => {
            if (update.docChanged) latest.current.onDirty(!update.state.doc.eq(saved.current));
          }),
          m.EditorView.contentAttributes.of({ 'aria-label': `Текст файла ${name}` }),
        ],
      });
      saved.current = state.doc;
      const shadow = host.current.shadowRoot || host.current.attachShadow({ mode: 'open' });
      const parent = document.createElement('div');
      parent.style.height = '100%';
      shadow.replaceChildren(parent);
      view.current = new m.EditorView({ state, parent, root: shadow });
      const onScheme = () => view.current.dispatch({ effects: theme.reconfigure(themeFor()) });
      darkQuery.addEventListener('change', onScheme);
      unwatch = () => darkQuery.removeEventListener('change', onScheme);
      if (control) {
        control.current = {
          getText: () => view.current.state.doc.toString(),
          // The text that was saved (else the editor's): typed meanwhile stays unsaved.
          markSaved: (text) => {
            const v = view.current;
            saved.current = text === undefined ? v.state.doc : v.state.toText(text);
            latest.current.onDirty(!v.state.doc.eq(saved.current));
          },
          focus: () => view.current.focus(),
        };
      }
      goTo(jump && jump.line);
    }).catch((e) => {
      console.error(e);
      if (alive) setError('Редактор не загрузился. Обновите страницу (F5); если не поможет, перезапустите Halvane.');
    });
    return () => {
      alive = false;
      unwatch();
      if (view.current) view.current.destroy();
      view.current = null;
      if (control) control.current = null;
    };
  }, []);

  const goTo = (n) => {
    const v = view.current;
    if (!v || !n) return;
    const doc = v.state.doc;
    const at = doc.line(Math.min(Math.max(1, n), doc.lines));
    v.dispatch({ selection: { anchor: at.from, head: at.to }, scrollIntoView: true,
                 effects: v.constructor.scrollIntoView(at.from, { y: 'center' }) });
    v.focus();
  };
  useEffect(() => { goTo(jump && jump.line); }, [jump]);

  if (error) return html`<div class="error-box" role="alert">${error}</div>`;
  return html`<div class="code-editor" ref=${host}></div>`;
}
