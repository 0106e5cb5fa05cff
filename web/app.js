// The chat workspace: holds the page's state (projects, the open chat, the
// live turn, the message's settings, the panel and dialogs) and wires it to
// the actions (js/actions.js) and the parts: the side panel, the model
// server's notice, the messages, the composer, the project panel, the edit
// history, the update banner and the dialogs. The page follows only the live
// turn's outline (see live_turn.js): while an answer streams, the message
// list alone renders again, at most once per frame.
import { html, render, useCallback, useEffect, useMemo, useRef, useState } from './vendor/libs.js';
import { useActions } from './js/actions.js';
import { useLiveTurn } from './js/live_turn.js';
import { useShortcuts } from './js/shortcuts.js';
import { countRendersIfAsked } from './js/render_count.js';
import { Sidebar } from './js/sidebar.js';
import { MessageList } from './js/message_view.js';
import { Composer } from './js/composer.js';
import { Dialog, FolderBrowser, SettingsDialog } from './js/dialogs.js';
import { ChangesPanel, changedFiles, useEditHistory } from './js/edits.js';
import { useEditRevert } from './js/edit_revert.js';
import { changedPaths, ProjectPanel, useAgentWrites } from './js/project_panel.js';
import { useUnsavedGuard } from './js/file_view.js';
import { useLeaveGuard } from './js/leave_guard.js';
import { UpdateBanner } from './js/update_banner.js';
import { ServerNotice } from './js/server_notice.js';
import { AccessLevel } from './js/access_level.js';

const PANEL_KEY = 'halvane.project-panel';
// Below this width the side panel is a drawer opened from the chat's header
// and the project panel lies over the chat (styles.css has the same width).
const NARROW = '(max-width: 1099.98px)';

// Whether the window is narrower than NARROW, kept up to date on resizes.
function useNarrow() {
  const [narrow, setNarrow] = useState(() => window.matchMedia(NARROW).matches);
  useEffect(() => {
    const query = window.matchMedia(NARROW);
    const change = () => setNarrow(query.matches);
    query.addEventListener('change', change);
    return () => query.removeEventListener('change', change);
  }, []);
  return narrow;
}

