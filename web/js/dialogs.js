// Dialogs: the folder browser (roots, parent, folders with chats marked),
// the settings (the model server's address and key, access mode, approvals, health and
// version) and the editor's save conflict (compare, overwrite or load the
// file from disk).
import { html, useEffect, useLayoutEffect, useRef, useState } from '../vendor/libs.js';
import { api, ApiError, q } from './api.js';
import { DiffHunks } from './edits.js';
import { diffHunks, diffLines, diffStats } from './line_diff.js';
import { classifyFailure } from './failure.js';
import { ServerAddress } from './server_settings.js';

const FOCUSABLE = 'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

// What Tab can reach inside el, in order (enabled and shown).
function focusables(el) {
  return [...el.querySelectorAll(FOCUSABLE)].filter((n) => !n.disabled && n.getClientRects().length > 0 &&
    !n.closest('[inert]'));
}

// A modal dialog. Esc closes it from the moment it shows (a layout effect: a
// key pressed before the next frame does not reach the page behind it). It
// takes the focus as it shows (unless a part of it already took it): the
// first control of its body, else its close button, else the dialog itself;
// Tab and Shift+Tab go round inside it; when it closes, the focus goes back
// where it was before (unless something else took it meanwhile). Only the
// topmost dialog acts on keys.
export function Dialog({ title, onClose, children, wide = false }) {
  const box = useRef(null);
  const [returnTo] = useState(() => document.activeElement);
  useLayoutEffect(() => {
    const el = box.current;
    const topmost = () => {
      const all = document.querySelectorAll('.dialog[role=dialog]');
      return all[all.length - 1] === el;
    };
    const key = (e) => {
      if (!topmost()) return;
      if (e.key === 'Escape') { e.stopPropagation(); onClose(); return; }
      if (e.key !== 'Tab') return;
      const items = focusables(el);
      if (!items.length) { e.preventDefault(); el.focus(); return; }
      const first = items[0];
      const last = items[items.length - 1];
      const at = document.activeElement;
      if (!el.contains(at) || at === el) { e.preventDefault(); (e.shiftKey ? last : first).focus(); }
      else if (e.shiftKey && at === first) { e.preventDefault(); last.focus(); }
      else if (!e.shiftKey && at === last) { e.preventDefault(); first.focus(); }
    };
    window.addEventListener('keydown', key, true);
    if (!el.contains(document.activeElement)) {
      const items = focusables(el);
      const body = items.filter((n) => !n.closest('.dialog-head'));
      (body[0] || items[0] || el).focus();
    }
    return () => {
      window.removeEventListener('keydown', key, true);
      const at = document.activeElement;
      const free = !at || at === document.body || el.contains(at);
      if (free && returnTo && returnTo !== document.body && returnTo.isConnected && returnTo.focus) returnTo.focus();
    };
  }, []);
  return html`<div class="backdrop" onClick=${(e) => e.target === e.currentTarget && onClose()}>
    <div class=${wide ? 'dialog wide' : 'dialog'} role="dialog" aria-modal="true" aria-label=${title} tabIndex="-1" ref=${box}>
      <div class="dialog-head"><h2>${title}</h2>
        <button class="icon" aria-label="Закрыть" onClick=${onClose}>✕</button></div>
      ${children}
    </div></div>`;
}

// The folder typed `dir` names, for the path field's suggestions: the text
// up to its last "/" (kept as typed, "~/" included), or '' for none.
function typedFolder(text) {
  const at = text.lastIndexOf('/');
  return at < 0 ? '' : text.slice(0, at + 1);
}

function browseFailure(error, path) {
  if (error.status === 404 || error.status === 400) return `Папки «${path}» нет. Проверьте путь: полный, как /home/…, или от домашней папки, как ~/…`;
  if (error.status === 403) return `Нет доступа к папке «${path}». Выберите другую папку.`;
  return `Не удалось открыть папку «${path}»: ${error.message}`;
}

