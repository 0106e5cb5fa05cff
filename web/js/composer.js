// The message box: Enter sends, Shift+Enter breaks the line; task modes,
// attached files as removable chips, the model, and the step limit.
import { html, useState } from '../vendor/libs.js';
import { memo } from './memo.js';
import { TASK_MODES } from './task_modes.js';

// Renders again only when its props change (not with every streamed token).
export const Composer = memo(function Composer({ busy, onSend, onStop, onAttach, attachments, onRemoveAttachment, models, modelsError,
                           model, onModel, maxSteps, onMaxSteps, tags, onToggleTag, inputRef }) {
  const [text, setText] = useState('');
  const [advanced, setAdvanced] = useState(false);
  const send = async () => {
    const value = text.trim();
    if (!value || busy) return;
    setText('');
    // A message the backend never got comes back into the box, unless the
    // user has typed something new meanwhile.
    const accepted = await onSend(value);
    if (accepted === false) setText((now) => (now ? now : value));
  };
  return html`<form class="composer" onSubmit=${(e) => { e.preventDefault(); send(); }} aria-label="Новое сообщение">
    <div class="modes" role="group" aria-label="Режимы задачи">
      ${TASK_MODES.map(([id, label]) => html`<button type="button" class=${`mode ${tags.includes(id) ? 'on' : ''}`}
        aria-pressed=${tags.includes(id)} onClick=${() => onToggleTag(id)}>${label}</button>`)}
    </div>
    ${attachments.length > 0 && html`<div class="chips" aria-label="Прикреплённые файлы">${attachments.map(
      (a, i) => html`<span class="chip" title=${a.path}>${a.name}
        <button type="button" class="chip-x" aria-label=${`Убрать ${a.name}`} onClick=${() => onRemoveAttachment(i)}>×</button></span>`)}</div>`}
    <textarea ref=${inputRef} class="input" rows="3" placeholder="Спросите о проекте… (Enter — отправить, Shift+Enter — новая строка)"
      aria-label="Сообщение" value=${text} onInput=${(e) => setText(e.target.value)}
      onKeyDown=${(e) => {
        if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); send(); }
      }}></textarea>
    <div class="composer-bar">
      <button type="button" onClick=${onAttach} aria-label="Прикрепить файл" title="Прикрепить файл">+ Файл</button>
      <label class="model-pick">Модель
        <select value=${model} onChange=${(e) => onModel(e.target.value)} aria-label="Модель">
          ${!models.some((m) => m.name === model) && html`<option value=${model}>${model}</option>`}
          ${models.map((m) => html`<option value=${m.name}>${m.name}</option>`)}
        </select>
      </label>
      ${modelsError && html`<span class="warn" role="status">${modelsError}</span>`}
      <button type="button" class="link" aria-expanded=${advanced} onClick=${() => setAdvanced(!advanced)}>Дополнительно</button>
      ${advanced && html`<label class="steps">Шагов инструментов
        <input type="number" min="1" max="14" value=${maxSteps} aria-label="Шагов инструментов"
          onInput=${(e) => onMaxSteps(Number(e.target.value) || 8)} /></label>`}
      <span class="spacer"></span>
      ${busy
        ? html`<button type="button" class="stop" onClick=${onStop} title="Остановить (Esc)">■ Остановить</button>`
        : html`<button type="submit" class="primary send" disabled=${!text.trim()}>Отправить</button>`}
    </div>
  </form>`;
});
