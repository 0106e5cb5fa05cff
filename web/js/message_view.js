// The messages of a chat: the user's (with edit), the assistant's rendered
// markdown with its tool cards and folded drafts, and the live turn while it
// streams (rendered at most once per animation frame). A failure that ended
// an answer is told as failure.js sorts it, the backend's text folded away.
// A long chat renders only the messages near the view (useMessageWindow).
import { Component, html, useEffect, useLayoutEffect, useMemo, useRef, useState } from '../vendor/libs.js';
import { markdownHtml, StreamingMarkdown } from './markdown.js';
import { useTurn } from './live_turn.js';
import { ToolCard } from './tool_card.js';
import { ApprovalCard } from './approval_card.js';
import { TurnActions } from './edits.js';
import { formatWhen } from './format.js';
import { copyText } from './clipboard.js';
import { classifyFailure } from './failure.js';
import { FailureView } from './failure_view.js';
import { AnswerFigures, Reasoning, StepLimitNote, TurnProgress } from './turn_figures.js';

// Copy buttons inside rendered code blocks.
export function onCodeCopyClick(event) {
  const button = event.target.closest && event.target.closest('.copy-code');
  if (!button) return;
  const pre = button.parentElement;
  const code = pre.querySelector('code');
  copyText((code || pre).textContent.replace(/Копировать$/, ''));
  button.textContent = 'Скопировано';
  setTimeout(() => { button.textContent = 'Копировать'; }, 1200);
}

// A finished message's text, rendered once per text (see markdownHtml).
function Markdown({ text }) {
  return html`<div class="markdown" dangerouslySetInnerHTML=${{ __html: markdownHtml(text) }}></div>`;
}

function LiveMarkdown({ text }) {
  const ref = useRef(null);
  const renderer = useRef(null);
  const frame = useRef(0);
  const latest = useRef(text);
  latest.current = text;
  useEffect(() => {
    renderer.current = new StreamingMarkdown(ref.current);
    return () => cancelAnimationFrame(frame.current);
  }, []);
  useEffect(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      renderer.current.update(latest.current);
    });
  }, [text]);
  return html`<div class="markdown live" ref=${ref}></div>`;
}

function Thoughts({ thoughts }) {
  if (!thoughts || !thoughts.length) return null;
  return html`<details class="thoughts"><summary>Черновые мысли (${thoughts.length})</summary>
    ${thoughts.map((t) => html`<p>${t.content}</p>`)}</details>`;
}

// The time of today's messages; the day too (and the year) for older ones.
const time = (ts) => formatWhen(ts);

function UserMessage({ message, index, onEdit }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(message.content);
  if (editing) {
    // A send the user called off (onEdit resolves to false) keeps the box and its text.
    const submit = async () => {
      if (!text.trim()) return;
      setEditing(await onEdit(index, text.trim(), message) === false);
    };
    return html`<article class="message user editing" aria-label="Изменение сообщения">
      <textarea class="edit-box" aria-label="Новый текст сообщения" value=${text}
        onInput=${(e) => setText(e.target.value)}
        onKeyDown=${(e) => {
          if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); submit(); }
          if (e.key === 'Escape') { e.stopPropagation(); setEditing(false); }
        }} />
      <div class="row-actions">
        <button class="primary" onClick=${submit}>Отправить заново</button>
        <button onClick=${() => setEditing(false)}>Отмена</button>
      </div>
    </article>`;
  }
  return html`<article class="message user" aria-label="Сообщение пользователя">
    <div class="bubble">${message.content}</div>
    ${message.attachments && message.attachments.length > 0 && html`<div class="chips">${message.attachments.map(
      (a) => html`<span class="chip" title=${a.path}>${a.name}</span>`)}</div>`}
    <div class="meta">${message.edited ? 'изменено · ' : ''}${time(message.timestamp)}
      <button class="link edit-message" onClick=${() => { setText(message.content); setEditing(true); }}
        aria-label="Изменить сообщение">Изменить</button></div>
  </article>`;
}

// The journal entry of step `k` of a turn: what that call wrote.
function editOf(turnEdits, k) {
  return turnEdits ? turnEdits.edits.find((e) => e.step === k && e.tool !== 'revert') : undefined;
}

// How an answer that ended early is marked: the user's Stop is a plain
// note, an answer cut off (the page closed, a failure) says so and why.
// (An answer cut off by a failure is told by EndedByFailure instead.)
export function endedNote(message) {
  if (!message || !message.ended) return '';
  if (message.ended === 'stopped') return 'Остановлено';
  return message.error ? `Прервано: ${message.error}` : 'Прервано: ответ оборвался, пока страница была закрыта';
}

