// One tool call of the agent as a card: the tool (by the label the backend
// gives it: js/tools.js, handed down through ToolsContext), its arguments,
// and once it ended whether it worked and its summary (in Russian:
// js/tool_summary.js).
// patch_file shows its change as a diff, write_file the written path,
// run_command the command; the whole result opens on request. A stored
// write_file or patch_file card also offers the edit's diff and its revert.
import { createContext, html, useContext } from '../vendor/libs.js';
import { EditActions } from './edits.js';
import { toolSummary } from './tool_summary.js';
import { toolLabel } from './tools.js';

// The backend's list of tools (see tools.js); empty until it has arrived.
export const ToolsContext = createContext([]);

// The arguments' names as the card shows them; others stay as they are.
const ARG_LABELS = {
  path: 'путь', depth: 'глубина', include_hidden: 'скрытые', query: 'запрос', glob: 'маска',
  max_results: 'не больше', start_line: 'с строки', max_lines: 'строк', count: 'замен',
  model: 'модель', prompt: 'вопрос', num_results: 'результатов', gl: 'страна', hl: 'язык',
  cwd: 'папка', timeout_seconds: 'предел, с', create_dirs: 'создать папки',
};

function argValue(v) {
  if (typeof v === 'string') return v;
  if (typeof v === 'boolean') return v ? 'да' : 'нет';
  return JSON.stringify(v);
}

function lines(text) {
  return String(text ?? '').split('\n');
}

// The change of patch_file: the text found, then its replacement.
export function PatchDiff({ args }) {
  return html`<pre class="diff" aria-label="Изменение">${lines(args.find).map(
    (l) => html`<span class="del">- ${l}\n</span>`)}${lines(args.replace).map(
    (l) => html`<span class="add">+ ${l}\n</span>`)}</pre>`;
}

function ArgsView({ tool, args }) {
  if (!args || typeof args !== 'object') return null;
  if (tool === 'patch_file') {
    return html`<div class="tool-path">${args.path}</div><${PatchDiff} args=${args} />`;
  }
  if (tool === 'write_file') return html`<div class="tool-path">${args.path}</div>`;
  if (tool === 'run_command') return html`<pre class="command">$ ${args.command}</pre>`;
  const text = Object.entries(args).map(([k, v]) => `${ARG_LABELS[k] || k}: ${argValue(v)}`);
  return text.length ? html`<div class="tool-args">${text.join(' · ')}</div>` : null;
}

// What the model was given, opened on request: a command's output as it
// ran, a read file's text, other results as indented JSON.
function FullResult({ result }) {
  if (!result) return null;
  let shown = result;
  try {
    const outcome = JSON.parse(result);
    const value = outcome && typeof outcome.result === 'object' && outcome.result ? outcome.result : outcome;
    if (value && typeof value === 'object') {
      const parts = [];
      if (typeof value.stdout === 'string' && value.stdout) parts.push(value.stdout);
      if (typeof value.stderr === 'string' && value.stderr) parts.push(`[stderr]\n${value.stderr}`);
      if (typeof value.content === 'string' && value.content) parts.push(value.content);
      shown = parts.length ? parts.join('\n') : JSON.stringify(outcome, null, 2);
    }
  } catch (e) { /* cut short, or not JSON: shown as it is */ }
  return html`<details class="tool-result"><summary>Полный результат</summary><pre>${shown}</pre></details>`;
}

export function ToolCard({ step, edit, history }) {
  const state = step.ok === undefined ? 'running' : step.ok ? 'ok' : 'failed';
  const tools = useContext(ToolsContext);
  const label = (step.tool && toolLabel(tools, step.tool)) || 'Инструмент';
  const summary = toolSummary(step);
  // A command's output is folded; a refusal stays in view.
  const folded = (step.tool === 'run_command' && step.ok !== false) || summary.length > 160;
  return html`<div class=${`tool-card state-${state}`} role="group" aria-label=${`Инструмент: ${label}`}>
    <div class="tool-head">
      <span class="tool-state" aria-hidden="true">${state === 'running' ? '◌' : state === 'ok' ? '✓' : '✕'}</span>
      <span class="tool-name" title=${step.tool}>${label}</span>
      <span class="tool-status">${state === 'running' ? 'выполняется…' : state === 'ok' ? 'готово'
        : step.declined ? 'не выполнено' : 'ошибка'}</span>
    </div>
    <${ArgsView} tool=${step.tool} args=${step.args} />
    ${summary && (folded
      ? html`<details class="tool-summary"><summary>Результат</summary><pre>${summary}</pre></details>`
      : html`<div class="tool-summary">${summary}</div>`)}
    <${FullResult} result=${step.result} />
    ${edit && html`<${EditActions} edit=${edit} history=${history} />`}
  </div>`;
}
