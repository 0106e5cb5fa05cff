// The agent's edits in the chat: loading a chat's edit history, matching
// each turn to its answer and each edit to its tool card, the diff of one
// edit (before and after, from the backups and the file), reverting an edit
// or a whole turn (and undoing that), and the panel of every file the chat
// changed.
import { html, useCallback, useEffect, useMemo, useRef, useState } from '../vendor/libs.js';
import { api, ApiError, q } from './api.js';
import { diffHunks, diffLines, diffStats } from './line_diff.js';

const CHANGED_SINCE = 'Файл изменён после правки агента';

// The history of a chat as the page uses it: turns by the index of the
// answer they belong to, and the answer's edits by step.
export function indexEdits(data, messages) {
  const byAnswer = new Map();
  if (!data || !Array.isArray(data.turns)) return { turns: [], byAnswer };
  for (const turn of data.turns) {
    if (turn.kind !== 'agent') continue;
    const i = turn.message_index;
    const asked = messages[i];
    const answer = messages[i + 1];
    // A turn belongs to an answer while the question it answered is still
    // the one in the chat (an edited question starts a new turn).
    if (asked && asked.role === 'user' && asked.timestamp === turn.asked_at && answer && answer.role === 'assistant') {
      byAnswer.set(i + 1, turn);
    }
  }
  return { turns: data.turns, byAnswer };
}

// The open chat's edit history, read again whenever an answer ends:
// { editsIndex } as indexEdits gives it, and { history } whose revert(target)
// reverts an edit or a turn (target { edit } or { turn }), tells
// noteWrites(paths, 'revert') which files it wrote and reads the history
// again, and whose reload() reads it again.
export function useEditHistory(chat, busy, { noteWrites, fail }) {
  const [edits, setEdits] = useState(null);
  const chatId = chat && chat.id;
  const chatIdRef = useRef(null);
  chatIdRef.current = chatId;
  const loadEdits = useCallback(async (id) => {
    if (!id) { setEdits(null); return; }
    try {
      const data = await api.get(`/api/chats/${id}/edits`);
      setEdits((old) => (chatIdRef.current === id ? data : old));
    } catch (e) {
      setEdits(null);
    }
  }, []);
  useEffect(() => {
    if (!chatId) setEdits(null);
    else if (!busy) loadEdits(chatId);
  }, [chatId, busy]);
  const editsIndex = useMemo(() => indexEdits(edits && edits.chat_id === chatId ? edits : null,
    (chat && chat.messages) || []), [edits, chat]);
  const history = useMemo(() => ({
    reload: () => loadEdits(chatId),
    revert: async (target) => {
      if (!chatId) return;
      try {
        const done = await revertEdits(chatId, target);
        if (done) {
          noteWrites((done.reverted || []).map((e) => e.path).filter(Boolean), 'revert');
          await loadEdits(chatId);
        }
      } catch (e) {
        fail(e);
        loadEdits(chatId);
      }
    },
  }), [chatId]);
  return { editsIndex, history };
}

// Every file the chat changed, with its edits in order (reverts included).
export function changedFiles(turns) {
  const files = new Map();
  for (const turn of turns) {
    for (const edit of turn.edits) {
      if (!files.has(edit.path)) files.set(edit.path, []);
      files.get(edit.path).push(edit);
    }
  }
  return [...files.entries()].map(([path, edits]) => ({ path, edits }));
}

async function textOf(loader) {
  try {
    return (await loader()).content;
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return '';
    throw e;
  }
}

// Before and after of one edit: the backup it made (empty for a new file),
// and what it wrote (the next edit's backup, else the file as it is now).
async function loadSides(edit) {
  const backup = (path) => () => api.get(`/api/edits/backup?path=${q(path)}`);
  const before = edit.backup ? await textOf(backup(edit.backup)) : '';
  let after = '';
  if (edit.sha256 !== null) {
    after = edit.after_backup ? await textOf(backup(edit.after_backup))
      : await textOf(() => api.get(`/api/file?path=${q(edit.path)}`));
  }
  return { before, after };
}

export function DiffView({ edit }) {
  const [state, setState] = useState({ loading: true });
  useEffect(() => {
    let live = true;
    loadSides(edit).then(
      (sides) => live && setState({ sides }),
      (e) => live && setState({ error: e.message }));
    return () => { live = false; };
  }, [edit.id]);
  if (state.loading) return html`<div class="diff-note" role="status">Загружаю изменения…</div>`;
  if (state.error) return html`<div class="error-box" role="alert">${state.error}</div>`;
  const ops = diffLines(state.sides.before, state.sides.after);
  const hunks = diffHunks(ops);
  const { added, removed } = diffStats(ops);
  const late = edit.sha256 !== null && !edit.after_backup && !edit.current;
  return html`<div class="file-diff" role="region" aria-label=${`Изменения ${edit.path}`}>
    <div class="diff-note">
      ${edit.backup ? '' : 'Новый файл. '}${edit.sha256 === null ? 'Файл убран в резервные копии. ' : ''}
      <span class="add-count">+${added}</span> <span class="del-count">−${removed}</span>
      ${late ? html` · <span class="warn">файл изменён после правки: показана текущая версия</span>` : ''}
    </div>
    ${hunks.length === 0
      ? html`<div class="diff-note">Содержимое не изменилось</div>`
      : html`<${DiffHunks} hunks=${hunks} />`}
  </div>`;
}

