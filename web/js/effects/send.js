// This page's answers: a message sent, an earlier message edited, a cut-off
// answer continued, each streamed into the live turn (see live_turn.js);
// the user's Stop; the decision on a step of the live answer that waits for
// approval; and files attached to the next message through the system's
// dialog. The answer in flight is fx.live.answer: { controller, chatId }
// (the chat once the backend named it), null while none runs.
import { api } from '../api.js';
import { streamChat } from '../stream.js';
import { markdownHtml } from '../markdown.js';
import { failure } from '../page_reducer.js';
import { dialogFailed, pickerFailure } from '../pickers.js';
import { openFileChooser } from '../file_chooser.js';
import { refreshProjects } from './projects.js';
import { awaitAnswer } from './chats.js';
import { writesFiles } from '../tools.js';

// One answer: the stream's events go to the live turn; the chat record
// and the files the agent wrote are the page's. Resolves to whether the
// backend took the question (its "chat" event came).
async function run(fx, body) {
  const { dispatch, turn } = fx;
  let accepted = false;
  const answer = { controller: new AbortController(), chatId: body.session_id || '' };
  fx.live.answer = answer;
  turn.dispatch({ type: 'start', at: performance.now() });
  dispatch({ type: 'answerStarted' });
  // What one event of the stream does to the page.
  const handle = (event, data) => {
    if (event === 'chat') {
      answer.chatId = data.chat.id;
      accepted = true;
    }
    if (event === 'chat' || event === 'done' || event === 'stopped') dispatch({ type: 'chat', chat: data.chat });
    turn.dispatch({ type: event, data, at: performance.now() });
    if (event === 'tool_end' && data.ok && writesFiles(fx.getState().tools, data.tool)) fx.noteWrites([data.args && data.args.path]);
  };
  try {
    await streamChat(body, (event, data) => {
      if (event === 'done') {
        // The saved answer takes the live one's place: its markdown (a
        // long answer's takes a while) is rendered first, and the page
        // shows it in the next task, so that the two never make one stall.
        const saved = data.chat && Array.isArray(data.chat.messages) && data.chat.messages[data.chat.messages.length - 1];
        if (saved && saved.role === 'assistant') markdownHtml(saved.content);
        return new Promise((resolve) => setTimeout(resolve, 0)).then(() => handle(event, data));
      }
      return handle(event, data);
    }, answer.controller.signal);
  } catch (e) {
    turn.dispatch(e.name === 'AbortError' ? { type: 'stop' } : { type: 'error', data: { error: e.message } });
  } finally {
    fx.live.answer = null;
    dispatch({ type: 'answerEnded' });
    try {
      await refreshProjects(fx);
    } catch (e) { /* the list stays as it was */ }
    if (answer.chatId && turn.latest.current) {
      // The turn ended without "done": show what the backend kept. An
      // answer cut by a failure is saved with its error, which the saved
      // message shows; one still being saved is waited for.
      try {
        const record = await api.get(`/api/chats/${answer.chatId}`);
        dispatch({ type: 'chatRecord', record });
        const last = record.messages[record.messages.length - 1];
        if (last && last.role === 'assistant' && last.ended) turn.dispatch({ type: 'clear' });
        if (record.running) awaitAnswer(fx, answer.chatId);
      } catch (e) { /* keep the view */ }
    }
  }
  return accepted;
}

const sentFiles = (list) => list.map((a) => ({ path: a.path, name: a.name }));

// Sends a message; resolves to whether the backend took it. A message it
// never got is handed back: the composer puts the text back, and the
// attached files are attached again.
export async function send(fx, text) {
  const { model, maxSteps, tags, attachments, chat } = fx.getState();
  const body = { message: text, model, max_steps: maxSteps, task_tags: tags, attachments: sentFiles(attachments) };
  if (chat) body.session_id = chat.id;
  fx.dispatch({ type: 'sending' });
  const accepted = await run(fx, body);
  fx.dispatch({ type: 'sent', accepted, attachments });
  return accepted;
}

// Asks again from the user's message `index` with a new text.
export function edit(fx, index, text, original) {
  const { chat, busy, model, maxSteps } = fx.getState();
  if (!chat || busy) return;
  fx.dispatch({ type: 'editFrom', index });
  run(fx, { message: text, session_id: chat.id, edit_message_index: index, model, max_steps: maxSteps,
            task_tags: original.task_tags || [], attachments: sentFiles(original.attachments || []) });
}

// Goes on with the open chat's last answer, which was stopped or cut off.
export function continueAnswer(fx) {
  const { chat, busy, model, maxSteps } = fx.getState();
  if (!chat || busy) return;
  run(fx, { continue: true, session_id: chat.id, model, max_steps: maxSteps });
}

export const running = (fx) => fx.live.answer !== null;

// The user's Stop: the backend is asked to stop the turn, which saves the
// answer so far and ends the stream with "stopped". Before the backend
// has named the chat, or if it cannot be asked, the stream is closed
// instead (the backend then keeps the answer as cut off).
export async function stop(fx) {
  const mine = fx.live.answer;
  if (!mine) return;
  let asked = false;
  if (mine.chatId) {
    try {
      asked = (await api.post('/api/chat/stop', { session_id: mine.chatId })).stopping;
    } catch (e) { /* closed below */ }
  }
  if (!asked) {
    mine.controller.abort();
    return;
  }
  setTimeout(() => { if (fx.live.answer === mine) mine.controller.abort(); }, 8000);
}

// The decision on a step of the live answer that waits for approval; the
// stream's "approval_end" shows it.
export async function decide(fx, id, approve) {
  const { chat } = fx.getState();
  const chatId = (fx.live.answer && fx.live.answer.chatId) || (chat && chat.id);
  await api.post('/api/chat/approve', { session_id: chatId, id, approve });
}

// A file for the next message from the system's dialog; when none can open,
// a chooser over the project's file tree says so and is offered instead.
export async function attach(fx) {
  const attachFile = (file) => fx.dispatch({ type: 'attach', file });
  try {
    const r = await api.post('/api/files/pick', {});
    if (!r.cancelled && r.file) attachFile(r.file);
  } catch (e) {
    if (!dialogFailed(e)) { fx.dispatch(failure(e)); return; }
    const project = fx.getState().projects.find((p) => p.current);
    openFileChooser({ note: pickerFailure(e, 'file'), root: (project && project.path) || '', onPick: attachFile });
  }
}
