// One open file of the project: the editor with save (showing the backup the
// backend kept), reload, attach to the next message, and a notice when the
// agent changed the file while it was open. Files the backend will not show
// as text (too large, binary) show its message in place.
import { html, useEffect, useMemo, useRef, useState } from '../vendor/libs.js';
import { api, q } from './api.js';
import { CodeEditor } from './code_editor.js';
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
  const control = useRef(null);
  const seenWrite = useRef(agentWrites.length ? agentWrites.at(-1).seq : 0);

  const markDirty = (value) => {
    setDirty(value);
    onDirty(value);
  };

  const load = async () => {
    try {
      const r = await api.get(`/api/file?path=${q(path)}`);
      setFile(r);
      setError('');
      setGeneration((g) => g + 1);
      markDirty(false);
      setAgentChanged(false);
    } catch (e) {
      setFile(null);
      setError(e.message);
      markDirty(false);
    }
  };
  useEffect(() => { setSaved(null); load(); }, [path]);

  useEffect(() => {
    const fresh = agentWrites.filter((w) => w.seq > seenWrite.current);
    if (!fresh.length) return;
    seenWrite.current = fresh.at(-1).seq;
    const mine = fresh.filter((w) => w.path === path);
    if (mine.length) setAgentChanged(mine.at(-1).kind === 'revert' ? 'revert' : 'agent');
  }, [agentWrites]);

  const save = async (text) => {
    if (saving) return;
    setSaving(true);
    try {
      const r = await api.post('/api/file', { path, content: text ?? control.current.getText() });
      if (control.current) control.current.markSaved();
      setSaved(r);
      setError('');
    } catch (e) {
      setSaved({ error: e.message });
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
      ? html`<div class="file-notice error-box" role="alert">Не сохранено: ${saved.error}</div>`
      : html`<div class="file-notice ok-box" role="status">Сохранено (${formatSize(saved.bytes)}).
          ${saved.backup ? html` Прежняя версия: <code>${saved.backup}</code>` : ' Новый файл.'}
          <button class="icon" aria-label="Скрыть" onClick=${() => setSaved(null)}>✕</button></div>`)}
    ${error
      ? html`<div class="file-message" role="alert"><p>${error}</p></div>`
      : file
        ? html`<${CodeEditor} key=${generation} text=${file.content} name=${name} jump=${jump}
            onDirty=${markDirty} onSave=${save} control=${control} />`
        : html`<div class="tree-note">Загрузка…</div>`}
  </section>`;
}