function App() {
  const [projects, setProjects] = useState([]);
  const [current, setCurrent] = useState(null);
  const [chat, setChat] = useState(null);
  const [turn, dispatchTurn, latestTurn, turnStore] = useLiveTurn();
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
  const [server, setServer] = useState(null);
  const [offer, setOffer] = useState(null);
  const [unsent, setUnsent] = useState(false);
  // A narrow window starts with the chat in view: the panel would cover it.
  const [panelOpen, setPanelOpen] = useState(() => localStorage.getItem(PANEL_KEY) !== 'closed' &&
    !window.matchMedia(NARROW).matches);
  const narrow = useNarrow();
  const [navOpen, setNavOpen] = useState(false);
  const input = useRef(null);
  const focusInput = useCallback(() => { if (input.current) input.current.focus(); }, []);
  // A message the backend never got waits in the box: sent again from there
  // (the user may have changed it meanwhile), or the box is shown when empty.
  const resend = useCallback(() => {
    const box = input.current;
    if (!box) return;
    if (box.value.trim() && box.form) box.form.requestSubmit(); else box.focus();
  }, []);

  const rootPath = (current && current.path) || '';
  const file = useUnsavedGuard();
  const writes = useAgentWrites(rootPath);
  const actions = useActions({ projects, chat, busy, model, maxSteps, tags, attachments }, {
    set: { projects: setProjects, current: setCurrent, chat: setChat, busy: setBusy, notice: setNotice, models: setModels,
           modelsError: setModelsError, model: setModel, health: setHealth, server: setServer, offer: setOffer,
           unsent: setUnsent, attachments: setAttachments, tags: setTags, dialog: setDialog },
    turn: { dispatch: dispatchTurn, latest: latestTurn },
    mayLeaveFile: file.mayLeave,
    focusInput,
    noteWrites: writes.noteWrites,
  });
  const { editsIndex, history } = useEditHistory(chat, busy, { noteWrites: writes.noteWrites, fail: actions.fail });
  // Editing an earlier message first asks about the files of the turns it drops.
  const revert = useEditRevert({ chat, busy }, { edit: actions.edit, noteWrites: writes.noteWrites, reloadEdits: history.reload });
  useEffect(() => { actions.loadStartup(); }, []);
  // Settings may change the server and the access level: both are read again.
  const [accessVersion, setAccessVersion] = useState(0);
  const settingsChanged = useCallback(() => {
    setAccessVersion((v) => v + 1);
    actions.serverChanged();
  }, []);
  // The address names the open chat, so that a reload comes back to it.
  const chatId = chat ? chat.id : '';
  useEffect(() => {
    const hash = chatId ? `#chat=${chatId}` : '';
    if (window.location.hash !== hash) window.history.replaceState(null, '', window.location.pathname + window.location.search + hash);
  }, [chatId]);
  // An answer still being written would be cut off by leaving the page.
  useLeaveGuard(actions.running);

  // What the user chose in a wide window is kept for the next start; the
  // overlay of a narrow one is not.
  const showPanel = useCallback((open) => {
    if (!window.matchMedia(NARROW).matches) localStorage.setItem(PANEL_KEY, open ? 'open' : 'closed');
    setPanelOpen(open);
  }, []);
  const hidePanel = useCallback(() => showPanel(false), []);
  // The drawer closes once a chat or a project is opened from it, with Esc,
  // and when the window grows wide enough to show the side panel.
  const drawer = navOpen && narrow;
  useEffect(() => { setNavOpen(false); }, [chatId, rootPath, narrow]);
  useEffect(() => {
    if (!drawer) return undefined;
    const key = (e) => { if (e.key === 'Escape') { e.preventDefault(); setNavOpen(false); } };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [drawer]);
  useShortcuts({
    running: actions.running, stop: actions.stop, newChat: actions.newChat, focusInput,
    neighbourChat: actions.openNeighbourChat,
    togglePanel: () => {
      if (!panelOpen || file.mayLeave()) { if (panelOpen) file.setDirty(false); showPanel(!panelOpen); }
    },
  });

  const changed = useMemo(() => changedPaths([
    ...((chat && chat.messages) || []).map((m) => m.steps),
    turn ? turn.steps : [],
  ], rootPath), [chat, turn && turn.steps, rootPath]);

  // What a failure shown in the chat is told with (see failure.js).
  const failureContext = useMemo(() => ({ endpoint: server ? server.endpoint : '', keyConfigured: !!(server && server.keyConfigured),
    model }), [server && server.endpoint, server && server.keyConfigured, model]);

  const title = chat ? chat.title : 'Новый чат';
  const place = current ? (current.no_project ? 'Без проекта' : current.path) : '';
  return html`<div class=${`layout ${panelOpen ? 'with-panel' : ''} ${drawer ? 'nav-open' : ''}`}>
    <${Sidebar} projects=${projects} currentChatId=${chat && chat.id} onOpenProject=${actions.openProject} onForget=${actions.forget}
      onOpenChat=${actions.openChat} onNewChat=${actions.newChat} onRename=${actions.renameChat} onDelete=${actions.deleteChat}
      onBrowse=${actions.browse} onPick=${actions.pickFolder} onSettings=${actions.settings} health=${health} />
    ${drawer && html`<div class="scrim" onClick=${() => setNavOpen(false)}></div>`}
    <main class="main" aria-label="Чат">
      <header class="chat-head"><button class="nav-toggle" aria-label="Чаты и проекты" title="Чаты и проекты"
          aria-expanded=${drawer ? 'true' : 'false'} onClick=${() => setNavOpen(!drawer)}>☰</button><h1>${title}</h1><span class="place" title=${place}>${place}</span>
        <span class="spacer"></span>
        <${AccessLevel} changed=${accessVersion} />
        ${chat && html`<button class="changes-button" onClick=${actions.changes}>Изменения${
          editsIndex.turns.length ? ` (${changedFiles(editsIndex.turns).length})` : ''}</button>`}
        ${!panelOpen && html`<button class="panel-toggle" onClick=${() => showPanel(true)} title="Файлы и поиск (Ctrl+B)">Файлы проекта</button>`}
      </header>
      <${UpdateBanner} />
      <${ServerNotice} server=${server} offer=${offer} onRecheck=${actions.serverChanged} onSettings=${actions.settings}
        onUseLocal=${actions.useLocalServer} onDismissOffer=${actions.declineLocalServer} />
      ${notice && html`<div class="error-box notice" role="alert">${notice}
        <button class="icon" aria-label="Скрыть" onClick=${actions.dismissNotice}>✕</button></div>`}
      ${revert.note}
      ${!chat && !turn
        ? html`<div class="empty-chat"><h2>С чего начнём?</h2><p>Спросите о коде проекта, попросите найти ошибку или
            внести правку. Агент читает и меняет файлы только внутри открытого проекта.</p></div>`
        : html`<${MessageList} chatId=${chat && chat.id} messages=${(chat && chat.messages) || []} turnStore=${turnStore} onEdit=${revert.edit}
            busy=${busy} edits=${editsIndex.byAnswer} history=${history} running=${!!(chat && chat.running)}
            onContinue=${actions.continueAnswer} onRetry=${revert.edit} onStopRunning=${actions.stopWaiting}
            onDecide=${actions.decide} pendingApproval=${chat && chat.pending_approval}
            decidedApproval=${chat && chat.decided_approval} onDecideRunning=${actions.decideRunning}
            failureContext=${failureContext} unsent=${unsent} onResend=${resend} />`}
      <${Composer} busy=${busy} onSend=${actions.send} onStop=${actions.stop} onAttach=${actions.attach} attachments=${attachments}
        onRemoveAttachment=${actions.removeAttachment} models=${models} modelsError=${modelsError} model=${model} onModel=${actions.pickModel}
        maxSteps=${maxSteps} onMaxSteps=${setMaxSteps} tags=${tags} onToggleTag=${actions.toggleTag} inputRef=${input} />
    </main>
    ${panelOpen && html`<${ProjectPanel} rootKey=${rootPath} version=${writes.version} changed=${changed}
      agentWrites=${writes.agentWrites} onAttach=${actions.attachFile} onDirty=${file.setDirty} onHide=${hidePanel} />`}
    ${dialog === 'browse' && html`<${FolderBrowser} onOpen=${actions.openFolder} onClose=${actions.closeDialog} />`}
    ${dialog === 'settings' && html`<${SettingsDialog} onClose=${actions.closeDialog} onChanged=${settingsChanged} />`}
    ${dialog === 'changes' && html`<${Dialog} title="Изменения" onClose=${actions.closeDialog}>
      <${ChangesPanel} turns=${editsIndex.turns} history=${history} /></${Dialog}>`}
    ${revert.dialog}
  </div>`;
}

countRendersIfAsked();
const root = document.getElementById('app');
root.className = '';
root.textContent = '';
render(html`<${App} />`, root);
