// The agent's access level, always in view in the chat header and changed
// there: "Только проект" (files of the project, no commands), "Проект и
// команды" (commands too, confined to the project by the kernel) or "Полный
// доступ" (no sandbox). Full access is asked for in words before it is on.
import { html, useEffect, useState } from '../vendor/libs.js';
import { memo } from './memo.js';
import { api } from './api.js';

const LEVELS = [
  { id: 'project', label: 'Только проект', title: 'Агент читает и меняет файлы только в проекте; команды запрещены' },
  { id: 'commands', label: 'Проект и команды', title: 'Файлы проекта и команды, запертые ядром в папке проекта' },
  { id: 'full', label: 'Полный доступ', title: 'Без песочницы: файлы всего компьютера и любые команды' },
];

export function levelOf(access) {
  if (!access) return '';
  if (access.full_access) return 'full';
  return access.allow_commands ? 'commands' : 'project';
}

export function accessBody(level) {
  return { full_access: level === 'full', allow_commands: level !== 'project' };
}

// changed: a counter the page raises when access changed elsewhere (settings).
export const AccessLevel = memo(function AccessLevel({ changed = 0, onChange }) {
  const [access, setAccess] = useState(null);
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    api.get('/api/access').then(setAccess).catch(() => setAccess(null));
  }, [changed]);
  if (!access) return null;
  const level = levelOf(access);
  const apply = async (next) => {
    setAsking(false);
    setError('');
    try {
      const answer = await api.post('/api/access', accessBody(next));
      setAccess((before) => ({ ...before, ...answer }));
      if (onChange) onChange();
    } catch (e) {
      setError(`Уровень доступа не изменён: ${e.message}`);
    }
  };
  const choose = (next) => {
    if (next === level) return;
    if (next === 'full') setAsking(true); else apply(next);
  };
  const confined = access.commands_confined !== false;
  return html`<span class=${`access-level level-${level}`}>
    <select aria-label="Уровень доступа" value=${asking ? 'full' : level} onChange=${(e) => choose(e.target.value)}
      title=${(LEVELS.find((l) => l.id === level) || {}).title}>
      ${LEVELS.map((l) => html`<option value=${l.id} disabled=${l.id === 'commands' && !confined}>${l.label}${
        l.id === 'commands' && !confined ? ' (ядро без Landlock)' : ''}</option>`)}
    </select>
    ${asking && html`<span class="access-ask" role="alertdialog" aria-label="Включить полный доступ?">
      Полный доступ снимает песочницу: агент сможет читать и менять любые ваши файлы и запускать любые команды.
      <button class="danger" onClick=${() => apply('full')}>Включить</button>
      <button onClick=${() => setAsking(false)}>Отмена</button></span>`}
    ${error && html`<span class="access-error"><span role="alert">${error}</span>
      <button onClick=${() => setError('')}>Понятно</button></span>`}
  </span>`;
});
