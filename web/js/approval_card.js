// A step of the agent that waits for the user's approval, as a card: what it
// would do (for write_file a line diff of the file's current text to the new
// one, for patch_file the text found and its replacement, for run_command the
// command and its folder, for web_search the query), the buttons "Разрешить"
// and "Отклонить" while it waits, and the decision once it is made.
//
// Props: question (the backend's {id, step, tool, args, preview}), outcome
// (null while undecided, else "approved", "declined", "timed_out" or
// "stopped"), onDecide(approve) -> a promise (the decision posted; a
// rejection's message is shown, and the buttons come back).
import { html, useState } from '../vendor/libs.js';
import { DiffHunks } from './edits.js';
import { diffHunks, diffLines, diffStats } from './line_diff.js';
import { PatchDiff } from './tool_card.js';

const ASKS = {
  write_file: 'Агент хочет записать файл',
  patch_file: 'Агент хочет изменить файл',
  run_command: 'Агент хочет выполнить команду',
  web_search: 'Агент хочет поискать в интернете',
};

const OUTCOMES = {
  approved: 'Разрешено: шаг выполняется.',
  declined: 'Отклонено: шаг не выполнен, агент продолжит без него.',
  timed_out: 'Ответа не было 30 минут: шаг отклонён.',
  stopped: 'Ответ остановлен: шаг не выполнен.',
};

function WriteProposal({ preview }) {
  const ops = diffLines(preview.old ?? '', preview.new ?? '');
  const hunks = diffHunks(ops);
  const { added, removed } = diffStats(ops);
  return html`<div class="tool-path">${preview.path}</div>
    <div class="diff-note">${preview.old === null || preview.old === undefined ? 'Новый файл (или его текст недоступен). ' : ''}
      <span class="add-count">+${added}</span> <span class="del-count">−${removed}</span></div>
    ${hunks.length
    ? html`<${DiffHunks} hunks=${hunks} label="Предлагаемые изменения" />`
    : html`<div class="diff-note">Содержимое не изменится</div>`}`;
}

function Proposal({ tool, preview = {} }) {
  if (tool === 'write_file') return html`<${WriteProposal} preview=${preview} />`;
  if (tool === 'patch_file') {
    return html`<div class="tool-path">${preview.path}</div><${PatchDiff} args=${preview} />`;
  }
  if (tool === 'run_command') {
    return html`<pre class="command" aria-label="Команда">$ ${preview.command}</pre>
      <div class="tool-args">Папка: ${preview.cwd || '.'}</div>`;
  }
  if (tool === 'web_search') return html`<div class="tool-args">Запрос: «${preview.query}»</div>`;
  return null;
}

export function ApprovalCard({ question, outcome, onDecide }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const decide = async (approve) => {
    setBusy(true);
    setError('');
    try {
      await onDecide(approve);
    } catch (e) {
      setError(`Решение не отправлено: ${e.message || e}. Попробуйте ещё раз.`);
      setBusy(false);
    }
  };
  const waiting = !outcome;
  return html`<div class=${`approval-card ${waiting ? 'waiting' : `decided ${outcome}`}`} role="group"
      aria-label="Подтверждение шага" aria-busy=${busy && waiting}>
    <div class="approval-head">${ASKS[question.tool] || `Агент хочет выполнить шаг ${question.tool}`}</div>
    <${Proposal} tool=${question.tool} preview=${question.preview} />
    ${waiting
    ? html`<div class="row-actions">
        <button class="primary" disabled=${busy} onClick=${() => decide(true)}>Разрешить</button>
        <button disabled=${busy} onClick=${() => decide(false)}>Отклонить</button>
        ${busy && html`<span class="turn-note" role="status">Отправляю решение…</span>`}
      </div>`
    : html`<div class="turn-note approval-result" role="status">${OUTCOMES[outcome] || OUTCOMES.declined}</div>`}
    ${error && html`<div class="error-box" role="alert">${error}</div>`}
  </div>`;
}
