// Editing an earlier message drops it and every later turn. When those turns
// changed files that still hold what the agent wrote, the user is asked
// first: revert the dropped turns (last first) and send, keep the files and
// send, or cancel (the text stays in the edit box). What was reverted, or
// kept, is said in a note above the chat; a revert that fails (a file
// changed since, any other error) stops and asks again before anything is
// sent.
import { html, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from '../vendor/libs.js';
import { api, ApiError } from './api.js';
import { Dialog } from './dialogs.js';

const CHANGED_SINCE = 'Файл изменён после правки агента';
const ALREADY_REVERTED = 'Этот ход уже откачен';

export const REVERT_TITLE = 'Откатить изменения удаляемых ходов?';

// "1 файла", "2 файлов", "21 файла" (the genitive after "изменения").
function filesOf(n) {
  return `${n} ${n % 10 === 1 && n % 100 !== 11 ? 'файла' : 'файлов'}`;
}

// What editing the user's message `index` drops from the edit history
// `data` (GET /api/chats/<id>/edits) of a chat with `messages`:
// { turns: the turn ids to revert, the last first; files: [{ path, created }]
// the files those turns changed that still hold what they wrote }.
//
// A dropped turn is an agent turn that answered one of the messages from
// `index` on as it is in the chat now (a turn of a message edited before
// was dropped then, and its files were kept or reverted then). A file counts
// when its last edit of the dropped turns that is neither reverted nor
// damaged still holds what it wrote; an earlier edit of the same file in
// those turns is reverted with it (it meets its own text once the later one
// is undone). A file changed since by someone else is not offered.
export function droppedChanges(data, messages, index) {
  const none = { turns: [], files: [] };
  if (!data || !Array.isArray(data.turns) || !Array.isArray(messages)) return none;
  const dropped = data.turns.filter((t) => {
    if (t.kind !== 'agent' || !Number.isInteger(t.message_index) || t.message_index < index) return false;
    const asked = messages[t.message_index];
    return !!asked && asked.role === 'user' && asked.timestamp === t.asked_at;
  });
  // The live edits of each path in the order they were written.
  const byPath = new Map();
  for (const turn of dropped) {
    for (const edit of turn.edits || []) {
      if (edit.tool === 'revert' || edit.reverted || edit.damaged || !edit.path) continue;
      if (!byPath.has(edit.path)) byPath.set(edit.path, []);
      byPath.get(edit.path).push({ edit, turn: turn.turn });
    }
  }
  const files = [];
  const turns = new Set();
  for (const [path, edits] of byPath) {
    if (!edits.at(-1).edit.current) continue;
    files.push({ path, created: !!edits[0].edit.created });
    for (const e of edits) turns.add(e.turn);
  }
  if (!files.length) return none;
  return { turns: dropped.map((t) => t.turn).filter((t) => turns.has(t)).reverse(), files };
}

// The files named by a 409 "Файл изменён после правки агента: a, b. Откат
// не выполнен; ...".
function changedSince(message) {
  const rest = message.slice(CHANGED_SINCE.length).replace(/^:\s*/, '');
  const end = rest.indexOf('. Откат');
  return end >= 0 ? rest.slice(0, end) : rest;
}

// `hint`: say which files are new (reverting moves them into the backups).
function FileList({ files, label, hint }) {
  return html`<ul class="revert-files" aria-label=${label}>
    ${files.map((f) => html`<li><code>${f.path}</code>${hint && f.created ? html` <span class="edit-state">новый файл: будет убран в резервные копии</span>` : ''}</li>`)}
  </ul>`;
}

// The question and, while reverting, its progress and failures.
// view: { stage: 'ask' | 'working' | 'conflict' | 'error', files, reverted
// (paths), stayed (files), changed (text), error (text) }.
function RevertDialog({ view, choose }) {
  const first = useRef(null);
  // The first choice takes the focus as the dialog shows (the edit box had it).
  useLayoutEffect(() => { if (first.current) first.current.focus(); }, [view.stage]);
  const working = view.stage === 'working';
  // Closing the dialog (Esc, ✕, outside) is "Отмена", except while a revert runs.
  const close = () => { if (!working) choose('cancel'); };
  const done = view.reverted && view.reverted.length > 0 && html`<p class="ok" role="status">Уже откачены изменения ${filesOf(view.reverted.length)}: ${view.reverted.join(', ')}.</p>`;
  const stayed = view.stayed && view.stayed.length > 0 && html`<p>Пока не откачены:</p>
    <${FileList} files=${view.stayed} label="Файлы, которые не откачены" />`;
  let body;
  if (view.stage === 'conflict') {
    body = html`<div class="error-box" role="alert">Файл изменён после правки агента: ${view.changed}. Этот ход не откачен.</div>
      ${done}${stayed}
      <p class="diff-note">«Откатить всё равно» сохранит текущие версии в резервных копиях. «Отмена» не отправит сообщение;
        уже откаченные файлы останутся откаченными.</p>
      <div class="row-actions">
        <button class="primary" ref=${first} onClick=${() => choose('force')}>Откатить всё равно</button>
        <button onClick=${() => choose('keep')}>Оставить файлы и отправить</button>
        <button onClick=${() => choose('cancel')}>Отмена</button>
      </div>`;
  } else if (view.stage === 'error') {
    body = html`<div class="error-box" role="alert">Не удалось откатить изменения: ${view.error}</div>
      ${done}${stayed}
      <p class="diff-note">Сообщение не отправлено. «Отмена» оставит его в поле изменения.</p>
      <div class="row-actions">
        <button class="primary" ref=${first} onClick=${() => choose('retry')}>Повторить</button>
        <button onClick=${() => choose('keep')}>Оставить файлы и отправить</button>
        <button onClick=${() => choose('cancel')}>Отмена</button>
      </div>`;
  } else {
    body = html`<p>Прежнее сообщение и все ответы после него будут удалены. Удаляемые ходы изменили эти файлы:</p>
      <${FileList} files=${view.files} label="Файлы удаляемых ходов" hint />
      ${working && html`<p class="diff-note" role="status">Откатываю изменения…</p>`}
      <div class="row-actions">
        <button class="primary" ref=${first} disabled=${working} onClick=${() => choose('revert')}>Откатить и отправить</button>
        <button disabled=${working} onClick=${() => choose('keep')}>Оставить файлы</button>
        <button disabled=${working} onClick=${() => choose('cancel')}>Отмена</button>
      </div>`;
  }
  return html`<${Dialog} title=${REVERT_TITLE} onClose=${close}>
    <div class="revert-dialog">${body}</div>
  <//>`;
}

// The note that says what became of the dropped turns' files.
function RevertNote({ text, onClose }) {
  return html`<div class="revert-note" role="status">${text}
    <button class="icon" aria-label="Скрыть" onClick=${onClose}>✕</button></div>`;
}

// state: { chat, busy } of this render. deps: { edit(index, text, original)
// (the action that sends the edit), noteWrites(paths, kind), reloadEdits() }.
// Gives { edit } to use in place of the action (resolves to false when
// nothing was sent: the edit box keeps its text), and { dialog, note } to
// render.
export function useEditRevert(state, { edit, noteWrites, reloadEdits }) {
  const latest = useRef(state);
  latest.current = state;
  const deps = useRef(null);
  deps.current = { edit, noteWrites, reloadEdits };
  const [view, setView] = useState(null);
  const [note, setNote] = useState(null);  // { chatId, text }
  const answer = useRef(null);
  const pending = useRef(false);

  const ask = (next) => new Promise((resolve) => {
    answer.current = resolve;
    setView(next);
  });
  const choose = useCallback((choice) => {
    const resolve = answer.current;
    answer.current = null;
    if (resolve) resolve(choice);
  }, []);

  const guarded = useCallback(async (index, text, original) => {
    const { chat, busy } = latest.current;
    if (!chat || busy || pending.current) return false;
    pending.current = true;
    // Where the user was (the edit box, its button): the focus goes back
    // there when nothing is sent.
    const from = document.activeElement;
    let sent = false;
    try {
      let data = null;
      try {
        data = await api.get(`/api/chats/${chat.id}/edits`);
      } catch (e) {
        data = null;  // no history (no project open): nothing to offer
      }
      const plan = droppedChanges(data, chat.messages, index);
      if (!plan.files.length) {
        deps.current.edit(index, text, original);
        sent = true;
        return true;
      }
      // Sends the edit if the same chat is still open and idle.
      const send = () => {
        const now = latest.current;
        if (!now.chat || now.chat.id !== chat.id || now.busy) return false;
        deps.current.edit(index, text, original);
        sent = true;
        return true;
      };
      const say = (text) => setNote({ chatId: chat.id, text });
      let choice = await ask({ stage: 'ask', files: plan.files });
      if (choice === 'cancel') return false;
      if (choice === 'keep') {
        say(`Файлы удалённых ходов оставлены как есть: ${plan.files.map((f) => f.path).join(', ')}.`);
        return send();
      }
      const reverted = new Set();
      const stayedFiles = () => plan.files.filter((f) => !reverted.has(f.path));
      let force = false;
      let failed = false;
      for (let i = 0; i < plan.turns.length;) {
        setView({ stage: 'working', files: plan.files });
        try {
          const done = await api.post('/api/edits/revert', { chat_id: chat.id, turn: plan.turns[i], ...(force ? { force: true } : {}) });
          const paths = (done.reverted || []).map((e) => e.path).filter(Boolean);
          paths.forEach((p) => reverted.add(p));
          deps.current.noteWrites(paths, 'revert');
          i += 1;
          force = false;
          continue;
        } catch (e) {
          const conflict = e instanceof ApiError && e.status === 409;
          if (conflict && e.message.startsWith(ALREADY_REVERTED)) {
            i += 1;  // reverted meanwhile (another window): nothing left to do
            continue;
          }
          const shown = { reverted: [...reverted], stayed: stayedFiles() };
          choice = conflict && e.message.startsWith(CHANGED_SINCE)
            ? await ask({ stage: 'conflict', changed: changedSince(e.message), ...shown })
            : await ask({ stage: 'error', error: e.message || String(e), ...shown });
          if (choice === 'force') force = true;
          if (choice === 'force' || choice === 'retry') continue;
          failed = true;
          break;
        }
      }
      setView(null);
      if (reverted.size || failed) deps.current.reloadEdits();
      const summary = reverted.size
        ? `Откачены изменения ${filesOf(reverted.size)}: ${[...reverted].join(', ')}.`
        : 'Изменения файлов не откачены.';
      const stayed = stayedFiles();
      const left = stayed.length ? ` Остались как есть: ${stayed.map((f) => f.path).join(', ')}.` : '';
      if (failed && choice === 'cancel') {
        say(`${summary}${left} Сообщение не отправлено.`);
        return false;
      }
      say(`${summary}${left}`);
      return send();
    } finally {
      answer.current = null;
      setView(null);
      pending.current = false;
      if (!sent && from && from.isConnected) setTimeout(() => from.isConnected && from.focus());
    }
  }, []);

  // The note belongs to its chat: another chat opened clears it.
  const chatId = state.chat && state.chat.id;
  useEffect(() => { setNote((n) => (n && n.chatId === chatId ? n : null)); }, [chatId]);
  const shownNote = note && note.chatId === chatId ? note : null;
  const closeNote = useCallback(() => setNote(null), []);
  return useMemo(() => ({
    edit: guarded,
    dialog: view && html`<${RevertDialog} view=${view} choose=${choose} />`,
    note: shownNote && html`<${RevertNote} text=${shownNote.text} onClose=${closeNote} />`,
  }), [view, shownNote]);
}
