// The code editor of the web interface (CodeMirror 6 with its languages),
// bundled by esbuild into web/vendor/editor.js and loaded only when a file
// is first opened, so the chat starts without it.
export { EditorView, keymap, lineNumbers } from '@codemirror/view';
export { EditorState, EditorSelection, Compartment } from '@codemirror/state';
export { basicSetup } from 'codemirror';
export { indentWithTab } from '@codemirror/commands';
export { StreamLanguage } from '@codemirror/language';
export { openSearchPanel } from '@codemirror/search';
export { oneDark } from '@codemirror/theme-one-dark';
export { javascript } from '@codemirror/lang-javascript';
export { python } from '@codemirror/lang-python';
export { cpp } from '@codemirror/lang-cpp';
export { html } from '@codemirror/lang-html';
export { css } from '@codemirror/lang-css';
export { json } from '@codemirror/lang-json';
export { markdown } from '@codemirror/lang-markdown';
export { rust } from '@codemirror/lang-rust';
export { java } from '@codemirror/lang-java';
export { go } from '@codemirror/lang-go';
export { sql } from '@codemirror/lang-sql';
export { xml } from '@codemirror/lang-xml';
export { yaml } from '@codemirror/lang-yaml';
export { php } from '@codemirror/lang-php';
export { shell } from '@codemirror/legacy-modes/mode/shell';
export { toml } from '@codemirror/legacy-modes/mode/toml';
export { cmake } from '@codemirror/legacy-modes/mode/cmake';
export { dockerFile } from '@codemirror/legacy-modes/mode/dockerfile';
export { lua } from '@codemirror/legacy-modes/mode/lua';
export { ruby } from '@codemirror/legacy-modes/mode/ruby';
export { properties } from '@codemirror/legacy-modes/mode/properties';
export { diff } from '@codemirror/legacy-modes/mode/diff';
