// The in-app file chooser: the project's file tree in a dialog, offered when
// the system's file dialog cannot open.
import { html, render } from '../vendor/libs.js';
import { Dialog } from './dialogs.js';
import { FileTree } from './file_tree.js';

const NO_CHANGES = new Set();

function FileChooser({ note, root, onPick, onClose }) {
  const pick = (entry) => { onPick(entry); onClose(); };
  const openPath = (path) => pick({ path, name: path.slice(path.lastIndexOf('/') + 1) });
  return html`<${Dialog} title="Прикрепить файл" onClose=${onClose}>
    <p class="warn-box picker-note" role="status">${note} Выберите файл проекта здесь: нажмите на его имя.</p>
    <div class="file-chooser">
      <${FileTree} rootKey=${root} version=${0} changed=${NO_CHANGES} activePath="" onOpen=${openPath} onAttach=${pick} />
    </div>
    <div class="row-actions"><button onClick=${onClose}>Отмена</button></div>
  <//>`;
}

// Shows the in-app file chooser over the page (its own small root, so the
// page's dialogs are left as they are). onPick gets { path, name, ... }.
export function openFileChooser({ note, root, onPick }) {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const close = () => {
    render(null, host);
    host.remove();
  };
  render(html`<${FileChooser} note=${note} root=${root} onPick=${onPick} onClose=${close} />`, host);
}
