// The project's file tree: folders load their children when first opened,
// the whole tree reloads when the agent writes (version), files the agent
// changed in this chat are marked, and a filter searches the names of the
// whole project.
import { html, useEffect, useMemo, useState } from '../vendor/libs.js';
import { api, q } from './api.js';

const FILTER_SHOWN = 300;

async function listFolder(path, depth = 1) {
  return api.get(`/api/tree?path=${q(path)}&depth=${depth}`);
}

// Whether a folder holds one of the changed paths.
function holdsChange(folder, changed) {
  const prefix = `${folder}/`;
  for (const p of changed) if (p.startsWith(prefix)) return true;
  return false;
}

function FileRow({ entry, depth, changed, active, onOpen, onAttach }) {
  const isChanged = changed.has(entry.path);
  return html`<li class=${`tree-row file ${active ? 'active' : ''} ${isChanged ? 'changed' : ''}`}
      style=${`--depth:${depth}`}>
    <button class="tree-open" onClick=${() => onOpen(entry.path)} title=${entry.path}
      aria-current=${active ? 'true' : 'false'}>
      <span class="tree-icon" aria-hidden="true">·</span>${entry.name}
      ${isChanged && html`<span class="changed-mark" title="Изменён агентом в этом чате" aria-hidden="true"> ●</span><span class="sr-only"> (изменён агентом)</span>`}
    </button>
    <button class="icon tree-attach" aria-label=${`Прикрепить ${entry.name} к сообщению`} title="Прикрепить к сообщению"
      onClick=${() => onAttach(entry)}>+</button>
  </li>`;
}

function Folder({ entry, depth, state, onToggle, ...rest }) {
  const open = state.expanded.has(entry.path);
  const node = state.children.get(entry.path);
  const mark = holdsChange(entry.path, rest.changed);
  return html`<li class="tree-folder">
    <div class=${`tree-row dir ${mark ? 'changed' : ''}`} style=${`--depth:${depth}`}>
      <button class="tree-open" aria-expanded=${open} onClick=${() => onToggle(entry.path)} title=${entry.path}>
        <span class="tree-icon" aria-hidden="true">${open ? '▾' : '▸'}</span>${entry.name}
        ${mark && html`<span class="changed-mark" aria-hidden="true"> ●</span>`}
      </button>
    </div>
    ${open && html`<${Children} node=${node} depth=${depth + 1} state=${state} onToggle=${onToggle} ...${rest} />`}
  </li>`;
}

function Children({ node, depth, ...rest }) {
  if (!node || node.loading) return html`<div class="tree-note" style=${`--depth:${depth}`}>Загрузка…</div>`;
  if (node.error) return html`<div class="tree-note bad" style=${`--depth:${depth}`} role="alert">${node.error}</div>`;
  const entries = node.entries;
  if (!entries.length) return html`<div class="tree-note" style=${`--depth:${depth}`}>Пусто</div>`;
  return html`<ul class="tree-list">
    ${entries.map((e) => (e.type === 'dir'
      ? html`<${Folder} key=${e.path} entry=${e} depth=${depth} ...${rest} />`
      : e.type === 'error'
        ? html`<li key=${e.path} class="tree-note bad" style=${`--depth:${depth}`}>${e.path}: ${e.error}</li>`
        : html`<${FileRow} key=${e.path} entry=${e} depth=${depth} active=${rest.activePath === e.path} ...${rest} />`))}
    ${node.truncated && html`<li class="tree-note" style=${`--depth:${depth}`}>Показаны первые ${entries.length} записей</li>`}
  </ul>`;
}

// Props: rootKey (changes when another project opens), version (changes
// after agent writes), changed (Set of display paths), activePath, onOpen,
// onAttach.
export function FileTree({ rootKey, version, changed, activePath, onOpen, onAttach }) {
  const [expanded, setExpanded] = useState(() => new Set());
  const [children, setChildren] = useState(() => new Map());
  const [filter, setFilter] = useState('');
  const [all, setAll] = useState(null);

  const load = async (path) => {
    setChildren((m) => new Map(m).set(path, { ...(m.get(path) || {}), loading: !m.get(path) }));
    try {
      const r = await listFolder(path);
      setChildren((m) => new Map(m).set(path, { entries: r.entries, truncated: r.truncated }));
    } catch (e) {
      setChildren((m) => new Map(m).set(path, { error: e.message }));
    }
  };

  // Another project: start from its top folder.
  useEffect(() => {
    setExpanded(new Set());
    setChildren(new Map());
    setAll(null);
    load('.');
  }, [rootKey]);

  // The agent wrote: reload what is shown, keeping open folders open.
  useEffect(() => {
    if (!version) return;
    setAll(null);
    load('.');
    for (const path of expanded) load(path);
  }, [version]);

  const needle = filter.trim().toLowerCase();
  useEffect(() => {
    if (!needle || all) return;
    let alive = true;
    listFolder('.', 6).then((r) => alive && setAll(r)).catch((e) => alive && setAll({ error: e.message }));
    return () => { alive = false; };
  }, [needle, all]);

  const toggle = (path) => {
    const next = new Set(expanded);
    if (next.has(path)) next.delete(path);
    else {
      next.add(path);
      if (!children.has(path) || children.get(path).error) load(path);
    }
    setExpanded(next);
  };

  const matches = useMemo(() => {
    if (!needle || !all || all.error) return [];
    return all.entries.filter((e) => e.type === 'file' && e.path.toLowerCase().includes(needle));
  }, [needle, all]);

  const state = { expanded, children };
  return html`<div class="file-tree">
    <input class="filter tree-filter" type="search" placeholder="Фильтр файлов" aria-label="Фильтр файлов"
      value=${filter} onInput=${(e) => setFilter(e.target.value)} />
    <nav class="tree-scroll" aria-label="Файлы проекта">
      ${needle
        ? (!all ? html`<div class="tree-note">Загрузка…</div>`
          : all.error ? html`<div class="tree-note bad" role="alert">${all.error}</div>`
          : html`<ul class="tree-list">
              ${matches.slice(0, FILTER_SHOWN).map((e) => html`<${FileRow} key=${e.path} entry=${{ ...e, name: e.path }}
                depth=${0} changed=${changed} active=${activePath === e.path} onOpen=${onOpen} onAttach=${onAttach} />`)}
              ${!matches.length && html`<li class="tree-note">Ничего не найдено</li>`}
              ${(matches.length > FILTER_SHOWN || all.truncated) && html`<li class="tree-note">Показана часть проекта — уточните фильтр</li>`}
            </ul>`)
        : html`<${Children} node=${children.get('.')} depth=${0} state=${state} onToggle=${toggle} changed=${changed}
            activePath=${activePath} onOpen=${onOpen} onAttach=${onAttach} />`}
    </nav>
  </div>`;
}