// context: { endpoint, keyConfigured, model } for classifyFailure.
function EndedByFailure({ error, context }) {
  const failure = useMemo(() => classifyFailure(error, 0, context), [error, context]);
  return html`<div class="turn-note ended" role="note"><${FailureView} failure=${failure} lead="Прервано: " /></div>`;
}

function AssistantMessage({ message, turnEdits, history, failureContext }) {
  const note = endedNote(message);
  return html`<article class="message assistant" aria-label="Ответ ассистента">
    <${Reasoning} text=${message.reasoning} />
    <${Thoughts} thoughts=${message.thoughts} />
    ${(message.steps || []).map((s, k) => html`<${ToolCard} step=${s} edit=${editOf(turnEdits, k)} history=${history} />`)}
    <${Markdown} text=${message.content} />
    ${note && (message.ended !== 'stopped' && message.error
    ? html`<${EndedByFailure} error=${message.error} context=${{ ...failureContext, model: message.model || failureContext.model }} />`
    : html`<div class="turn-note ended" role="note">${note}</div>`)}
    <${StepLimitNote} steps=${message.step_limit} />
    <${TurnActions} turn=${turnEdits} history=${history} />
    <${AnswerFigures} message=${message} />
    <div class="meta">${message.model || ''} · ${time(message.timestamp)}
      <button class="link" onClick=${() => copyText(message.content)} aria-label="Копировать ответ">Копировать</button></div>
  </article>`;
}

// The failure that ended a live turn, with "Повторить" when it may be asked again.
function TurnFailure({ error, context, onRetry }) {
  const failure = useMemo(() => classifyFailure(error, 0, context), [error, context]);
  return html`<div class="error-box failure-box" role="alert"><${FailureView} failure=${failure}>
    ${onRetry && html`<button type="button" onClick=${onRetry}>Повторить</button>`}<//></div>`;
}

// The live turn's tool steps, each after the approval it waited for (if any),
// and the approvals of steps not started yet at the end.
function StepsWithApprovals({ turn, onDecide }) {
  const approvals = turn.approvals || [];
  const card = (a) => html`<${ApprovalCard} key=${a.question.id} question=${a.question} outcome=${a.outcome}
    onDecide=${(approve) => onDecide(a.question.id, approve)} />`;
  const before = (k) => approvals.filter((a) => a.question.step === k).map(card);
  return html`${turn.steps.map((s, k) => html`${before(k)}<${ToolCard} step=${s} />`)}${
    approvals.filter((a) => !(a.question.step < turn.steps.length)).map(card)}`;
}

// failureContext: as EndedByFailure's; onRetry: asks again after a failure
// (absent while nothing can be asked again); onDecide(id, approve): posts the
// decision on a step that waits for approval.
export function LiveTurn({ turn, failureContext = {}, onRetry, onDecide }) {
  return html`<article class="message assistant live" aria-label="Ответ в работе" aria-busy=${!turn.finished}>
    <${TurnProgress} turn=${turn} />
    <${Reasoning} text=${turn.reasoning} live=${!turn.finished && !turn.text} />
    <${Thoughts} thoughts=${turn.thoughts} />
    <${StepsWithApprovals} turn=${turn} onDecide=${onDecide} />
    ${turn.text ? html`<${LiveMarkdown} text=${turn.text} />` : null}
    ${turn.thinking && !turn.text ? html`<div class="thinking" role="status">Думаю<span class="dots" aria-hidden="true"></span></div>` : null}
    ${turn.stepLimit > 0 && !turn.finished && html`<div class="turn-note step-limit" role="status">Все шаги
      (${turn.stepLimit}) использованы: агент подводит итог без инструментов.</div>`}
    ${turn.stopped && html`<div class="turn-note" role="status">Остановлено</div>`}
    ${turn.error && html`<${TurnFailure} error=${turn.error} context=${failureContext} onRetry=${onRetry} />`}
  </article>`;
}

