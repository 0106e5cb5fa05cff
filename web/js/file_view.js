// One open file of the project: the editor with save (showing the backup the
// backend kept), reload, attach to the next message, and a notice when the
// agent changed the file while it was open. A save expects the file on disk
// to be the one the editor read (or last saved): when something else changed
// it meanwhile, the backend refuses and a dialog offers to compare, overwrite
// or load the disk's text. Files the backend will not show as text (too
// large, binary) show its message in place.
import { html, useEffect, useMemo, useRef, useState } from '../vendor/libs.js';
import { api, ApiError, q } from './api.js';
import { CodeEditor } from './code_editor.js';
import { SaveConflictDialog } from './dialogs.js';
import { useLeaveGuard } from './leave_guard.js';

export const UNSAVED_QUESTION = 'В файле есть несохранённые изменения. Закрыть его без сохранения?';

// Unsaved editor changes of the page: setDirty(bool) follows the editor,
// mayLeave() asks before the file would go, and leaving the page asks too.
// The same functions for the page's whole life.
export function useUnsavedGuard() {
  const dirty = useRef(false);
  useLeaveGuard(() => dirty.current);
  return useMemo(() => ({
    mayLeave: () => !dirty.current || window.confirm(UNSAVED_QUESTION),
    setDirty: (value) => { dirty.current = value; },
  }), []);
}

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} Б`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} КБ`;
  return `${(bytes / 1024 / 1024).toFixed(1)} МБ`;
}

// Props: path, jump ({ line, seq } or null), agentWrites (the agent's recent
// writes, [{ path, seq }] in order), onDirty(bool), onClose, onAttach(entry).
export function FileView({ path, jump, agentWrites, onDirty, onClose, onAttach }) {
  const [file, setFile] = useState(null);
  const [error, setError] = useState('');
  const [generation, setGeneration] = useState(0);
  const [dirty, setDirty] = useState(false);
  const [saved, setSaved] = useState(null);
  const [saving, setSaving] = useState(false);
  const [agentChanged, setAgentChanged] = useState(false);
  // A refused save: { message, current } (the disk's SHA-256, null when the file is gone).
  const [conflict, setConflict] = useState(null);
  const control = useRef(null);
  // The SHA-256 of the file on disk as the editor last read or saved it.
  const diskHash = useRef(null);
  const seenWrite = useRef(agentWrites.length ? agentWrites.at(-1).seq : 0);

  const markDirty = (value) => {
    setDirty(value);
    onDirty(value);
  };

  const load = async () => {
    try {
      const r = await api.get(`/api/file?path=${q(path)}`);
      diskHash.current = r.sha256 ?? null;
      setFile(r);
      setConflict(null);
      setError('');
      setGeneration((g) => g + 1);
      markDirty(false);
      setAgentChanged(false);
    } catch (e) {
      diskHash.current = null;
      setFile(null);
      setConflict(null);
      setError(e.message);
      markDirty(false);
    }
  };
  useEffect(() => { setSaved(null); setConflict(null); load(); }, [path]);

  useEffect(() => {
    const fresh = agentWrites.filter((w) => w.seq > seenWrite.current);
    if (!fresh.length) return;
    seenWrite.current = fresh.at(-1).seq;
    const mine = fresh.filter((w) => w.path === path);
    if (mine.length) setAgentChanged(mine.at(-1).kind === 'revert' ? 'revert' : 'agent');
  }, [agentWrites]);

  // Saves the editor's text (or `text`), expecting the disk to hold what the
  // editor last read or saved; `expected` overrides that (null: no check).
  const save = async (text, expected = diskHash.current) => {
    if (saving || !control.current) return;
    const content = text ?? control.current.getText();
    const body = { path, content };
    if (expected) body.expected_sha256 = expected;
    setSaving(true);
    try {
      const r = await api.post('/api/file', body);
      diskHash.current = r.sha256 ?? null;
      if (control.current) control.current.markSaved(content);
      setSaved(r);
      setConflict(null);
      setError('');
    } catch (e) {
      if (e instanceof ApiError && e.status === 409 && e.data && 'current_sha256' in e.data) {
        const refused = { message: e.message, current: e.data.current_sha256 };
        setConflict(refused);
        setSaved({ error: e.message, conflict: refused });
      } else {
        setSaved({ error: e.message });
      }
    } finally {
      setSaving(false);
    }
  };

  const reload = () => {
    if (dirty && !window.confirm('Перезагрузить файл с диска? Ваши несохранённые изменения пропадут.')) return;
    setSaved(null);
    load();
  };

  const name = path.split('/').pop();
  return html`<section class="file-view" aria-label=${`Файл ${path}`}>
    <header class="file-head">
      <span class="file-path" title=${path}>${path}${dirty ? html`<span class="dirty" title="Есть несохранённые изменения"> ●</span>` : ''}</span>
      ${file && html`<span class="file-size">${formatSize(file.size)}</span>`}
      <button onClick=${() => onAttach({ path, name })} title="Прикрепить к следующему сообщению">+ К сообщению</button>
      <button onClick=${reload} aria-label="Перезагрузить файл" title="Прочитать файл с диска заново">⟳</button>
      ${file && html`<button class="primary" disabled=${!dirty || saving} onClick=${() => save()} title="Сохранить (Ctrl+S)">
        ${saving ? 'Сохранение…' : 'Сохранить'}</button>`}
      <button class="icon" aria-label="Закрыть файл" title="Закрыть файл" onClick=${onClose}>✕</button>
    </header>
    ${agentChanged && html`<div class="file-notice warn-box" role="alert">${agentChanged === 'revert'
      ? 'Правка откачена: файл на диске изменился.' : 'Агент изменил этот файл.'}
      ${dirty ? ' У вас есть несохранённые правки.' : ''}
      <button onClick=${() => { setAgentChanged(false); load(); }}>Перезагрузить</button>
      <button onClick=${() => setAgentChanged(false)}>Оставить как есть</button></div>`}
    ${saved && (saved.error
      ? html`<div class="file-notice error-box" role="alert">Не сохранено: ${saved.error}
          ${saved.conflict && !conflict && html`<button onClick=${() => setConflict(saved.conflict)}>Варианты…</button>`}</div>`
      : html`<div class="file-notice ok-box" role="status">Сохранено (${formatSize(saved.bytes)}).
          ${saved.backup ? html` Прежняя версия: <code>${saved.backup}</code>` : ' Новый файл.'}
          <button class="icon" aria-label="Скрыть" onClick=${() => setSaved(null)}>✕</button></div>`)}
    ${error
      ? html`<div class="file-message" role="alert"><p>${error}</p></div>`
      : file
        ? html`<${CodeEditor} key=${generation} text=${file.content} name=${name} jump=${jump}
            onDirty=${markDirty} onSave=${save} control=${control} />`
        : html`<div class="tree-note">Загрузка…</div>`}
    ${conflict && file && html`<${SaveConflictDialog} path=${path} message=${conflict.message} current=${conflict.current}
      mine=${() => (control.current ? control.current.getText() : '')}
      onOverwrite=${(sha) => { setConflict(null); save(undefined, sha); }}
      onReload=${() => { setSaved(null); load(); }}
      onClose=${() => setConflict(null)} />`}
  </section>`;
}
