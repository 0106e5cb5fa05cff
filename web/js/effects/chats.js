// The chats of the side panel: one opened (from the list, the address or
// Alt+Up/Down), a new one, renamed and deleted; and a chat whose answer a
// turn this page did not start is still writing (the page was reloaded
// mid-answer): it is read again until the answer is saved, its step waiting
// for approval decided, or the answer stopped.
import { api, q } from '../api.js';
import { savedModel } from '../model_choice.js';
import { failure } from '../page_reducer.js';
import { refreshProjects, sourcePath } from './projects.js';

const openId = (fx) => (fx.getState().chat ? fx.getState().chat.id : null);

// Reads the chat `id` again every moment until its turn has saved, as long
// as that chat stays open (fx.live.awaiting names the chat waited for, so
// that it is waited for once).
export async function awaitAnswer(fx, id) {
  if (fx.live.awaiting === id) return;
  fx.live.awaiting = id;
  try {
    for (;;) {
      await new Promise((r) => setTimeout(r, 700));
      if (openId(fx) !== id || fx.getState().busy) return;
      let record;
      try {
        record = await api.get(`/api/chats/${id}`);
      } catch (e) {
        continue;  // the backend may be busy or restarting: ask again
      }
      if (openId(fx) !== id) return;
      fx.dispatch({ type: 'chatPolled', record });
      if (!record.running) {
        fx.turn.dispatch({ type: 'clear' });
        await refreshProjects(fx).catch(() => {});
        return;
      }
    }
  } finally {
    if (fx.live.awaiting === id) fx.live.awaiting = '';
  }
}

// A chat opened from the list or the address: its own model, and its
// answer waited for when a turn still writes it.
export function showChat(fx, record) {
  fx.dispatch({ type: 'chat', chat: record });
  fx.dispatch({ type: 'chooseModel', candidates: [record.model, savedModel()] });
  if (record.running) awaitAnswer(fx, record.id);
}

export async function openChat(fx, project, summary) {
  if (fx.getState().busy) return;
  if (!project.current && !fx.mayLeaveFile()) return;
  try {
    if (!project.current) await api.post('/api/projects/open', { path: sourcePath(project) });
    const record = await api.get(`/api/chats/${summary.id}`);
    await refreshProjects(fx);
    fx.turn.dispatch({ type: 'clear' });
    fx.dispatch({ type: 'notice', text: '' });
    showChat(fx, record);
  } catch (e) {
    fx.dispatch(failure(e));
  }
}

// The chat above (step -1) or below (+1) the open one in the current
// project's list; false when that project has no chats.
export function openNeighbourChat(fx, step) {
  const { projects, chat } = fx.getState();
  const project = projects.find((p) => p.current) || projects[0];
  const chats = (project && project.chats) || [];
  if (!chats.length) return false;
  const at = chat ? chats.findIndex((c) => c.id === chat.id) : -1;
  const next = step < 0 ? Math.max(0, at - 1) : Math.min(chats.length - 1, at + 1);
  if (next !== at) openChat(fx, project, chats[next]);
  return true;
}

export function newChat(fx) {
  if (fx.getState().busy) return;
  fx.dispatch({ type: 'chat', chat: null });
  fx.dispatch({ type: 'chooseModel', candidates: [savedModel()] });
  fx.turn.dispatch({ type: 'clear' });
  fx.dispatch({ type: 'notice', text: '' });
  fx.focusInput();
}

export async function renameChat(fx, summary, title) {
  try {
    const record = await api.post(`/api/chats/${summary.id}/rename`, { title });
    fx.dispatch({ type: 'chatRenamed', record });
    await refreshProjects(fx);
  } catch (e) {
    fx.dispatch(failure(e));
  }
}

export async function deleteChat(fx, project, summary) {
  if (!window.confirm(`Удалить чат «${summary.title}»?`)) return;
  try {
    await api.del(`/api/chats/${summary.id}?project_path=${q(sourcePath(project))}`);
    fx.dispatch({ type: 'chatDeleted', id: summary.id });
    await refreshProjects(fx);
  } catch (e) {
    fx.dispatch(failure(e));
  }
}

// The decision on a step of an answer an earlier page started: shown as
// decided at once, and the answer is waited for as before (awaitAnswer).
export async function decideRunning(fx, question, approve) {
  const { chat } = fx.getState();
  if (!chat) return;
  await api.post('/api/chat/approve', { session_id: chat.id, id: question.id, approve });
  fx.dispatch({ type: 'approvalDecided', chatId: chat.id, question, approve });
}

// Stops an answer that an earlier page started (see awaitAnswer).
export async function stopWaiting(fx) {
  const { chat } = fx.getState();
  if (!chat) return;
  try {
    await api.post('/api/chat/stop', { session_id: chat.id });
  } catch (e) {
    fx.dispatch(failure(e));
  }
}