// A stored message renders once: a streaming turn below it, or any other
// state change of the page, does not touch it again. (While an answer runs,
// editing is switched off by the list's "busy" class, not per message.)
class StoredMessage extends Component {
  shouldComponentUpdate(next) {
    const a = this.props.message;
    const b = next.message;
    const same = a === b || (a.role === b.role && a.content === b.content && a.timestamp === b.timestamp &&
      !!a.edited === !!b.edited && a.ended === b.ended && a.step_limit === b.step_limit &&
      (a.steps || []).length === (b.steps || []).length);
    return !same || next.index !== this.props.index || next.onEdit !== this.props.onEdit ||
      next.turnEdits !== this.props.turnEdits || (!!a.error && next.failureContext !== this.props.failureContext);
  }
  render({ message, index, onEdit, turnEdits, history, failureContext }) {
    return message.role === 'user'
      ? html`<${UserMessage} message=${message} index=${index} onEdit=${onEdit} />`
      : html`<${AssistantMessage} message=${message} turnEdits=${turnEdits} history=${history} failureContext=${failureContext} />`;
  }
}

const NO_CONTEXT = {};

// `edits` maps an answer's index to its turn of the edit history; `history`
// reverts edits and turns.
// How close to the end (px) still counts as reading the end.
const FOLLOW_SLACK = 48;

// Under the last message when no answer runs: an answer that ended early can
// go on ("Продолжить") or be asked for again ("Повторить"); a question left
// without any answer can be asked again.
function ResumeBar({ messages, onContinue, onRetry }) {
  const last = messages[messages.length - 1];
  if (!last) return null;
  const cut = last.role === 'assistant' && last.ended;
  const moreSteps = last.role === 'assistant' && !last.ended && last.step_limit > 0;
  const unanswered = last.role === 'user';
  if (!cut && !unanswered && !moreSteps) return null;
  const askedAt = cut || moreSteps ? messages.length - 2 : messages.length - 1;
  const question = messages[askedAt];
  const retry = question && question.role === 'user'
    ? html`<button onClick=${() => onRetry(askedAt, question.content, question)}>Повторить</button>` : null;
  return html`<div class="resume-bar" role="group" aria-label="Ответ не закончен">
    ${unanswered && html`<span class="turn-note">Ответа нет: он не был получен.</span>`}
    ${cut && html`<button class="primary" onClick=${onContinue} title="Модель продолжит с того места, где ответ оборвался">Продолжить</button>`}
    ${moreSteps && html`<button class="primary" onClick=${onContinue} title="Агент получит новые шаги и продолжит работу">Продолжить</button>`}
    ${retry}
  </div>`;
}

// An answer that a turn started before this page is still writing; the step
// it waits the user's approval for (pending), or the one just decided here
// (decided: { question, outcome }).
function RunningElsewhere({ onStop, pending, decided, onDecide }) {
  return html`<article class="message assistant live" aria-label="Ответ в работе" aria-busy="true">
    ${pending && html`<${ApprovalCard} key=${pending.id} question=${pending} outcome=${null}
      onDecide=${(approve) => onDecide(pending, approve)} />`}
    ${!pending && decided && html`<${ApprovalCard} key=${decided.question.id} question=${decided.question}
      outcome=${decided.outcome} />`}
    ${!pending && html`<div class="thinking" role="status">Ответ ещё пишется<span class="dots" aria-hidden="true"></span>${' '}— он
      появится здесь, когда будет готов.</div>`}
    <div class="row-actions"><button onClick=${onStop}>■ Остановить</button></div>
  </article>`;
}

// A chat longer than VIRTUAL_FROM messages renders only the messages in view
// and AROUND screens above and below it; the others are a spacer above and
// one below, as high as the messages they stand for (as measured when they
// were shown, else estimated from their text), so that the scrollbar and
// scrolling behave as with every message there. The window moves once what
// is in view comes within NEAR screens of its edge, and the browser's scroll
// anchoring keeps what the user reads in place when messages above it are
// put in or taken out. A message that holds the focus (one being edited)
// stays rendered wherever the view goes.
const VIRTUAL_FROM = 60;
const AROUND = 1.5;
const NEAR = 0.5;

// A message's height before it was ever shown (px): roughly its lines.
function estimateHeight(message) {
  const text = message.content || '';
  let lines = 1;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) lines++;
  lines += Math.floor(text.length / 110);
  if (message.role === 'user') return 46 + lines * 21;
  return 64 + lines * 22 + (message.steps ? message.steps.length * 46 : 0) +
    (message.thoughts && message.thoughts.length ? 32 : 0) + (message.reasoning ? 32 : 0);
}