// Props: note (what the browser says first, e.g. why the system's dialog did
// not open), onOpen(path), onClose. The path field goes to a typed or pasted
// folder (Enter; "~" is the home folder) and suggests the subfolders of the
// folder typed so far; the recent projects are one click away.
export function FolderBrowser({ note = '', onOpen, onClose }) {
  const [view, setView] = useState(null);
  const [error, setError] = useState('');
  const [text, setText] = useState('');
  const [recent, setRecent] = useState([]);
  // The subfolders offered for the path field: { dir (as typed), names }.
  const [offered, setOffered] = useState({ dir: '', names: [] });
  const field = useRef(null);
  const go = async (path) => {
    try {
      const next = await api.get(`/api/projects/browse?path=${q(path || '')}`);
      setView(next);
      // A shown folder ends in "/": the field then suggests its subfolders.
      setText(next.path ? `${next.path.replace(/\/$/, '')}/` : '');
      setError('');
      return true;
    } catch (e) {
      setError(browseFailure(e, path));
      return false;
    }
  };
  useEffect(() => {
    go('');
    if (field.current) field.current.focus();
    api.get('/api/projects')
      .then((r) => setRecent((r.projects || []).filter((p) => !p.no_project && p.path)))
      .catch(() => setRecent([]));
  }, []);
  // Suggestions: the subfolders of the folder typed so far (the shown
  // folder's are at hand, another's are asked for).
  const dir = typedFolder(text);
  const here = view && view.path ? `${view.path.replace(/\/$/, '')}/` : '';
  useEffect(() => {
    if (!dir || dir === here || offered.dir === dir) return;
    let alive = true;
    api.get(`/api/projects/browse?path=${q(dir)}`)
      .then((r) => alive && setOffered({ dir, names: r.folders.map((f) => f.name) }))
      .catch(() => alive && setOffered({ dir, names: [] }));
    return () => { alive = false; };
  }, [dir, here]);
  let names = [];
  if (dir && dir === here) names = view.folders.map((f) => f.name);
  else if (dir && offered.dir === dir) names = offered.names;
  const suggestions = names.map((name) => dir + name);
  const submit = (e) => {
    e.preventDefault();
    const typed = text.trim();
    if (typed) go(typed);
  };
  return html`<${Dialog} title="Открыть папку проекта" onClose=${onClose}>
    ${note && html`<p class="warn-box picker-note" role="status">${note}</p>`}
    <form class="path-form" onSubmit=${submit}>
      <input ref=${field} type="text" value=${text} list="folder-suggestions" autocomplete="off" spellcheck="false"
        aria-label="Путь к папке" placeholder="Путь к папке: /home/… или ~/…" onInput=${(e) => setText(e.target.value)} />
      <datalist id="folder-suggestions">${suggestions.map((s) => html`<option key=${s} value=${s} />`)}</datalist>
      <button type="submit">Перейти</button>
    </form>
    ${error && html`<div class="error-box" role="alert">${error}</div>`}
    <div class="browser">
      <div class="roots">
        <button onClick=${() => go('~')} title="Домашняя папка">⌂ Домой</button>
        ${view && view.roots.filter((r) => r.type !== 'home').map((r) => html`<button onClick=${() => go(r.path)} title=${r.path}>/ Корень</button>`)}
      </div>
      ${recent.length > 0 && html`<div class="recent-folders" role="group" aria-label="Недавние проекты">
        <span class="recent-label">Недавние:</span>
        ${recent.map((p) => html`<button key=${p.path} title=${p.path} onClick=${() => go(p.path)}>${p.name}</button>`)}
      </div>`}
      ${view && view.path && html`<div class="crumb"><code>${view.path}</code></div>`}
      ${view && view.path && html`<ul class="folders" aria-label="Папки">
        ${view.parent && html`<li><button onClick=${() => go(view.parent)}>↑ ..</button></li>`}
        ${view.folders.map((f) => html`<li><button onDblClick=${() => onOpen(f.path)} onClick=${() => go(f.path)}>▸ ${f.name}${f.has_chats ? html` <span class="badge">чаты</span>` : ''}</button></li>`)}
        ${view.folders.length === 0 && html`<li class="empty">Вложенных папок нет</li>`}
      </ul>`}
    </div>
    <div class="row-actions">
      <button class="primary" disabled=${!view || !view.path} onClick=${() => onOpen(view.path)}>Открыть эту папку</button>
      <button onClick=${onClose}>Отмена</button>
    </div>
  <//>`;
}

// The model server's state in a few words, for the settings' "Состояние"
// (the address is shown above it; the backend's text is its tooltip).
function serverState(ollama, settings) {
  const failure = classifyFailure(ollama.error, 0, settings ? { endpoint: settings.endpoint,
    keyConfigured: settings.model_api_key_configured } : {});
  const words = { unreachable: 'недоступен', timeout: 'слишком долго не отвечает', key_missing: 'нужен API-ключ',
                  key_refused: 'отклонил API-ключ' };
  return html`<span class="bad" title=${failure.detail}>${words[failure.kind] || `не отвечает: ${failure.title}`}</span>`;
}

// onChanged(): the model server's settings changed (the page reads its
// health and models again at once).
// The categories of the agent's actions that may wait for the user's approval.
const APPROVAL_CATEGORIES = [
  ['writes', 'Запись и правка файлов'],
  ['commands', 'Команды'],
  ['web_search', 'Поиск в интернете'],
];

