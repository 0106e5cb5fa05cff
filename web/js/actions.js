// What the user does with projects and chats (open, forget, new, rename,
// delete, the neighbouring chat), the answers they ask for (send, edit,
// stop), the message's attachments and modes, the model server's state
// (health, models, a model server on this computer offered when the live
// one wants a missing key), and the loads at start.
//
// The actions are made once for the page's whole life: they read the page's
// latest state through get() and change it only through the setters, so
// components that get them as props need not render again when the page
// does.
import { useMemo, useRef } from '../vendor/libs.js';
import { api, q } from './api.js';
import { streamChat } from './stream.js';
import { markdownHtml } from './markdown.js';
import { chooseModel, saveModel, savedModel } from './model_choice.js';
import { classifyFailure } from './failure.js';
import { dialogFailed, noteForFolderBrowser, pickerFailure } from './pickers.js';
import { openFileChooser } from './file_chooser.js';

const WRITING_TOOLS = new Set(['write_file', 'patch_file']);
// Set once the user said "Не сейчас" to the model server on this computer.
const LOCAL_OFFER_KEY = 'halvane.local-server-offer';

function localOfferDeclined() {
  try {
    return localStorage.getItem(LOCAL_OFFER_KEY) === 'declined';
  } catch (e) {
    return false;
  }
}

