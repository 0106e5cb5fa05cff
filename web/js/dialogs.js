// Dialogs: the folder browser (roots, parent, folders with chats marked) and
// the settings (model key, access mode, health and version).
import { html, useEffect, useLayoutEffect, useState } from '../vendor/libs.js';
import { api, q } from './api.js';

// Esc closes the dialog from the moment it shows (a layout effect: a key
// pressed before the next frame does not reach the page behind it).
export function Dialog({ title, onClose, children }) {
  useLayoutEffect(() => {
    const key = (e) => { if (e.key === 'Escape') { e.stopPropagation(); onClose(); } };
    window.addEventListener('keydown', key, true);
    return () => window.removeEventListener('keydown', key, true);
  }, []);
  return html`<div class="backdrop" onClick=${(e) => e.target === e.currentTarget && onClose()}>
    <div class="dialog" role="dialog" aria-modal="true" aria-label=${title}>
      <div class="dialog-head"><h2>${title}</h2>
        <button class="icon" aria-label="Закрыть" onClick=${onClose}>✕</button></div>
      ${children}
    </div></div>`;
}

export function FolderBrowser({ onOpen, onClose }) {
  const [view, setView] = useState(null);
  const [error, setError] = useState('');
  const go = async (path) => {
    try {
      setView(await api.get(`/api/projects/browse?path=${q(path || '')}`));
      setError('');
    } catch (e) {
      setError(e.message);
    }
  };
  useEffect(() => { go(''); }, []);
  return html`<${Dialog} title="Открыть папку проекта" onClose=${onClose}>
    ${view && html`<div class="browser">
      <div class="roots">${view.roots.map((r) => html`<button onClick=${() => go(r.path)}>${r.type === 'home' ? '⌂' : '/'} ${r.name}</button>`)}</div>
      ${view.path && html`<div class="crumb"><code>${view.path}</code></div>`}
      <ul class="folders" aria-label="Папки">
        ${view.parent && html`<li><button onClick=${() => go(view.parent)}>↑ ..</button></li>`}
        ${view.folders.map((f) => html`<li><button onDblClick=${() => onOpen(f.path)} onClick=${() => go(f.path)}>▸ ${f.name}${f.has_chats ? html` <span class="badge">чаты</span>` : ''}</button></li>`)}
        ${view.path && view.folders.length === 0 && html`<li class="empty">Вложенных папок нет</li>`}
      </ul>
    </div>`}
    ${error && html`<div class="error-box" role="alert">${error}</div>`}
    <div class="row-actions">
      <button class="primary" disabled=${!view || !view.path} onClick=${() => onOpen(view.path)}>Открыть эту папку</button>
      <button onClick=${onClose}>Отмена</button>
    </div>
  <//>`;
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
      <p><code>${settings.endpoint}</code> · ключ ${settings.model_api_key_configured ? 'задан' : 'не задан'}
        ${settings.requires_model_api_key ? ' · сервер требует ключ' : ''}</p>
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
    ${health && html`<section class="settings">
      <h3>Состояние</h3>
      <p>Версия Halvane: <b>${health.app_version}</b></p>
      <p>Сервер моделей: ${health.ollama.ok
        ? html`<span class="ok">отвечает${health.ollama.version ? `, версия ${health.ollama.version}` : ''}</span>`
        : html`<span class="bad">не отвечает — ${health.ollama.error}</span>`}</p>
      <p>Модель по умолчанию: <code>${health.default_model}</code></p>
    </section>`}
    <section class="settings"><h3>Клавиши</h3>
      <p><kbd>Alt</kbd>+<kbd>N</kbd> новый чат · <kbd>Ctrl</kbd>+<kbd>K</kbd> к сообщению ·
        <kbd>Alt</kbd>+<kbd>↑</kbd>/<kbd>↓</kbd> соседний чат · <kbd>Esc</kbd> остановить</p></section>
    ${error && html`<div class="error-box" role="alert">${error}</div>`}
  <//>`;
}
