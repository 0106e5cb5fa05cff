// The side panel: chats without a project, then the recent projects with
// their chats; open, forget, new chat, rename, delete, and a filter.
import { html, useState } from '../vendor/libs.js';
import { memo } from './memo.js';

function ChatItem({ chat, active, project, onOpen, onRename, onDelete }) {
  const [renaming, setRenaming] = useState(false);
  const [title, setTitle] = useState(chat.title);
  if (renaming) {
    const done = (save) => {
      setRenaming(false);
      if (save && title.trim() && title.trim() !== chat.title) onRename(chat, title.trim());
    };
    return html`<li class="chat-item renaming"><input class="rename" aria-label="Новое название чата" value=${title}
      ref=${(el) => el && el.focus()} onInput=${(e) => setTitle(e.target.value)} onBlur=${() => done(true)}
      onKeyDown=${(e) => {
        if (e.key === 'Enter') done(true);
        if (e.key === 'Escape') { e.stopPropagation(); done(false); }
      }} /></li>`;
  }
  return html`<li class=${`chat-item ${active ? 'active' : ''}`}>
    <button class="chat-open" aria-current=${active ? 'true' : 'false'} onClick=${() => onOpen(project, chat)}
      title=${chat.title}>${chat.title}</button>
    <span class="item-actions">
      <button class="icon" aria-label=${`Переименовать ${chat.title}`} title="Переименовать"
        onClick=${() => { setTitle(chat.title); setRenaming(true); }}>✎</button>
      <button class="icon" aria-label=${`Удалить ${chat.title}`} title="Удалить" onClick=${() => onDelete(project, chat)}>✕</button>
    </span>
  </li>`;
}

// Renders again only when its props change (not with every streamed token).
export const Sidebar = memo(function Sidebar({ projects, currentChatId, onOpenProject, onForget, onOpenChat, onNewChat, onRename, onDelete,
                          onBrowse, onPick, onSettings, health }) {
  const [filter, setFilter] = useState('');
  const needle = filter.trim().toLowerCase();
  return html`<nav class="sidebar" aria-label="Проекты и чаты">
    <div class="brand"><span class="logo" aria-hidden="true">◆</span> Halvane
      <button class="icon settings-btn" aria-label="Настройки" title="Настройки" onClick=${onSettings}>⚙</button></div>
    <div class="side-actions">
      <button class="primary" onClick=${onNewChat} title="Новый чат (Alt+N)">+ Новый чат</button>
      <button onClick=${onBrowse} title="Открыть папку проекта">Открыть папку…</button>
      <button onClick=${onPick} title="Системный выбор папки">Выбрать в системе…</button>
    </div>
    <input class="filter" type="search" placeholder="Фильтр чатов" aria-label="Фильтр чатов" value=${filter}
      onInput=${(e) => setFilter(e.target.value)} />
    <ul class="projects">
      ${projects.map((p) => {
        const chats = (p.chats || []).filter((c) => !needle || c.title.toLowerCase().includes(needle));
        return html`<li class=${`project ${p.current ? 'current' : ''} ${p.exists === false && !p.no_project ? 'missing' : ''}`}>
          <div class="project-head">
            <button class="project-open" onClick=${() => onOpenProject(p)} title=${p.path || 'Чаты без проекта'}
              aria-current=${p.current ? 'true' : 'false'}>${p.no_project ? '◇' : '▸'} ${p.name}</button>
            ${!p.no_project && html`<button class="icon" aria-label=${`Забыть проект ${p.name}`} title="Убрать из списка"
              onClick=${() => onForget(p)}>✕</button>`}
          </div>
          ${chats.length > 0 && html`<ul class="chats">${chats.map((c) => html`<${ChatItem} key=${c.id} chat=${c} project=${p}
            active=${c.id === currentChatId} onOpen=${onOpenChat} onRename=${onRename} onDelete=${onDelete} />`)}</ul>`}
        </li>`;
      })}
    </ul>
    <div class="side-foot"><a class="dash-link" href="/dashboard" title="Загрузка GPU, память и модели сервера">Панель GPU</a>
      <span role="status">${health}</span></div>
  </nav>`;
});
