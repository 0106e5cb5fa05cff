// The projects of the side panel: the list read again, a project opened
// (from the list, the folder browser or the system's folder dialog) and one
// forgotten. Each effect takes the page's fx (see app.js): dispatch,
// getState and what the page lends it.
import { api, q } from '../api.js';
import { failure } from '../page_reducer.js';
import { dialogFailed, pickerFailure } from '../pickers.js';

// The folder a project names for the backend ('' for the chats without one).
export const sourcePath = (project) => (project.no_project ? '' : project.path);

// Reads the list again; throws when the backend did not answer.
export async function refreshProjects({ dispatch }) {
  const data = await api.get('/api/projects');
  dispatch({ type: 'projects', projects: data.projects, current: data.current });
  return data;
}

// Another project (or the same one again) with no chat open.
async function openPath(fx, path) {
  await api.post('/api/projects/open', { path });
  await refreshProjects(fx);
  fx.dispatch({ type: 'chat', chat: null });
}

export async function openProject(fx, project) {
  if (fx.getState().busy) return;
  if (!project.current && !fx.mayLeaveFile()) return;
  try {
    await openPath(fx, sourcePath(project));
    fx.dispatch({ type: 'notice', text: '' });
  } catch (e) {
    fx.dispatch(failure(e));
  }
}

// A folder chosen in the page's folder browser.
export async function openFolder(fx, path) {
  fx.dispatch({ type: 'closeDialog' });
  if (!fx.mayLeaveFile()) return;
  try {
    await openPath(fx, path);
  } catch (e) {
    fx.dispatch(failure(e));
  }
}

// The system's folder dialog; when none can open, the folder browser in the
// page says so and is offered instead.
export async function pickFolder(fx) {
  if (!fx.mayLeaveFile()) return;
  try {
    const r = await api.post('/api/projects/pick', {});
    if (!r.cancelled) {
      await refreshProjects(fx);
      fx.dispatch({ type: 'chat', chat: null });
    }
  } catch (e) {
    if (!dialogFailed(e)) { fx.dispatch(failure(e)); return; }
    fx.dispatch({ type: 'dialog', name: 'browse', note: `${pickerFailure(e, 'folder')} Выберите папку здесь.` });
  }
}

export async function forget(fx, project) {
  try {
    await api.del(`/api/projects?path=${q(project.path)}`);
    await refreshProjects(fx);
    if (project.current) fx.dispatch({ type: 'chat', chat: null });
  } catch (e) {
    fx.dispatch(failure(e));
  }
}