// The hunks of a line diff (diffHunks) as the edit cards show them; the
// editor's save conflict shows its comparison the same way.
export function DiffHunks({ hunks, label }) {
  return html`<pre class="diff" aria-label=${label}>${hunks.map((h) => html`<span class="hunk">@@ −${h.oldStart} +${h.newStart} @@\n</span>${h.lines.map(
    (l) => html`<span class=${l.type}>${l.type === 'add' ? '+' : l.type === 'del' ? '−' : ' '} ${l.text}\n</span>`)}`)}</pre>`;
}

// Sends a revert; a file changed since is reverted only after the user
// agrees (its current text goes to the backups first, like every revert).
export async function revertEdits(chatId, target) {
  const body = { chat_id: chatId, ...target };
  try {
    return await api.post('/api/edits/revert', body);
  } catch (e) {
    if (!(e instanceof ApiError) || e.status !== 409 || !e.message.startsWith(CHANGED_SINCE)) throw e;
    const ok = window.confirm(`${e.message.split('. ')[0]}.\n\nОткатить всё равно? Текущая версия файла сохранится в резервных копиях.`);
    if (!ok) return null;
    return api.post('/api/edits/revert', { ...body, force: true });
  }
}

// The buttons of a write_file or patch_file card with its journal entry.
export function EditActions({ edit, history }) {
  const [open, setOpen] = useState(false);
  if (!edit || !history) return null;
  // A history line that names a file outside the project, or a backup
  // outside its backups, is never reverted nor opened.
  if (edit.damaged) {
    return html`<div class="edit-actions"><span class="edit-state warn" title=${edit.damage || ''}>запись истории повреждена: откат недоступен</span></div>`;
  }
  return html`<div class="edit-actions">
    <button class="link" aria-expanded=${open} onClick=${() => setOpen(!open)}>${open ? 'Скрыть изменения' : 'Показать изменения'}</button>
    ${edit.reverted
      ? html`<span class="edit-state">откачено</span>
        <button class="link" onClick=${() => history.revert({ edit: edit.reverted_by })}>Вернуть правку</button>`
      : html`<button class="link" onClick=${() => history.revert({ edit: edit.id })}>Откатить</button>
        ${!edit.current && html`<span class="edit-state warn">файл изменён после правки</span>`}`}
    ${open && html`<${DiffView} edit=${edit} />`}
  </div>`;
}

// Under an answer whose turn changed files.
export function TurnActions({ turn, history }) {
  if (!turn || !history || !turn.edits.length) return null;
  const files = new Set(turn.edits.map((e) => e.path)).size;
  if (turn.reverted) {
    return html`<div class="turn-actions"><span class="edit-state">Ход откачен</span>
      ${turn.reverted_by_turn && html`<button class="link" onClick=${() => history.revert({ turn: turn.reverted_by_turn })}>Вернуть изменения хода</button>`}</div>`;
  }
  // A turn whose every line is damaged has nothing that may be reverted.
  const revertable = turn.edits.some((e) => !e.damaged);
  return html`<div class="turn-actions">
    <span class="edit-state">Изменено файлов: ${files}</span>
    ${revertable
      ? html`<button onClick=${() => history.revert({ turn: turn.turn })}>Откатить весь ход</button>`
      : html`<span class="edit-state warn">история хода повреждена: откат недоступен</span>`}</div>`;
}

// The panel of every file the chat changed, each edit with its diff.
export function ChangesPanel({ turns, history }) {
  const files = changedFiles(turns || []);
  const [open, setOpen] = useState(null);
  if (!files.length) return html`<p class="diff-note">Агент ещё не менял файлы в этом чате.</p>`;
  return html`<ul class="changes" aria-label="Изменённые файлы">
    ${files.map((f) => html`<li class="changed-file">
      <div class="changed-head"><code>${f.path}</code>
        <span class="edit-state">правок: ${f.edits.length}</span></div>
      <ol class="changed-edits">${f.edits.map((e) => html`<li>
        <span class="edit-kind">${e.tool === 'revert' ? 'откат' : e.created ? 'создан' : e.tool === 'patch_file' ? 'правка' : 'запись'}</span>
        <span class="edit-time">${(e.at || '').slice(11, 19)}</span>
        ${e.reverted && html`<span class="edit-state">откачено</span>`}
        ${e.damaged
          ? html`<span class="edit-state warn" title=${e.damage || ''}>запись повреждена: откат недоступен</span>`
          : html`<button class="link" aria-expanded=${open === e.id} onClick=${() => setOpen(open === e.id ? null : e.id)}>
          ${open === e.id ? 'Скрыть' : 'Показать изменения'}</button>
        ${e.reverted
          ? html`<button class="link" onClick=${() => history.revert({ edit: e.reverted_by })}>Вернуть</button>`
          : html`<button class="link" onClick=${() => history.revert({ edit: e.id })}>${e.tool === 'revert' ? 'Отменить откат' : 'Откатить'}</button>`}
        ${open === e.id && html`<${DiffView} edit=${e} />`}`}
      </li>`)}</ol>
    </li>`)}
  </ul>`;
}
