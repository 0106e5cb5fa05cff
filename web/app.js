// The chat workspace: holds the page's state (projects, the open chat, the
// message's settings, the panel and dialogs: see page_reducer.js) and the
// live turn, and wires them to the effects (js/effects/: the requests and
// streams that change them) and the parts: the side panel, the model
// server's notice, the messages, the composer, the project panel, the edit
// history, the update banner and the dialogs. The page follows only the live
// turn's outline (see live_turn.js): while an answer streams, the message
// list alone renders again, at most once per frame.
import { html, render, useCallback, useEffect, useMemo, useRef, useState } from './vendor/libs.js';
import { failure, healthLine, initialPageState } from './js/page_reducer.js';
import { usePageStore } from './js/page_store.js';
import * as startupFx from './js/effects/startup.js';
import * as projectFx from './js/effects/projects.js';
import * as chatFx from './js/effects/chats.js';
import * as healthFx from './js/effects/health.js';
import * as sendFx from './js/effects/send.js';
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
import { ToolsContext } from './js/tool_card.js';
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
  const [state, store] = usePageStore(() => ({
    ...initialPageState,
    // A narrow window starts with the chat in view: the panel would cover it.
    panelOpen: localStorage.getItem(PANEL_KEY) !== 'closed' && !window.matchMedia(NARROW).matches,
  }));
  const { projects, current, chat, busy, notice, unsent, server, offer, models, modelsError, model, maxSteps, tags,
          attachments, dialog, panelOpen, navOpen, tools } = state;
  const [turn, dispatchTurn, latestTurn, turnStore] = useLiveTurn();
  const narrow = useNarrow();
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
  // What the parts call: the effects (js/effects/) bound to the page, and
  // the actions that need no request. Made once for the page's whole life,
  // so that memo parts that get them need not render again.
  const on = useMemo(() => {
    const { dispatch } = store;
    const fx = {
      dispatch, getState: store.getState,
      turn: { dispatch: dispatchTurn, latest: latestTurn },
      // What is in flight and not shown: the running answer ({ controller,
      // chatId }, null without one), the chat whose answer an earlier page
      // writes and this page waits for, and the timer of the next check of
      // the model server.
      live: { answer: null, awaiting: '', poll: 0 },
      mayLeaveFile: file.mayLeave,
      focusInput,
      noteWrites: writes.noteWrites,
    };
    const bind = (effect) => (...args) => effect(fx, ...args);
    // What the user chose in a wide window is kept for the next start; the
    // overlay of a narrow one is not.
    const showPanel = (open) => {
      if (!window.matchMedia(NARROW).matches) localStorage.setItem(PANEL_KEY, open ? 'open' : 'closed');
      dispatch({ type: 'panel', open });
    };
    return {
      loadStartup: bind(startupFx.loadStartup),
      openProject: bind(projectFx.openProject), openFolder: bind(projectFx.openFolder),
      pickFolder: bind(projectFx.pickFolder), forget: bind(projectFx.forget),
      openChat: bind(chatFx.openChat), openNeighbourChat: bind(chatFx.openNeighbourChat),
      newChat: bind(chatFx.newChat), renameChat: bind(chatFx.renameChat), deleteChat: bind(chatFx.deleteChat),
      decideRunning: bind(chatFx.decideRunning), stopWaiting: bind(chatFx.stopWaiting),
      serverChanged: bind(healthFx.serverChanged), useLocalServer: bind(healthFx.useLocalServer),
      declineLocalServer: bind(healthFx.declineLocalServer), pickModel: bind(healthFx.pickModel),
      send: bind(sendFx.send), edit: bind(sendFx.edit), continueAnswer: bind(sendFx.continueAnswer),
      stop: bind(sendFx.stop), running: bind(sendFx.running), decide: bind(sendFx.decide), attach: bind(sendFx.attach),
      fail: (e) => dispatch(failure(e)),
      attachFile: (file) => dispatch({ type: 'attach', file }),
      removeAttachment: (index) => dispatch({ type: 'unattach', index }),
      toggleTag: (id) => dispatch({ type: 'toggleTag', id }),
      setMaxSteps: (value) => dispatch({ type: 'maxSteps', value }),
      dismissNotice: () => dispatch({ type: 'notice', text: '' }),
      browse: () => dispatch({ type: 'dialog', name: 'browse' }),
      settings: () => dispatch({ type: 'dialog', name: 'settings' }),
      changes: () => dispatch({ type: 'dialog', name: 'changes' }),
      closeDialog: () => dispatch({ type: 'closeDialog' }),
      // Settings may change the server and the access level: both are read again.
      settingsChanged: () => {
        dispatch({ type: 'settingsChanged' });
        healthFx.serverChanged(fx);
      },
      showPanel,
      hidePanel: () => showPanel(false),
      showNav: (open) => dispatch({ type: 'nav', open }),
    };
  }, []);
  const { editsIndex, history } = useEditHistory(chat, busy, { noteWrites: writes.noteWrites, fail: on.fail });
  // Editing an earlier message first asks about the files of the turns it drops.
  const revert = useEditRevert({ chat, busy }, { edit: on.edit, noteWrites: writes.noteWrites, reloadEdits: history.reload });
  useEffect(() => { on.loadStartup(); }, []);
  // The address names the open chat, so that a reload comes back to it.
  const chatId = chat ? chat.id : '';
  useEffect(() => {
    const hash = chatId ? `#chat=${chatId}` : '';
    if (window.location.hash !== hash) window.history.replaceState(null, '', window.location.pathname + window.location.search + hash);
  }, [chatId]);
  // An answer still being written would be cut off by leaving the page.
  useLeaveGuard(on.running);

  // The drawer closes once a chat or a project is opened from it, with Esc,
  // and when the window grows wide enough to show the side panel. The project
  // the page learns at its start is no such move: a drawer opened while the
  // page was loading stays open.
  const drawer = navOpen && narrow;
  const known = current !== null;
  const settled = useRef(false);
  useEffect(() => {
    const first = !settled.current;
    settled.current = known;
    if (!first) on.showNav(false);
  }, [chatId, rootPath, narrow, known]);
  useEffect(() => {
    if (!drawer) return undefined;
    const key = (e) => { if (e.key === 'Escape') { e.preventDefault(); on.showNav(false); } };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [drawer]);
  useShortcuts({
    running: on.running, stop: on.stop, newChat: on.newChat, focusInput,
    neighbourChat: on.openNeighbourChat,
    togglePanel: () => {
      if (!panelOpen || file.mayLeave()) { if (panelOpen) file.setDirty(false); on.showPanel(!panelOpen); }
    },
  });

  const changed = useMemo(() => changedPaths([
    ...((chat && chat.messages) || []).map((m) => m.steps),
    turn ? turn.steps : [],
  ], rootPath, tools), [chat, turn && turn.steps, rootPath, tools]);

  // What a failure shown in the chat is told with (see failure.js).
  const failureContext = useMemo(() => ({ endpoint: server ? server.endpoint : '', keyConfigured: !!(server && server.keyConfigured),
    model }), [server && server.endpoint, server && server.keyConfigured, model]);

  const title = chat ? chat.title : 'Новый чат';
  const place = current ? (current.no_project ? 'Без проекта' : current.path) : '';
  return html`<div class=${`layout ${panelOpen ? 'with-panel' : ''} ${drawer ? 'nav-open' : ''}`}>
    <${Sidebar} projects=${projects} currentChatId=${chat && chat.id} onOpenProject=${on.openProject} onForget=${on.forget}
      onOpenChat=${on.openChat} onNewChat=${on.newChat} onRename=${on.renameChat} onDelete=${on.deleteChat}
      onBrowse=${on.browse} onPick=${on.pickFolder} onSettings=${on.settings} health=${healthLine(state)} />
    ${drawer && html`<div class="scrim" onClick=${() => on.showNav(false)}></div>`}
    <main class="main" aria-label="Чат">
      <header class="chat-head"><button class="nav-toggle" aria-label="Чаты и проекты" title="Чаты и проекты"
          aria-expanded=${drawer ? 'true' : 'false'} onClick=${() => on.showNav(!drawer)}>☰</button><h1>${title}</h1><span class="place" title=${place}>${place}</span>
        <span class="spacer"></span>
        <${AccessLevel} changed=${state.settingsVersion} />
        ${chat && html`<button class="changes-button" onClick=${on.changes}>Изменения${
          editsIndex.turns.length ? ` (${changedFiles(editsIndex.turns).length})` : ''}</button>`}
        ${!panelOpen && html`<button class="panel-toggle" onClick=${() => on.showPanel(true)} title="Файлы и поиск (Ctrl+B)">Файлы проекта</button>`}
      </header>
      <${UpdateBanner} />
      <${ServerNotice} server=${server} offer=${offer} onRecheck=${on.serverChanged} onSettings=${on.settings}
        onUseLocal=${on.useLocalServer} onDismissOffer=${on.declineLocalServer} />
      ${notice && html`<div class="error-box notice" role="alert">${notice}
        <button class="icon" aria-label="Скрыть" onClick=${on.dismissNotice}>✕</button></div>`}
      ${revert.note}
      ${!chat && !turn
        ? html`<div class="empty-chat"><h2>С чего начнём?</h2><p>Спросите о коде проекта, попросите найти ошибку или
            внести правку. Агент читает и меняет файлы только внутри открытого проекта.</p></div>`
        : html`<${ToolsContext.Provider} value=${tools}><${MessageList} chatId=${chat && chat.id} messages=${(chat && chat.messages) || []} turnStore=${turnStore} onEdit=${revert.edit}
            busy=${busy} edits=${editsIndex.byAnswer} history=${history} running=${!!(chat && chat.running)}
            onContinue=${on.continueAnswer} onRetry=${revert.edit} onStopRunning=${on.stopWaiting}
            onDecide=${on.decide} pendingApproval=${chat && chat.pending_approval}
            decidedApproval=${chat && chat.decided_approval} onDecideRunning=${on.decideRunning}
            failureContext=${failureContext} unsent=${unsent} onResend=${resend} /></${ToolsContext.Provider}>`}
      <${Composer} busy=${busy} onSend=${on.send} onStop=${on.stop} onAttach=${on.attach} attachments=${attachments}
        onRemoveAttachment=${on.removeAttachment} models=${models} modelsError=${modelsError} model=${model} onModel=${on.pickModel}
        maxSteps=${maxSteps} onMaxSteps=${on.setMaxSteps} tags=${tags} onToggleTag=${on.toggleTag} inputRef=${input} />
    </main>
    ${panelOpen && html`<${ProjectPanel} rootKey=${rootPath} version=${writes.version} changed=${changed}
      agentWrites=${writes.agentWrites} onAttach=${on.attachFile} onDirty=${file.setDirty} onHide=${on.hidePanel} />`}
    ${dialog && dialog.name === 'browse' && html`<${FolderBrowser} note=${dialog.note} onOpen=${on.openFolder} onClose=${on.closeDialog} />`}
    ${dialog && dialog.name === 'settings' && html`<${SettingsDialog} onClose=${on.closeDialog} onChanged=${on.settingsChanged} />`}
    ${dialog && dialog.name === 'changes' && html`<${Dialog} title="Изменения" onClose=${on.closeDialog}>
      <${ChangesPanel} turns=${editsIndex.turns} history=${history} /></${Dialog}>`}
    ${revert.dialog}
  </div>`;
}

countRendersIfAsked();
const root = document.getElementById('app');
root.className = '';
root.textContent = '';
render(html`<${App} />`, root);
