// The page's start: the backend's configuration (default model, projects),
// the model server's state, kept up to date from then on, and the chat the
// address names (a reload comes back to the chat that was open, also to one
// whose answer is still being written).
import { api } from '../api.js';
import { savedModel } from '../model_choice.js';
import { failure } from '../page_reducer.js';
import { considerLocalServer, refreshServer, serverChanged, watchServer } from './health.js';
import { showChat } from './chats.js';

export async function loadStartup(fx) {
  // Read before the first render's address update.
  const wanted = new URLSearchParams(window.location.hash.slice(1)).get('chat');
  try {
    const config = await api.get('/api/config');
    fx.dispatch({ type: 'config', config });
    fx.dispatch({ type: 'chooseModel', candidates: [savedModel()] });
  } catch (e) {
    fx.dispatch(failure(e));
  }
  await refreshServer(fx);
  watchServer(fx);
  considerLocalServer(fx);
  window.addEventListener('focus', () => serverChanged(fx));
  if (wanted && !fx.getState().chat) {
    try {
      const record = await api.get(`/api/chats/${encodeURIComponent(wanted)}`);
      if (!fx.getState().chat) showChat(fx, record);
    } catch (e) { /* gone, or of another project: start without it */ }
  }
}
