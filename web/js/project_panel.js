// The project panel beside the chat: the file tree or the project search on
// the left, the open file on the right. Leaving a file with unsaved changes
// asks first.
import { html, useCallback, useEffect, useRef, useState } from '../vendor/libs.js';
import { memo } from './memo.js';
import { FileTree } from './file_tree.js';
import { ProjectSearch } from './project_search.js';
import { FileView, UNSAVED_QUESTION } from './file_view.js';
import { writesFiles } from './tools.js';

// A path the agent gave, as the tree shows it: relative to the project,
// without "./" and doubled or trailing slashes.
export function projectPath(raw, root) {
  let p = String(raw || '').trim().replace(/\\/g, '/').replace(/\/{2,}/g, '/');
  const base = String(root || '').replace(/\/+$/, '');
  if (base && p.startsWith(`${base}/`)) p = p.slice(base.length + 1);
  while (p.startsWith('./')) p = p.slice(2);
  return p.replace(/\/+$/, '') || '.';
}

// The files that the agent's successful writes of these steps changed;
// `tools` is the backend's list of tools (see tools.js).
export function changedPaths(stepLists, root, tools) {
  const out = new Set();
  for (const steps of stepLists) {
    for (const step of steps || []) {
      if (step.ok && writesFiles(tools, step.tool) && step.args && step.args.path) out.add(projectPath(step.args.path, root));
    }
  }
  return out;
}

// Files the agent (or a revert) wrote in the project at `root`: the tree
// reloads (version) and an open file offers to reload (agentWrites, the
// last 50 as { path, kind, seq }). noteWrites(paths, kind) is the same
// function for the page's whole life.
export function useAgentWrites(root) {
  const [version, setVersion] = useState(0);
  const [agentWrites, setAgentWrites] = useState([]);
  const rootRef = useRef('');
  rootRef.current = root;
  const noteWrites = useCallback((paths, kind = 'agent') => {
    if (!paths.length) return;
    setVersion((v) => v + 1);
    setAgentWrites((list) => {
      let seq = (list.at(-1) || {}).seq || 0;
      return [...list, ...paths.map((p) => ({ path: projectPath(p, rootRef.current), kind, seq: ++seq }))].slice(-50);
    });
  }, []);
  return { version, agentWrites, noteWrites };
}

// Props: rootKey, version, changed (Set), agentWrites, onAttach(entry),
// onDirty(bool), onHide, openRequest ({ path, line, seq } from outside).
// Renders again only when its props change (not with every streamed token).
export const ProjectPanel = memo(function ProjectPanel({ rootKey, version, changed, agentWrites, onAttach, onDirty, onHide, openRequest }) {
  const [tab, setTab] = useState('files');
  const [open, setOpen] = useState(null);
  const [jump, setJump] = useState(null);
  const dirty = useRef(false);
  const seq = useRef(0);

  const setDirty = (value) => {
    dirty.current = value;
    onDirty(value);
  };
  const mayLeave = () => !dirty.current || window.confirm(UNSAVED_QUESTION);

  const openFile = (path, line) => {
    if (open !== path) {
      if (!mayLeave()) return;
      setDirty(false);
      setOpen(path);
    }
    setJump(line ? { line, seq: ++seq.current } : null);
  };

  const close = () => {
    if (!mayLeave()) return;
    setDirty(false);
    setOpen(null);
  };

  // Another project: the open file belongs to the old one (App asked first).
  useEffect(() => { setOpen(null); setDirty(false); }, [rootKey]);

  useEffect(() => { if (openRequest) openFile(openRequest.path, openRequest.line); }, [openRequest]);

  return html`<aside class=${`project-panel ${open ? 'with-file' : ''}`} aria-label="Проект">
    <div class="panel-side">
      <div class="panel-tabs" role="tablist" aria-label="Панель проекта">
        <button role="tab" aria-selected=${tab === 'files'} class=${tab === 'files' ? 'on' : ''} onClick=${() => setTab('files')}>Файлы</button>
        <button role="tab" aria-selected=${tab === 'search'} class=${tab === 'search' ? 'on' : ''} onClick=${() => setTab('search')}>Поиск</button>
        <span class="spacer"></span>
        <button class="icon" aria-label="Скрыть панель проекта" title="Скрыть панель (Ctrl+B)"
          onClick=${() => mayLeave() && (setDirty(false), onHide())}>⟩</button>
      </div>
      <div class="panel-body" role="tabpanel">
        <div class="tab-page" hidden=${tab !== 'files'}>
          <${FileTree} rootKey=${rootKey} version=${version} changed=${changed} activePath=${open}
            onOpen=${(p) => openFile(p)} onAttach=${onAttach} /></div>
        <div class="tab-page" hidden=${tab !== 'search'}><${ProjectSearch} onOpen=${openFile} /></div>
      </div>
    </div>
    ${open && html`<${FileView} key=${open} path=${open} jump=${jump} agentWrites=${agentWrites} onDirty=${setDirty}
      onClose=${close} onAttach=${onAttach} />`}
  </aside>`;
});