// "Подтверждение действий": for each category, whether the agent asks first
// ("спрашивать") or just acts ("разрешать"); each choice is saved at once.
// Folded to one line that says what is asked, so the dialog fits a small window.
function ApprovalSettings() {
  const [approvals, setApprovals] = useState(null);
  const [open, setOpen] = useState(false);
  const [note, setNote] = useState('');
  const [error, setError] = useState('');
  useEffect(() => {
    api.get('/api/approvals').then(setApprovals, (e) => setError(`Настройки подтверждения не загрузились: ${e.message}`));
  }, []);
  const save = async (key, value) => {
    setApprovals((now) => ({ ...now, [key]: value }));
    try {
      setApprovals(await api.post('/api/approvals', { [key]: value }));
      setNote('Сохранено');
      setError('');
    } catch (e) {
      setNote('');
      setError(`Не сохранено: ${e.message}. Попробуйте ещё раз.`);
      api.get('/api/approvals').then(setApprovals, () => {});
    }
  };
  const asked = approvals ? APPROVAL_CATEGORIES.filter(([key]) => approvals[key] === 'ask').map(([, label]) => label) : [];
  return html`<details class="settings approvals" onToggle=${(e) => setOpen(e.currentTarget.open)}>
    <summary><h3>Подтверждение действий</h3>${approvals && html`<span class="approval-brief">${
      asked.length ? ` · спрашивать: ${asked.join(', ').toLowerCase()}` : ' · всё разрешено без вопросов'}</span>`}</summary>
    <p class="hint">«Спрашивать»: агент покажет, что собирается сделать, и выполнит шаг только после «Разрешить».</p>
    ${open && approvals && APPROVAL_CATEGORIES.map(([key, label]) => html`<fieldset class="approval-choice">
      <legend>${label}</legend>
      <label><input type="radio" name=${`approval-${key}`} value="ask" checked=${approvals[key] === 'ask'}
        onChange=${() => save(key, 'ask')} /> спрашивать</label>
      <label><input type="radio" name=${`approval-${key}`} value="allow" checked=${approvals[key] !== 'ask'}
        onChange=${() => save(key, 'allow')} /> разрешать</label>
    </fieldset>`)}
    ${note && html`<p class="ok" role="status">${note}</p>`}
    ${error && html`<div class="error-box" role="alert">${error}</div>`}
  </details>`;
}

export function SettingsDialog({ onClose, onChanged }) {
  const [settings, setSettings] = useState(null);
  const [access, setAccess] = useState(null);
  const [health, setHealth] = useState(null);
  const [key, setKey] = useState('');
  const [message, setMessage] = useState('');
  const [error, setError] = useState('');
  const load = async () => {
    try {
      const [s, a] = await Promise.all([api.get('/api/settings'), api.get('/api/access')]);
      setSettings(s);
      setAccess(a);
      setHealth(await api.get('/api/health'));
    } catch (e) {
      setError(e.message);
    }
  };
  useEffect(() => { load(); }, []);
  // Another address: the page and the state below are read again.
  const addressSaved = async (next) => {
    setSettings(next);
    onChanged();
    try {
      setHealth(await api.get('/api/health'));
    } catch (e) { /* the state below stays as it was */ }
  };
  const saveKey = async (clear) => {
    try {
      setSettings(await api.post('/api/settings', clear ? { clear_model_api_key: true } : { model_api_key: key }));
      setKey('');
      setMessage(clear ? 'Ключ удалён' : 'Ключ сохранён');
      setError('');
      onChanged();
    } catch (e) {
      setError(e.message);
    }
  };
  const toggleAccess = async (on) => {
    try {
      setAccess(await api.post('/api/access', { full_access: on }));
      onChanged();
    } catch (e) {
      setError(e.message);
    }
  };
  return html`<${Dialog} title="Настройки" onClose=${onClose}>
    ${settings && html`<section class="settings">
      <h3>Сервер моделей</h3>
      <${ServerAddress} settings=${settings} onSaved=${addressSaved} />
      <p class="key-state">API-ключ ${settings.model_api_key_configured ? 'задан' : 'не задан'}${
        settings.requires_model_api_key ? ' · серверу по этому адресу нужен ключ' : ''}</p>
      <form class="key-form" onSubmit=${(e) => { e.preventDefault(); if (key.trim()) saveKey(false); }}>
        <input type="password" autocomplete="off" placeholder="Новый API-ключ" aria-label="API-ключ сервера моделей"
          value=${key} onInput=${(e) => setKey(e.target.value)} />
        <button type="submit" class="primary" disabled=${!key.trim()}>Сохранить ключ</button>
        <button type="button" disabled=${!settings.model_api_key_configured} onClick=${() => saveKey(true)}>Удалить ключ</button>
      </form>
      ${message && html`<p class="ok" role="status">${message}</p>`}
    </section>`}
    ${access && html`<section class="settings">
      <h3>Доступ</h3>
      <label class="switch"><input type="checkbox" checked=${access.full_access}
        onChange=${(e) => toggleAccess(e.target.checked)} aria-describedby="access-warning" />
        Полный доступ к компьютеру</label>
      <p id="access-warning" class="warn">Полный доступ снимает песочницу проекта: агент сможет читать и менять файлы
        вне проекта и запускать команды. Включайте только для задач, которым это действительно нужно.</p>
    </section>`}
    <${ApprovalSettings} />
    ${health && html`<section class="settings">
      <h3>Состояние</h3>
      <p>Версия Halvane: <b>${health.app_version}</b></p>
      <p>Сервер моделей: ${health.ollama.ok
        ? html`<span class="ok">отвечает${health.ollama.version ? `, версия ${health.ollama.version}` : ''}</span>`
        : serverState(health.ollama, settings)}</p>
      <p>Модель по умолчанию: <code>${health.default_model}</code></p>
    </section>`}
    <section class="settings"><h3>Клавиши</h3>
      <p><kbd>Alt</kbd>+<kbd>N</kbd> новый чат · <kbd>Ctrl</kbd>+<kbd>K</kbd> к сообщению ·
        <kbd>Alt</kbd>+<kbd>↑</kbd>/<kbd>↓</kbd> соседний чат · <kbd>Esc</kbd> остановить</p></section>
    ${error && html`<div class="error-box" role="alert">${error}</div>`}
  <//>`;
}