// Which messages the list renders: { start, end } (end not included), the
// spacers' heights, and what the list does after a scroll or a render.
function useMessageWindow(box, chatId, messages, follow) {
  const [, bump] = useState(0);
  const n = messages.length;
  const heights = useRef(new Map());  // index → measured height
  const estimates = useMemo(() => messages.map(estimateHeight), [messages]);
  const state = useRef(null);
  // Which message an element is, for the measurements.
  const indexOf = useRef(new WeakMap());
  const heightOf = (i) => heights.current.get(i) ?? estimates[i];
  // The room between two messages (styles.css), read once the list is there.
  const gapRef = useRef(null);
  if (gapRef.current === null && box.current) gapRef.current = parseFloat(getComputedStyle(box.current).rowGap) || 0;
  const gap = gapRef.current ?? 14;
  // The last messages, as many as fill the view and AROUND screens above it.
  const tail = () => {
    const view = box.current ? box.current.clientHeight : window.innerHeight;
    let start = n;
    for (let y = 0; start > 0 && y < view * (1 + AROUND); ) y += heightOf(--start) + gap;
    return { start, end: n };
  };
  let r = state.current;
  if (!r || r.chatId !== chatId) {
    heights.current.clear();
    indexOf.current = new WeakMap();
    r = { chatId, n, ...(n > VIRTUAL_FROM ? tail() : { start: 0, end: n }) };
  } else if (r.n !== n) {
    // Messages came (the window that reached the old end reaches the new
    // one) or went (an edit dropped the later ones).
    if (n < r.n) for (const k of [...heights.current.keys()]) if (k >= n) heights.current.delete(k);
    let { start, end } = r;
    if (end >= r.n || end > n) end = n;
    if (n <= VIRTUAL_FROM) start = 0;
    if (start >= end) ({ start, end } = n > VIRTUAL_FROM ? tail() : { start: 0, end: n });
    r = { chatId, n, start, end };
  }
  state.current = r;

  const sizes = useRef(null);
  const frame = useRef(0);

  // Moves the window to what is in view now, if that is needed.
  const place = () => {
    frame.current = 0;
    const el = box.current;
    const cur = state.current;
    if (!el || !cur || cur.n <= VIRTUAL_FROM) return;
    const count = cur.n;
    const top = el.scrollTop;
    const view = el.clientHeight;
    const padding = parseFloat(getComputedStyle(el).paddingTop) || 0;
    // The messages between `from` and `to` (px from the list's top).
    const span = (from, to) => {
      let y = padding;
      let i = 0;
      while (i < count - 1 && y + heightOf(i) < from) y += heightOf(i++) + gap;
      let k = i;
      while (k < count && y <= to) y += heightOf(k++) + gap;
      return { start: i, end: Math.max(k, i + 1) };
    };
    const need = span(top - view * NEAR, top + view * (1 + NEAR));
    let { start, end } = cur;
    const wide = span(top - view * (AROUND + 2), top + view * (AROUND + 3));
    if (need.start < start || need.end > end || start < wide.start || end > wide.end) {
      ({ start, end } = span(top - view * AROUND, top + view * (1 + AROUND)));
    }
    if (follow.current) end = count;
    const focused = document.activeElement && document.activeElement.closest && document.activeElement.closest('.message');
    const pinned = focused ? indexOf.current.get(focused) : undefined;
    if (pinned !== undefined && pinned < count) {
      start = Math.min(start, pinned);
      end = Math.max(end, pinned + 1);
    }
    if (start !== cur.start || end !== cur.end) {
      state.current = { ...cur, start, end };
      bump((v) => v + 1);
    }
  };
  // A stable function (observers keep it), moving the window as of the
  // latest render.
  const latestPlace = useRef(place);
  latestPlace.current = place;
  const scheduled = useRef(null);
  if (!scheduled.current) {
    scheduled.current = () => {
      if (!frame.current) frame.current = requestAnimationFrame(() => latestPlace.current());
    };
  }
  const schedule = scheduled.current;
  useEffect(() => {
    sizes.current = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const i = indexOf.current.get(entry.target);
        if (i === undefined || !entry.target.isConnected) continue;
        const size = entry.borderBoxSize && entry.borderBoxSize[0];
        heights.current.set(i, size ? size.blockSize : entry.target.offsetHeight);
      }
      schedule();
    });
    return () => {
      sizes.current.disconnect();
      cancelAnimationFrame(frame.current);
    };
  }, []);
  // The rendered messages are measured, now and whenever they change size.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || !sizes.current) return;
    const { start, end } = state.current;
    let i = start;
    for (const child of el.children) {
      if (i >= end) break;
      if (child.classList.contains('message-spacer')) continue;
      if (indexOf.current.get(child) !== i) {
        if (indexOf.current.has(child)) sizes.current.unobserve(child);
        indexOf.current.set(child, i);
        sizes.current.observe(child);
      }
      i++;
    }
  });

  let above = 0;
  let below = 0;
  if (r.start > 0) {
    for (let i = 0; i < r.start; i++) above += heightOf(i) + gap;
    above -= gap;
  }
  if (r.end < n) {
    for (let i = r.end; i < n; i++) below += heightOf(i) + gap;
    below -= gap;
  }
  return { start: r.start, end: r.end, above, below, schedule };
}