// page: {
//   get()            the latest { projects, chat, busy, model, maxSteps, tags, attachments }
//   set              { projects, current, chat, busy, notice, models, modelsError, model,
//                      health, server, offer, unsent, attachments, tags, dialog }: the state setters
//                      (server: the last health check's { ok, error, endpoint, keyConfigured,
//                      requiresKey }, null while unknown; offer: the model server on this
//                      computer { endpoint, models }, or null; unsent: the last answer failed
//                      before the backend took its question, which waits in the message box)
//   turn             { dispatch, latest }: the live turn (see live_turn.js)
//   mayLeaveFile()   false when the user keeps an unsaved file open
//   focusInput()     puts the cursor into the message box
//   noteWrites(paths, kind)  files the agent wrote
// }
export function createActions({ get, set, turn, mayLeaveFile, focusInput, noteWrites }) {
  let controller = null;
  let liveChat = '';  // the chat of the running answer, once the backend named it
  let waiting = '';   // the chat whose answer, written by an earlier page, is awaited
  let installed = null;    // the model server's model names; null while unknown
  let defaultModel = '';
  let serverOk = false;    // the model server answered the last health check
  let server = null;       // what the last health check said (see set.server)
  let offered = null;      // the model server on this computer offered (see set.offer)
  let modelNotice = '';
  const fail = (e) => set.notice(e.message || String(e));
  const sourcePath = (project) => (project.no_project ? '' : project.path);

  const refresh = async () => {
    const data = await api.get('/api/projects');
    set.projects(data.projects);
    set.current(data.current);
    return data;
  };

  const loadHealth = async () => {
    try {
      const h = await api.get('/api/health');
      serverOk = !!h.ollama.ok;
      server = { ok: serverOk, error: h.ollama.error || '', endpoint: h.ollama_base_url || '',
                 keyConfigured: !!h.model_api_key_configured, requiresKey: !!h.requires_model_api_key };
      set.server(server);
      set.health(h.ollama.ok ? `Модель доступна · v${h.app_version}` : `Сервер моделей не отвечает · v${h.app_version}`);
    } catch (e) {
      // The backend itself did not answer: nothing is known of the model server.
      serverOk = false;
      server = null;
      set.server(null);
      set.health('');
    }
  };

  // Puts the first available of `candidates` into the composer, saying so
  // when a missing model gave way to an installed one.
  const applyModel = (...candidates) => {
    const { model, notice } = chooseModel(candidates, installed, defaultModel);
    modelNotice = notice;
    set.model(model);
    set.modelsError(notice);
  };

  // Answers the failure, if the list could not be read.
  const loadModels = async () => {
    try {
      const m = await api.get('/api/models');
      installed = m.models.map((x) => x.name);
      if (m.default_model) defaultModel = m.default_model;
      set.models(m.models);
      set.modelsError(modelNotice);
      // The choice is checked again against what the server has now.
      applyModel(get().model, savedModel());
      return null;
    } catch (e) {
      installed = null;
      return e;
    }
  };

  // Health and models: read again every few seconds while the model server
  // does not answer, every minute while it does, when the window comes back
  // into focus, and after a change of settings. A list that failed says why
  // in a few words when the server's notice above the chat does not.
  const refreshServer = async () => {
    const [, failed] = await Promise.all([loadHealth(), loadModels()]);
    if (!failed) return;
    if (server && !server.ok) { set.modelsError('Список моделей недоступен.'); return; }
    const why = classifyFailure(failed.message, failed.status,
      { endpoint: server ? server.endpoint : '', keyConfigured: !!(server && server.keyConfigured) });
    set.modelsError(`Список моделей недоступен: ${why.title}`);
  };
  let watch = 0;
  const watchServer = () => {
    clearTimeout(watch);
    watch = setTimeout(async () => {
      await refreshServer();
      watchServer();
    }, serverOk && installed ? 60000 : 4000);
  };
  // The model server on this computer, offered while the live address wants
  // a key that is not set (unless the user declined it here before): asked
  // at start and after every change of settings, not with every poll.
  const offer = (value) => {
    offered = value;
    set.offer(value);
  };
  const considerLocalServer = async () => {
    if (!server || !server.requiresKey || server.keyConfigured || localOfferDeclined()) {
      offer(null);
      return;
    }
    try {
      const s = await api.get('/api/settings');
      if (!s.local_endpoint || s.local_endpoint === s.endpoint) { offer(null); return; }
      const r = await api.post('/api/settings/check', { ollama_base_url: s.local_endpoint });
      offer(r.ok ? { endpoint: r.endpoint, models: (r.models || []).length } : null);
    } catch (e) {
      offer(null);
    }
  };
  const serverChanged = async () => {
    await refreshServer();
    watchServer();
    await considerLocalServer();
  };
  // "Использовать": the offered server becomes the user's choice.
  const useLocalServer = async () => {
    if (!offered) return;
    try {
      await api.post('/api/settings', { ollama_base_url: offered.endpoint });
      offer(null);
      await serverChanged();
    } catch (e) {
      fail(e);
    }
  };
  const declineLocalServer = () => {
    try {
      localStorage.setItem(LOCAL_OFFER_KEY, 'declined');
    } catch (e) { /* private mode: declined for this page */ }
    offer(null);
  };

  const loadStartup = async () => {
    // A reload comes back to the chat that was open (the address keeps it),
    // also to one whose answer is still being written. Read before the
    // first render's address update.
    const wanted = new URLSearchParams(window.location.hash.slice(1)).get('chat');
    try {
      const config = await api.get('/api/config');
      defaultModel = config.default_model;
      applyModel(savedModel());
      set.projects(config.projects);
      set.current(config.project);
    } catch (e) {
      fail(e);
    }
    await refreshServer();
    watchServer();
    considerLocalServer();
    window.addEventListener('focus', serverChanged);
    if (wanted && !get().chat) {
      try {
        const record = await api.get(`/api/chats/${encodeURIComponent(wanted)}`);
        if (!get().chat) showChat(record);
      } catch (e) { /* gone, or of another project: start without it */ }
    }
  };

  // The user's own choice: kept for the next pages and new chats.
  const pickModel = (name) => {
    saveModel(name);
    modelNotice = '';
    set.model(name);
    set.modelsError('');
  };

  // Another project (or the same one again) with no chat open.
  const openPath = async (path) => {
    await api.post('/api/projects/open', { path });
    await refresh();
    set.chat(null);
  };

  const openProject = async (project) => {
    if (get().busy) return;
    if (!project.current && !mayLeaveFile()) return;
    try {
      await openPath(sourcePath(project));
      set.notice('');
    } catch (e) {
      fail(e);
    }
  };

  const openFolder = async (path) => {
    set.dialog(null);
    if (!mayLeaveFile()) return;
    try {
      await openPath(path);
    } catch (e) {
      fail(e);
    }
  };

  const pickFolder = async () => {
    if (!mayLeaveFile()) return;
    try {
      const r = await api.post('/api/projects/pick', {});
      if (!r.cancelled) {
        await refresh();
        set.chat(null);
      }
    } catch (e) {
      if (!dialogFailed(e)) { fail(e); return; }
      // No system dialog here: the folder browser in the page instead.
      noteForFolderBrowser(`${pickerFailure(e, 'folder')} Выберите папку здесь.`);
      set.dialog('browse');
    }
  };

  const forget = async (project) => {
    try {
      await api.del(`/api/projects?path=${q(project.path)}`);
      await refresh();
      if (project.current) set.chat(null);
    } catch (e) {
      fail(e);
    }
  };

  // A chat whose answer is still being written by a turn this page did not
  // start (the page was reloaded mid-answer): it is read again every moment
  // until the turn has saved, as long as that chat stays open.
  const awaitAnswer = async (id) => {
    if (waiting === id) return;
    waiting = id;
    try {
      for (;;) {
        await new Promise((r) => setTimeout(r, 700));
        const shown = get().chat;
        if (!shown || shown.id !== id || get().busy) return;
        let record;
        try {
          record = await api.get(`/api/chats/${id}`);
        } catch (e) {
          continue;  // the backend may be busy or restarting: ask again
        }
        if (!get().chat || get().chat.id !== id) return;
        if (!record.running) {
          set.chat(record);
          turn.dispatch({ type: 'clear' });
          await refresh().catch(() => {});
          return;
        }
        // A step that waits for the user's approval, or one no longer waiting
        // (decided elsewhere), changes what is shown.
        const asked = (record.pending_approval && record.pending_approval.id) || null;
        const shownAsk = (get().chat.pending_approval && get().chat.pending_approval.id) || null;
        if (asked !== shownAsk) set.chat(record);
      }
    } finally {
      if (waiting === id) waiting = '';
    }
  };

  // A chat opened from the list or the address: its own model, and its
  // answer waited for when a turn still writes it.
  const showChat = (record) => {
    set.chat(record);
    applyModel(record.model, savedModel());
    if (record.running) awaitAnswer(record.id);
  };

  const openChat = async (project, summary) => {
    if (get().busy) return;
    if (!project.current && !mayLeaveFile()) return;
    try {
      if (!project.current) await api.post('/api/projects/open', { path: sourcePath(project) });
      const record = await api.get(`/api/chats/${summary.id}`);
      await refresh();
      turn.dispatch({ type: 'clear' });
      set.notice('');
      showChat(record);
    } catch (e) {
      fail(e);
    }
  };

  // The chat above (step -1) or below (+1) the open one in the current
  // project's list; false when that project has no chats.
  const openNeighbourChat = (step) => {
    const { projects, chat } = get();
    const project = projects.find((p) => p.current) || projects[0];
    const chats = (project && project.chats) || [];
    if (!chats.length) return false;
    const at = chat ? chats.findIndex((c) => c.id === chat.id) : -1;
    const next = step < 0 ? Math.max(0, at - 1) : Math.min(chats.length - 1, at + 1);
    if (next !== at) openChat(project, chats[next]);
    return true;
  };

  const newChat = () => {
    if (get().busy) return;
    set.chat(null);
    applyModel(savedModel());
    turn.dispatch({ type: 'clear' });
    set.notice('');
    focusInput();
  };

  const renameChat = async (summary, title) => {
    try {
      const record = await api.post(`/api/chats/${summary.id}/rename`, { title });
      const { chat } = get();
      if (chat && chat.id === summary.id) set.chat(record);
      await refresh();
    } catch (e) {
      fail(e);
    }
  };

  const deleteChat = async (project, summary) => {
    if (!window.confirm(`Удалить чат «${summary.title}»?`)) return;
    try {
      await api.del(`/api/chats/${summary.id}?project_path=${q(sourcePath(project))}`);
      const { chat } = get();
      if (chat && chat.id === summary.id) set.chat(null);
      await refresh();
    } catch (e) {
      fail(e);
    }
  };

  const attachFile = (file) => set.attachments((list) => (list.some((a) => a.path === file.path) ? list : [...list, file]));
  const removeAttachment = (i) => set.attachments((list) => list.filter((_, j) => j !== i));
  const toggleTag = (id) => set.tags((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]));

  const attach = async () => {
    try {
      const r = await api.post('/api/files/pick', {});
      if (!r.cancelled && r.file) attachFile(r.file);
    } catch (e) {
      if (!dialogFailed(e)) { fail(e); return; }
      // No system dialog here: the project's file tree in the page instead.
      const project = get().projects.find((p) => p.current);
      openFileChooser({ note: pickerFailure(e, 'file'), root: (project && project.path) || '', onPick: attachFile });
    }
  };

  // One answer: the stream's events go to the live turn; the chat record
  // and the files the agent wrote are the page's. Resolves to whether the
  // backend took the question (its "chat" event came).
  const run = async (body) => {
    let accepted = false;
    controller = new AbortController();
    turn.dispatch({ type: 'start', at: performance.now() });
    set.busy(true);
    set.notice('');
    set.unsent(false);
    let sessionId = body.session_id;
    liveChat = sessionId || '';
    // What one event of the stream does to the page.
    const handle = (event, data) => {
      if (event === 'chat') {
        sessionId = data.chat.id;
        liveChat = sessionId;
        accepted = true;
      }
      if (event === 'chat' || event === 'done' || event === 'stopped') set.chat(data.chat);
      turn.dispatch({ type: event, data, at: performance.now() });
      if (event === 'tool_end' && data.ok && WRITING_TOOLS.has(data.tool)) noteWrites([data.args && data.args.path]);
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
      }, controller.signal);
    } catch (e) {
      turn.dispatch(e.name === 'AbortError' ? { type: 'stop' } : { type: 'error', data: { error: e.message } });
    } finally {
      controller = null;
      liveChat = '';
      set.busy(false);
      try {
        await refresh();
      } catch (e) { /* the list stays as it was */ }
      if (sessionId && turn.latest.current) {
        // The turn ended without "done": show what the backend kept. An
        // answer cut by a failure is saved with its error, which the saved
        // message shows; one still being saved is waited for.
        try {
          const record = await api.get(`/api/chats/${sessionId}`);
          set.chat(record);
          const last = record.messages[record.messages.length - 1];
          if (last && last.role === 'assistant' && last.ended) turn.dispatch({ type: 'clear' });
          if (record.running) awaitAnswer(sessionId);
        } catch (e) { /* keep the view */ }
      }
    }
    return accepted;
  };

  // Sends a message; resolves to whether the backend took it. A message it
  // never got is handed back: the composer puts the text back, and the
  // attached files are attached again.
  const send = async (text) => {
    const { model, maxSteps, tags, attachments, chat } = get();
    const body = { message: text, model, max_steps: maxSteps, task_tags: tags,
                   attachments: attachments.map((a) => ({ path: a.path, name: a.name })) };
    if (chat) body.session_id = chat.id;
    set.attachments([]);
    const accepted = await run(body);
    if (!accepted) set.attachments((now) => (now.length ? now : attachments));
    set.unsent(!accepted);
    return accepted;
  };

  // Asks again from the user's message `index` with a new text.
  const edit = (index, text, original) => {
    const { chat, busy, model, maxSteps } = get();
    if (!chat || busy) return;
    set.chat({ ...chat, messages: chat.messages.slice(0, index) });
    run({ message: text, session_id: chat.id, edit_message_index: index, model, max_steps: maxSteps,
          task_tags: original.task_tags || [], attachments: (original.attachments || []).map((a) => ({ path: a.path, name: a.name })) });
  };

  // Goes on with the open chat's last answer, which was stopped or cut off.
  const continueAnswer = () => {
    const { chat, busy, model, maxSteps } = get();
    if (!chat || busy) return;
    run({ continue: true, session_id: chat.id, model, max_steps: maxSteps });
  };

  const running = () => controller !== null;
  // The user's Stop: the backend is asked to stop the turn, which saves the
  // answer so far and ends the stream with "stopped". Before the backend
  // has named the chat, or if it cannot be asked, the stream is closed
  // instead (the backend then keeps the answer as cut off).
  const stop = async () => {
    const mine = controller;
    if (!mine) return;
    let asked = false;
    if (liveChat) {
      try {
        asked = (await api.post('/api/chat/stop', { session_id: liveChat })).stopping;
      } catch (e) { /* closed below */ }
    }
    if (!asked) {
      mine.abort();
      return;
    }
    setTimeout(() => { if (controller === mine) mine.abort(); }, 8000);
  };

  // The decision on a step of the live answer that waits for approval; the
  // stream's "approval_end" shows it.
  const decide = async (id, approve) => {
    const chatId = liveChat || (get().chat && get().chat.id);
    await api.post('/api/chat/approve', { session_id: chatId, id, approve });
  };

  // The decision on a step of an answer an earlier page started: shown as
  // decided at once, and the answer is waited for as before (awaitAnswer).
  const decideRunning = async (question, approve) => {
    const { chat } = get();
    if (!chat) return;
    await api.post('/api/chat/approve', { session_id: chat.id, id: question.id, approve });
    const now = get().chat;
    if (now && now.id === chat.id) {
      set.chat({ ...now, pending_approval: null,
                 decided_approval: { question, outcome: approve ? 'approved' : 'declined' } });
    }
  };

  // Stops an answer that an earlier page started (see awaitAnswer).
  const stopWaiting = async () => {
    const { chat } = get();
    if (!chat) return;
    try {
      await api.post('/api/chat/stop', { session_id: chat.id });
    } catch (e) {
      fail(e);
    }
  };

  return {
    fail, refresh, loadHealth, loadStartup, pickModel, serverChanged, useLocalServer, declineLocalServer,
    openProject, openFolder, pickFolder, forget,
    openChat, openNeighbourChat, newChat, renameChat, deleteChat,
    attach, attachFile, removeAttachment, toggleTag,
    send, edit, stop, running, continueAnswer, stopWaiting, decide, decideRunning,
    dismissNotice: () => set.notice(''),
    browse: () => set.dialog('browse'),
    settings: () => set.dialog('settings'),
    changes: () => set.dialog('changes'),
    closeDialog: () => set.dialog(null),
  };
}

// The actions of one page: made at its first render; `state` is read anew
// on every render.
export function useActions(state, page) {
  const latest = useRef(state);
  latest.current = state;
  return useMemo(() => createActions({ ...page, get: () => latest.current }), []);
}