// A save the backend refused because the file changed on disk after the
// editor read it. "Сравнить" shows what saving would change in the file as it
// is now (a line diff, disk to editor), "Перезаписать" saves the editor's text
// over it, "Загрузить с диска" replaces the editor's text with the disk's.
// Closing keeps the editor's text unsaved.
// Props: path, message (the backend's), current (the disk's SHA-256 the
// backend named; null when the file is gone), mine() (the editor's text),
// onOverwrite(sha256 or null: what the overwrite may expect), onReload, onClose.
export function SaveConflictDialog({ path, message, current, mine, onOverwrite, onReload, onClose }) {
  // The file on disk as compared: { content, sha256 } (sha256 null when gone).
  const [disk, setDisk] = useState(null);
  const [open, setOpen] = useState(false);
  const [error, setError] = useState('');
  const first = useRef(null);
  // The editor keeps the keyboard no longer: nothing typed goes behind the dialog.
  useEffect(() => { if (first.current) first.current.focus(); }, []);
  const compare = async () => {
    if (open) { setOpen(false); return; }
    try {
      const r = await api.get(`/api/file?path=${q(path)}`);
      setDisk({ content: r.content, sha256: r.sha256 ?? null });
      setError('');
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) setDisk({ content: '', sha256: null });
      else { setError(e.message); return; }
    }
    setOpen(true);
  };
  // The overwrite replaces what the user compared, else what the refusal named:
  // changed once more since, it is refused again.
  const expected = disk ? disk.sha256 : current;
  const gone = disk ? disk.sha256 === null : current === null;
  let comparison = null;
  if (open && disk) {
    const ops = diffLines(disk.content, mine());
    const hunks = diffHunks(ops);
    const { added, removed } = diffStats(ops);
    comparison = html`<div class="file-diff conflict-diff" role="region" aria-label="Сравнение с файлом на диске">
      <div class="diff-note">
        <span class="del-count">− на диске</span> · <span class="add-count">+ в редакторе</span> · <span class="add-count">+${added}</span> <span class="del-count">−${removed}</span>
      </div>
      ${hunks.length
        ? html`<${DiffHunks} hunks=${hunks} label="Различия" />`
        : html`<div class="diff-note">Текст в редакторе совпадает с файлом на диске.</div>`}
    </div>`;
  }
  return html`<${Dialog} title="Файл изменился на диске" onClose=${onClose} wide=${open}>
    <div class="conflict">
      <p class="conflict-path"><code>${path}</code></p>
      <p>${message}</p>
      ${gone && html`<p class="warn">Файла на диске больше нет: «Перезаписать» создаст его заново с текстом из редактора.</p>`}
      <div class="row-actions conflict-actions">
        <button ref=${first} aria-expanded=${open} onClick=${compare}>${open ? 'Скрыть сравнение' : 'Сравнить'}</button>
        <button class="primary" onClick=${() => onOverwrite(expected)}
          title="Записать текст из редактора поверх файла на диске">Перезаписать</button>
        <button onClick=${onReload} disabled=${gone} title="Заменить текст в редакторе текстом с диска">Загрузить с диска</button>
        <span class="spacer"></span>
        <button onClick=${onClose}>Отмена</button>
      </div>
      <p class="diff-note">«Загрузить с диска» заменит текст в редакторе, и ваши несохранённые правки пропадут.
        «Отмена» оставит их в редакторе несохранёнными.</p>
      ${error && html`<div class="error-box" role="alert">${error}</div>`}
      ${comparison}
    </div>
  <//>`;
}