// failureContext: { endpoint, keyConfigured, model } for the failures shown;
// unsent: the live turn failed before the backend took its question (it waits
// in the message box, and onResend sends it again). onDecide(id, approve):
// the decision on a step of the live turn; pendingApproval, decidedApproval
// and onDecideRunning(question, approve): the same for a turn an earlier page
// started (see RunningElsewhere). turnStore: the live turn (see live_turn.js),
// which only this list follows token by token.
export function MessageList({ chatId, messages, turnStore, onEdit, busy, edits, history, running, onContinue, onRetry,
  onStopRunning, failureContext = NO_CONTEXT, unsent, onResend, onDecide, pendingApproval, decidedApproval,
  onDecideRunning }) {
  const turn = useTurn(turnStore);
  const box = useRef(null);
  // The view follows the answer while the user stays at its end; scrolling
  // up leaves it where the user put it until they come back down, send a
  // message or open a chat.
  const follow = useRef(true);
  const shown = useMessageWindow(box, chatId, messages, follow);
  const onScroll = () => {
    const el = box.current;
    follow.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK;
    shown.schedule();
  };
  // Whatever changes what is shown (a token, a tool card, markdown filled in
  // after its render, the stored answer replacing the live one, a resize)
  // keeps the end in view while following.
  useEffect(() => {
    const el = box.current;
    const toEnd = () => {
      if (follow.current) el.scrollTop = el.scrollHeight;
    };
    const changes = new MutationObserver(toEnd);
    changes.observe(el, { childList: true, subtree: true, characterData: true });
    const resizes = new ResizeObserver(() => {
      toEnd();
      shown.schedule();
    });
    resizes.observe(el);
    toEnd();
    return () => {
      changes.disconnect();
      resizes.disconnect();
    };
  }, []);
  useEffect(() => {
    follow.current = true;
    box.current.scrollTop = box.current.scrollHeight;
  }, [chatId]);
  useEffect(() => {
    if (!busy) return;
    follow.current = true;
    box.current.scrollTop = box.current.scrollHeight;
  }, [busy]);
  // An error is always brought into view.
  const error = turn && turn.error;
  useEffect(() => {
    if (!error) return;
    const live = box.current.querySelector('.live .error-box');
    if (live) live.scrollIntoView({ block: 'nearest' });
  }, [error]);
  // A failed question the backend kept is asked again in its place, as
  // ResumeBar's "Повторить" does; one it never got is sent from the box again.
  let retryTurn = null;
  if (turn && turn.error && !busy && onRetry) {
    const last = messages[messages.length - 1];
    if (unsent) retryTurn = onResend;
    else if (last && last.role === 'user') retryTurn = () => onRetry(messages.length - 1, last.content, last);
  }
  // The stored messages do not change while an answer streams: the list
  // renders them again only when they, or the window over them, do.
  const { start, end, above, below } = shown;
  const stored = useMemo(() => html`
    ${above > 0 && html`<div class="message-spacer" key="above" aria-hidden="true" style=${`height: ${above}px`}></div>`}
    ${messages.slice(start, end).map((m, k) => html`<${StoredMessage} key=${start + k} message=${m} index=${start + k}
      onEdit=${onEdit} turnEdits=${edits && edits.get(start + k)} history=${history} failureContext=${failureContext} />`)}
    ${below > 0 && html`<div class="message-spacer" key="below" aria-hidden="true" style=${`height: ${below}px`}></div>`}`,
  [messages, start, end, above, below, onEdit, edits, history, failureContext]);
  return html`<div class=${`messages ${busy ? 'busy' : ''}`} ref=${box} onScroll=${onScroll} onClick=${onCodeCopyClick}>
    ${stored}
    ${turn && html`<${LiveTurn} turn=${turn} failureContext=${failureContext} onRetry=${retryTurn} onDecide=${onDecide} />`}
    ${!turn && running && html`<${RunningElsewhere} onStop=${onStopRunning} pending=${pendingApproval}
      decided=${decidedApproval} onDecide=${onDecideRunning} />`}
    ${!turn && !busy && !running && onContinue &&
      html`<${ResumeBar} messages=${messages} onContinue=${onContinue} onRetry=${onRetry} />`}
  </div>`;
}
