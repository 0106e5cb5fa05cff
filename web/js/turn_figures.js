// What an answer shows about its own making: the model's reasoning, folded
// ("Размышления"); while it runs, the step it is on, the time it has taken
// and its speed; once saved, its speed, size and how full the model's
// context was. Counted figures are estimates (a streamed piece is taken for a
// token) and say so with "≈".
import { html, useEffect, useState } from '../vendor/libs.js';
import { formatSize } from './format.js';
import { tokensPerSecond } from './turn_reducer.js';

const INTEGER = new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 0 });
const ONE_DECIMAL = new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 1 });

// "≈ 23 ток/с", "≈ 4,5 ток/с"; empty without a rate.
export function formatRate(perSecond) {
  if (perSecond === null || perSecond === undefined || !Number.isFinite(perSecond) || perSecond <= 0) return '';
  return `≈\u00a0${(perSecond < 10 ? ONE_DECIMAL : INTEGER).format(perSecond)}\u00a0ток/с`;
}

// "0:07", "12:30", "1:02:03".
export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// The UTF-8 size of a text.
const byteSize = (text) => new TextEncoder().encode(text || '').length;

export function Reasoning({ text, live }) {
  if (!text || !text.trim()) return null;
  return html`<details class="reasoning"><summary>${live ? 'Размышляет…' : 'Размышления'}</summary>
    <div class="reasoning-text">${text.trim()}</div></details>`;
}

// The share of the context the conversation took, as a bar; only the count
// when the model server did not say how large the context is.
export function ContextBar({ tokens, length }) {
  if (!tokens) return null;
  const count = `≈\u00a0${INTEGER.format(tokens)}`;
  if (!length) return html`<span class="context-figure">контекст ${count} ток.</span>`;
  const share = Math.min(1, tokens / length);
  const percent = Math.round(share * 100);
  const label = `Контекст модели заполнен примерно на ${percent}%: ${count} из ${INTEGER.format(length)} токенов`;
  return html`<span class="context-figure" title=${label}>
    <span class=${`context-bar ${share > 0.9 ? 'full' : share > 0.7 ? 'high' : ''}`} role="meter" aria-label="Контекст модели"
      aria-valuemin="0" aria-valuemax=${length} aria-valuenow=${tokens} aria-valuetext=${label}>
      <span style=${`width: ${Math.max(2, percent)}%`}></span></span>
    контекст ${percent}% (${count} из ${INTEGER.format(length)})</span>`;
}

// The time since `since` (performance.now()), told again every second.
function Elapsed({ since }) {
  const [now, setNow] = useState(performance.now());
  useEffect(() => {
    const id = setInterval(() => setNow(performance.now()), 1000);
    return () => clearInterval(id);
  }, []);
  return html`<span class="elapsed">${formatElapsed(now - since)}</span>`;
}

// The running turn: "Шаг 2 из 8 · 0:14 · ≈ 23 ток/с" and the context.
export function TurnProgress({ turn }) {
  if (turn.finished) return null;
  const rate = formatRate(tokensPerSecond(turn));
  return html`<div class="turn-progress" role="status" aria-label="Ход ответа">
    ${turn.step > 0 && html`<span>Шаг ${turn.step}${turn.maxSteps ? ` из ${turn.maxSteps}` : ''}</span>`}
    ${turn.startedAt > 0 && html`<${Elapsed} since=${turn.startedAt} />`}
    ${rate && html`<span class="rate">${rate}</span>`}
    <${ContextBar} tokens=${turn.contextTokens} length=${turn.contextLength} />
  </div>`;
}

// A saved answer's figures: speed, tokens, size, context.
export function AnswerFigures({ message }) {
  const f = message.figures;
  if (!f || typeof f !== 'object') return null;
  const parts = [];
  const rate = formatRate(f.tokens_per_second);
  if (rate) parts.push(rate);
  if (f.tokens > 0) parts.push(`≈\u00a0${INTEGER.format(f.tokens)}\u00a0ток.`);
  const size = formatSize(byteSize(message.content));
  if (message.content && size) parts.push(size);
  return html`<div class="answer-figures" aria-label="Показатели ответа">
    ${parts.map((p) => html`<span>${p}</span>`)}
    <${ContextBar} tokens=${f.context_tokens} length=${f.context_length} />
  </div>`;
}

// An answer given after every step was used: it says so (the page's
// "Продолжить" under the last answer gives fresh steps).
export function StepLimitNote({ steps }) {
  if (!steps) return null;
  return html`<div class="turn-note step-limit" role="note">Агент использовал все шаги (${steps}) и ответил без
    инструментов. Чтобы он продолжил работу, нажмите «Продолжить».</div>`;
}
