// The chat page's state outside the live turn: the projects with their chats,
// the open project and chat, this page's answer in flight, the failure shown
// above the chat, the model server's state and models, the message's
// settings (model, step limit, modes, attached files), the dialog, the
// layout (project panel, drawer), and the agent's tools as the backend
// describes them. pageReducer is pure: it answers the next
// state for one action and never touches the page, the backend or the
// browser's storage; the effects in js/effects/ do the requests and dispatch
// what came back. healthLine words the model server's state for the side
// panel.
//
// Actions: { type, ...fields }, each described at its case below. An action
// that changes nothing answers the very same state.
import { chooseModel } from './model_choice.js';

export const initialPageState = {
  projects: [],          // the side panel's list, each project with its chats
  current: null,         // the open project ({ path, no_project, ... }), null until known
  chat: null,            // the open chat's record; null: a new chat
  busy: false,           // an answer of this page is running
  notice: '',            // a failure shown above the chat
  unsent: false,         // the last answer failed before the backend took its question
  server: null,          // the last health check: { ok, error, endpoint, keyConfigured, requiresKey, version }
  offer: null,           // the model server on this computer offered: { endpoint, models }
  models: [],            // the model server's models as it lists them
  installed: null,       // their names; null while unknown (the list could not be read)
  defaultModel: '',
  tools: [],             // the agent's tools as the backend describes them (see tools.js)
  model: '',             // the composer's model
  modelsError: '',       // what the composer says about the model or the list
  maxSteps: 8,
  tags: [],              // the task modes on
  attachments: [],       // files attached to the next message: { path, name, ... }
  dialog: null,          // { name: 'browse' | 'settings' | 'changes', note }
  settingsVersion: 0,    // counts the settings saved on this page (the access level reads again)
  panelOpen: true,       // the project panel beside the chat
  navOpen: false,        // the side panel as a drawer (narrow windows)
};

const projectPathOf = (project) => (project ? project.path || '' : null);

// The open chat, if it is the chat `id`.
const isOpen = (state, id) => !!state.chat && state.chat.id === id;

function withModel(state, candidates) {
  const { model, notice } = chooseModel(candidates, state.installed, state.defaultModel);
  if (model === state.model && notice === state.modelsError) return state;
  return { ...state, model, modelsError: notice };
}

