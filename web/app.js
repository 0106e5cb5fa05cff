// The chat workspace: owns the state (projects, the open chat, the live turn)
// and wires the side panel, the messages, the composer, the project panel
// (files, editor, search), the edit history, the update banner and the dialogs.
import { html, render, useCallback, useEffect, useMemo, useRef, useState } from './vendor/libs.js';
import { api, q } from './js/api.js';
import { streamChat } from './js/stream.js';
import { useLiveTurn } from './js/live_turn.js';
import { Sidebar } from './js/sidebar.js';
import { MessageList } from './js/message_view.js';
import { Composer } from './js/composer.js';
import { Dialog, FolderBrowser, SettingsDialog } from './js/dialogs.js';
import { ChangesPanel, changedFiles, indexEdits, revertEdits } from './js/edits.js';
import { changedPaths, projectPath, ProjectPanel } from './js/project_panel.js';
import { UNSAVED_QUESTION } from './js/file_view.js';
import { UpdateBanner } from './js/update_banner.js';

const PANEL_KEY = 'halvane.project-panel';
const WRITING_TOOLS = new Set(['write_file', 'patch_file']);

function App() {
  const [projects, setProjects] = useState([]);
  const [current, setCurrent] = useState(null);
  const [chat, setChat] = useState(null);
  const [turn, dispatchTurn, turnRef] = useLiveTurn();
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState('');
  const [models, setModels] = useState([]);
  const [modelsError, setModelsError] = useState('');
  const [model, setModel] = useState('');
  const [maxSteps, setMaxSteps] = useState(8);
  const [tags, setTags] = useState([]);
  const [attachments, setAttachments] = useState([]);
  const [dialog, setDialog] = useState(null);
  const [health, setHealth] = useState('');
  const [edits, setEdits] = useState(null);
  const [panelOpen, setPanelOpen] = useState(() => localStorage.getItem(PANEL_KEY) !== 'closed');
  const [treeVersion, setTreeVersion] = useState(0);
  const [agentWrites, setAgentWrites] = useState([]);
  const fileDirty = useRef(false);
  const abort = useRef(null);
  const input = useRef(null);

  const fail = (e) => setNotice(e.message || String(e));

  // The open chat's edit history, read again whenever an answer ends.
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
  // Files the agent (or a revert) wrote: the tree reloads and an open file
  // offers to reload.
  const rootRef = useRef('');
  const noteWrites = (paths, kind = 'agent') => {
    if (!paths.length) return;
    setTreeVersion((v) => v + 1);
    setAgentWrites((list) => {
      let seq = (list.at(-1) || {}).seq || 0;
      return [...list, ...paths.map((p) => ({ path: projectPath(p, rootRef.current), kind, seq: ++seq }))].slice(-50);
    });
  };
  const history = useMemo(() => ({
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
  // Unsaved editor changes: leaving the project or the page asks first.
  const mayLeaveFile = () => !fileDirty.current || window.confirm(UNSAVED_QUESTION);
  useEffect(() => {
    const onUnload = (e) => { if (fileDirty.current) { e.preventDefault(); e.returnValue = ''; } };
    window.addEventListener('beforeunload', onUnload);
    return () => window.removeEventListener('beforeunload', onUnload);
  }, []);
  const showPanel = (open) => {
    localStorage.setItem(PANEL_KEY, open ? 'open' : 'closed');
    setPanelOpen(open);
  };
  const attachFile = (file) => setAttachments((list) => list.some((a) => a.path === file.path) ? list : [...list, file]);

  const refresh = useCallback(async () => {
    const data = await api.get('/api/projects');
    setProjects(data.projects);
    setCurrent(data.current);
    return data;
  }, []);

  const loadHealth = useCallback(async () => {
    try {
      const h = await api.get('/api/health');
      setHealth(h.ollama.ok ? `Модель доступна · v${h.app_version}` : `Сервер моделей не отвечает · v${h.app_version}`);
    } catch (e) {
      setHealth('');
    }
  }, []);

  useEffect(() => {
    (async () => {
      try {
        const config = await api.get('/api/config');
        setModel(config.default_model);
        setProjects(config.projects);
        setCurrent(config.project);
      } catch (e) {
        fail(e);
      }
      try {
        const m = await api.get('/api/models');
        setModels(m.models);
      } catch (e) {
        setModelsError(`Список моделей недоступен: ${e.message}`);
      }
      loadHealth();
    })();
  }, []);

  const openProject = async (project) => {
    if (busy) return;
    if (!project.current && !mayLeaveFile()) return;
    try {
      await api.post('/api/projects/open', { path: project.no_project ? '' : project.path });
      await refresh();
      setChat(null);
      setNotice('');
    } catch (e) {
      fail(e);
    }
  };

  const openFolder = async (path) => {
    setDialog(null);
    if (!mayLeaveFile()) return;
    try {
      await api.post('/api/projects/open', { path });
      await refresh();
      setChat(null);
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
        setChat(null);
      }
    } catch (e) {
      fail(e);
    }
  };

  const forget = async (project) => {
    try {
      await api.del(`/api/projects?path=${q(project.path)}`);
      await refresh();
      if (project.current) setChat(null);
    } catch (e) {
      fail(e);
    }
  };

  const openChat = async (project, summary) => {
    if (busy) return;
    if (!project.current && !mayLeaveFile()) return;
    try {
      if (!project.current) await api.post('/api/projects/open', { path: project.no_project ? '' : project.path });
      const record = await api.get(`/api/chats/${summary.id}`);
      await refresh();
      setChat(record);
      dispatchTurn({ type: 'clear' });
      setNotice('');
    } catch (e) {
      fail(e);
    }
  };

  const newChat = () => {
    if (busy) return;
    setChat(null);
    dispatchTurn({ type: 'clear' });
    setNotice('');
    if (input.current) input.current.focus();
  };

  const renameChat = async (summary, title) => {
    try {
      const record = await api.post(`/api/chats/${summary.id}/rename`, { title });
      if (chat && chat.id === summary.id) setChat(record);
      await refresh();
    } catch (e) {
      fail(e);
    }
  };

  const deleteChat = async (project, summary) => {
    if (!window.confirm(`Удалить чат «${summary.title}»?`)) return;
    try {
      await api.del(`/api/chats/${summary.id}?project_path=${q(project.no_project ? '' : project.path)}`);
      if (chat && chat.id === summary.id) setChat(null);
      await refresh();
    } catch (e) {
      fail(e);
    }
  };

  const attach = async () => {
    try {
      const r = await api.post('/api/files/pick', {});
      if (!r.cancelled && r.file) attachFile(r.file);
    } catch (e) {
      fail(e);
    }
  };

  const run = async (body) => {
    const controller = new AbortController();
    abort.current = controller;
    dispatchTurn({ type: 'start' });
    setBusy(true);
    setNotice('');
    let sessionId = body.session_id;
    try {
      await streamChat(body, (event, data) => {
        // The turn follows every event; the chat record and the files the
        // agent wrote are the page's own business.
        if (event === 'chat') sessionId = data.chat.id;
        if (event === 'chat' || event === 'done') setChat(data.chat);
        dispatchTurn({ type: event, data });
        if (event === 'tool_end' && data.ok && WRITING_TOOLS.has(data.tool)) noteWrites([data.args && data.args.path]);
      }, controller.signal);
    } catch (e) {
      dispatchTurn(e.name === 'AbortError' ? { type: 'stop' } : { type: 'error', data: { error: e.message } });
    } finally {
      abort.current = null;
      setBusy(false);
      try {
        await refresh();
      } catch (e) { /* the list stays as it was */ }
      if (sessionId && turnRef.current) {
        // The turn ended without "done": show what the backend kept.
        try {
          setChat(await api.get(`/api/chats/${sessionId}`));
        } catch (e) { /* keep the view */ }
      }
    }
  };

  const send = (text) => {
    const body = { message: text, model, max_steps: maxSteps, task_tags: tags,
                   attachments: attachments.map((a) => ({ path: a.path, name: a.name })) };
    if (chat) body.session_id = chat.id;
    setAttachments([]);
    run(body);
  };

  const edit = (index, text, original) => {
    if (!chat || busy) return;
    setChat({ ...chat, messages: chat.messages.slice(0, index) });
    run({ message: text, session_id: chat.id, edit_message_index: index, model, max_steps: maxSteps,
          task_tags: original.task_tags || [], attachments: (original.attachments || []).map((a) => ({ path: a.path, name: a.name })) });
  };

  // One function for the whole life of the page, so stored messages never
  // render again just because the page did.
  const editLatest = useRef(edit);
  editLatest.current = edit;
  const onEdit = useCallback((...args) => editLatest.current(...args), []);

  const stop = () => {
    if (abort.current) abort.current.abort();
  };

  // Keyboard: Alt+N new chat, Ctrl+K the message box, Alt+Up/Down the
  // neighbouring chat, Esc stops a running answer, Ctrl+B the project panel.
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape' && abort.current) { e.preventDefault(); stop(); return; }
      if (e.altKey && (e.key === 'n' || e.key === 'N' || e.code === 'KeyN')) { e.preventDefault(); newChat(); return; }
      if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.code === 'KeyK')) { e.preventDefault(); input.current && input.current.focus(); return; }
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && (e.key === 'b' || e.code === 'KeyB')) {
        e.preventDefault();
        if (!panelOpen || mayLeaveFile()) { if (panelOpen) fileDirty.current = false; showPanel(!panelOpen); }
        return;
      }
      if (e.altKey && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
        const project = projects.find((p) => p.current) || projects[0];
        const chats = (project && project.chats) || [];
        if (!chats.length) return;
        e.preventDefault();
        const at = chat ? chats.findIndex((c) => c.id === chat.id) : -1;
        const next = e.key === 'ArrowUp' ? Math.max(0, at - 1) : Math.min(chats.length - 1, at + 1);
        if (next !== at) openChat(project, chats[next]);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const rootPath = (current && current.path) || '';
  rootRef.current = rootPath;
  const changed = useMemo(() => changedPaths([
    ...((chat && chat.messages) || []).map((m) => m.steps),
    turn ? turn.steps : [],
  ], rootPath), [chat, turn && turn.steps, rootPath]);

  const title = chat ? chat.title : 'Новый чат';
  const place = current ? (current.no_project ? 'Без проекта' : current.path) : '';
  return html`<div class=${`layout ${panelOpen ? 'with-panel' : ''}`}>
    <${Sidebar} projects=${projects} currentChatId=${chat && chat.id} onOpenProject=${openProject} onForget=${forget}
      onOpenChat=${openChat} onNewChat=${newChat} onRename=${renameChat} onDelete=${deleteChat}
      onBrowse=${() => setDialog('browse')} onPick=${pickFolder} onSettings=${() => setDialog('settings')} health=${health} />
    <main class="main" aria-label="Чат">
      <header class="chat-head"><h1>${title}</h1><span class="place" title=${place}>${place}</span>
        <span class="spacer"></span>
        ${chat && html`<button class="changes-button" onClick=${() => setDialog('changes')}>Изменения${
          editsIndex.turns.length ? ` (${changedFiles(editsIndex.turns).length})` : ''}</button>`}
        ${!panelOpen && html`<button class="panel-toggle" onClick=${() => showPanel(true)} title="Файлы и поиск (Ctrl+B)">Файлы проекта</button>`}
      </header>
      <${UpdateBanner} />
      ${notice && html`<div class="error-box notice" role="alert">${notice}
        <button class="icon" aria-label="Скрыть" onClick=${() => setNotice('')}>✕</button></div>`}
      ${!chat && !turn
        ? html`<div class="empty-chat"><h2>С чего начнём?</h2><p>Спросите о коде проекта, попросите найти ошибку или
            внести правку. Агент читает и меняет файлы только внутри открытого проекта.</p></div>`
        : html`<${MessageList} chatId=${chat && chat.id} messages=${(chat && chat.messages) || []} turn=${turn} onEdit=${onEdit} busy=${busy}
            edits=${editsIndex.byAnswer} history=${history} />`}
      <${Composer} busy=${busy} onSend=${send} onStop=${stop} onAttach=${attach} attachments=${attachments}
        onRemoveAttachment=${(i) => setAttachments((list) => list.filter((_, j) => j !== i))}
        models=${models} modelsError=${modelsError} model=${model} onModel=${setModel}
        maxSteps=${maxSteps} onMaxSteps=${setMaxSteps} tags=${tags}
        onToggleTag=${(id) => setTags((list) => list.includes(id) ? list.filter((x) => x !== id) : [...list, id])}
        inputRef=${input} />
    </main>
    ${panelOpen && html`<${ProjectPanel} rootKey=${rootPath} version=${treeVersion} changed=${changed} agentWrites=${agentWrites}
      onAttach=${attachFile} onDirty=${(d) => { fileDirty.current = d; }} onHide=${() => showPanel(false)} />`}
    ${dialog === 'browse' && html`<${FolderBrowser} onOpen=${openFolder} onClose=${() => setDialog(null)} />`}
    ${dialog === 'settings' && html`<${SettingsDialog} onClose=${() => setDialog(null)} onChanged=${loadHealth} />`}
    ${dialog === 'changes' && html`<${Dialog} title="Изменения" onClose=${() => setDialog(null)}>
      <${ChangesPanel} turns=${editsIndex.turns} history=${history} /></${Dialog}>`}
  </div>`;
}

const root = document.getElementById('app');
root.className = '';
root.textContent = '';
render(html`<${App} />`, root);