export function pageReducer(state, action) {
  switch (action.type) {
    // /api/config at start: { config } with default_model, projects, project
    // and tools.
    case 'config': {
      const { config } = action;
      return { ...state, defaultModel: config.default_model || state.defaultModel, projects: config.projects || [],
               current: config.project || null, tools: Array.isArray(config.tools) ? config.tools : state.tools };
    }
    // The project list as the backend has it now: { projects, current }. A
    // list whose open project is another than the one shown (opened here or
    // in another window) closes the open chat, which belongs to the old one;
    // an answer running on this page keeps its chat until it ends.
    case 'projects': {
      const moved = state.current !== null && projectPathOf(action.current) !== projectPathOf(state.current);
      return { ...state, projects: action.projects || [], current: action.current || null,
               chat: moved && !state.busy ? null : state.chat };
    }
    // Shows a chat record ({ chat }), or a new chat (chat null).
    case 'chat':
      return state.chat === action.chat ? state : { ...state, chat: action.chat };
    // A record of the chat `record.id` read again: it replaces the open chat
    // only if that chat is still the one open.
    case 'chatRecord':
      return isOpen(state, action.record.id) ? { ...state, chat: action.record } : state;
    // A chat whose answer an earlier page is writing, read again: { record }.
    // Shown when its answer is saved, or when the step waiting for approval
    // changed (a new question, or one decided elsewhere); ignored once another
    // chat is open.
    case 'chatPolled': {
      const { record } = action;
      if (!isOpen(state, record.id)) return state;
      const asked = (r) => (r.pending_approval && r.pending_approval.id) || null;
      if (record.running && asked(record) === asked(state.chat)) return state;
      return { ...state, chat: record };
    }
    // A chat renamed: { record }. The list shows it with the next refresh.
    case 'chatRenamed':
      return isOpen(state, action.record.id) ? { ...state, chat: action.record } : state;
    // A chat deleted: { id }. It leaves the lists at once; deleting the open
    // chat shows a new one.
    case 'chatDeleted': {
      const projects = state.projects.map((p) => (p.chats && p.chats.some((c) => c.id === action.id)
        ? { ...p, chats: p.chats.filter((c) => c.id !== action.id) } : p));
      return { ...state, projects, chat: isOpen(state, action.id) ? null : state.chat };
    }
    // Editing the user's message `index` of the open chat: it and what
    // follows leave the chat until the answer brings the new ones.
    case 'editFrom':
      return state.chat ? { ...state, chat: { ...state.chat, messages: state.chat.messages.slice(0, action.index) } } : state;
    // The decision on a step of an answer an earlier page started, shown at
    // once: { chatId, question, approve }.
    case 'approvalDecided':
      if (!isOpen(state, action.chatId)) return state;
      return { ...state, chat: { ...state.chat, pending_approval: null,
        decided_approval: { question: action.question, outcome: action.approve ? 'approved' : 'declined' } } };

    // A message leaves the composer: its attached files go with it.
    case 'sending':
      return { ...state, attachments: [] };
    // This page's answer starts: the last failure and the unsent mark go.
    case 'answerStarted':
      return { ...state, busy: true, notice: '', unsent: false };
    case 'answerEnded':
      return state.busy ? { ...state, busy: false } : state;
    // How a message ended: { accepted, attachments (those it took) }. One the
    // backend never got waits in the message box again, with its files unless
    // others were attached meanwhile.
    case 'sent':
      return { ...state, unsent: !action.accepted,
               attachments: action.accepted || state.attachments.length ? state.attachments : action.attachments };

    // A failure to show ({ text }), or none ('').
    case 'notice':
      return state.notice === action.text ? state : { ...state, notice: action.text };

    // The health check: { server } as in initialPageState, null when the
    // backend itself did not answer.
    case 'health':
      return { ...state, server: action.server };
    // The model server on this computer offered ({ offer }), or no more (null).
    case 'offer':
      return state.offer === action.offer ? state : { ...state, offer: action.offer };
    // The model server's list: { models, defaultModel, saved } where saved is
    // the user's last choice. The composer's model is checked again against it.
    case 'models': {
      const next = { ...state, models: action.models, installed: action.models.map((m) => m.name),
                     defaultModel: action.defaultModel || state.defaultModel };
      return withModel(next, [state.model, action.saved]);
    }
    // The list could not be read: { error } says so in the composer.
    case 'modelsFailed':
      return { ...state, installed: null, modelsError: action.error };
    // The first available of { candidates } (the open chat's model, the user's
    // last choice) goes into the composer; the default when none is given.
    case 'chooseModel':
      return withModel(state, action.candidates);
    // The user's own choice: { name }.
    case 'pickModel':
      return { ...state, model: action.name, modelsError: '' };

    case 'maxSteps':
      return { ...state, maxSteps: action.value };
    case 'toggleTag':
      return { ...state, tags: state.tags.includes(action.id) ? state.tags.filter((x) => x !== action.id) : [...state.tags, action.id] };
    // { file }: attached once, however often it is chosen.
    case 'attach':
      return state.attachments.some((a) => a.path === action.file.path) ? state
        : { ...state, attachments: [...state.attachments, action.file] };
    case 'unattach':
      return { ...state, attachments: state.attachments.filter((_, i) => i !== action.index) };

    // { name, note } opens a dialog (note: what the folder browser says first).
    case 'dialog':
      return { ...state, dialog: { name: action.name, note: action.note || '' } };
    case 'closeDialog':
      return state.dialog ? { ...state, dialog: null } : state;
    case 'settingsChanged':
      return { ...state, settingsVersion: state.settingsVersion + 1 };
    // { open }
    case 'panel':
      return state.panelOpen === action.open ? state : { ...state, panelOpen: action.open };
    case 'nav':
      return state.navOpen === action.open ? state : { ...state, navOpen: action.open };
    default:
      return state;
  }
}

// The action that shows a failure (an Error, or any value) above the chat.
export const failure = (e) => ({ type: 'notice', text: (e && e.message) || String(e) });

// The model server's state in a few words for the side panel's foot; empty
// while the backend itself does not answer.
export function healthLine(state) {
  const { server } = state;
  if (!server) return '';
  return `${server.ok ? 'Модель доступна' : 'Сервер моделей не отвечает'} · v${server.version}`;
}
