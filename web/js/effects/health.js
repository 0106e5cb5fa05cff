// The model server as the page sees it: its health and its models, read
// again every few seconds while it does not answer, every minute while it
// does, when the window comes back into focus and after a change of
// settings; the model chosen for the composer; and the model server on this
// computer, offered while the live address wants a key that is not set.
import { api } from '../api.js';
import { classifyFailure } from '../failure.js';
import { saveModel, savedModel } from '../model_choice.js';
import { failure } from '../page_reducer.js';

// Set once the user said "Не сейчас" to the model server on this computer.
const LOCAL_OFFER_KEY = 'halvane.local-server-offer';

function localOfferDeclined() {
  try {
    return localStorage.getItem(LOCAL_OFFER_KEY) === 'declined';
  } catch (e) {
    return false;
  }
}

export async function loadHealth({ dispatch }) {
  try {
    const h = await api.get('/api/health');
    dispatch({ type: 'health', server: { ok: !!h.ollama.ok, error: h.ollama.error || '', endpoint: h.ollama_base_url || '',
      keyConfigured: !!h.model_api_key_configured, requiresKey: !!h.requires_model_api_key, version: h.app_version } });
  } catch (e) {
    // The backend itself did not answer: nothing is known of the model server.
    dispatch({ type: 'health', server: null });
  }
}

// Answers the failure, if the list could not be read.
async function loadModels({ dispatch }) {
  try {
    const m = await api.get('/api/models');
    dispatch({ type: 'models', models: m.models, defaultModel: m.default_model, saved: savedModel() });
    return null;
  } catch (e) {
    return e;
  }
}

// Health and models at once. A list that failed says why in a few words
// when the server's notice above the chat does not.
export async function refreshServer(fx) {
  const [, failed] = await Promise.all([loadHealth(fx), loadModels(fx)]);
  if (!failed) return;
  const { server } = fx.getState();
  if (server && !server.ok) { fx.dispatch({ type: 'modelsFailed', error: 'Список моделей недоступен.' }); return; }
  const why = classifyFailure(failed.message, failed.status,
    { endpoint: server ? server.endpoint : '', keyConfigured: !!(server && server.keyConfigured) });
  fx.dispatch({ type: 'modelsFailed', error: `Список моделей недоступен: ${why.title}` });
}

// Plans the next check (one at a time: fx.live.poll is its timer).
export function watchServer(fx) {
  clearTimeout(fx.live.poll);
  const { server, installed } = fx.getState();
  fx.live.poll = setTimeout(async () => {
    await refreshServer(fx);
    watchServer(fx);
  }, server && server.ok && installed ? 60000 : 4000);
}

// Asked at start and after every change of settings, not with every check.
export async function considerLocalServer(fx) {
  const none = () => fx.dispatch({ type: 'offer', offer: null });
  const { server } = fx.getState();
  if (!server || !server.requiresKey || server.keyConfigured || localOfferDeclined()) {
    none();
    return;
  }
  try {
    const s = await api.get('/api/settings');
    if (!s.local_endpoint || s.local_endpoint === s.endpoint) { none(); return; }
    const r = await api.post('/api/settings/check', { ollama_base_url: s.local_endpoint });
    fx.dispatch({ type: 'offer', offer: r.ok ? { endpoint: r.endpoint, models: (r.models || []).length } : null });
  } catch (e) {
    none();
  }
}

// The settings changed (or the user asked to check again).
export async function serverChanged(fx) {
  await refreshServer(fx);
  watchServer(fx);
  await considerLocalServer(fx);
}

// "Использовать": the offered server becomes the user's choice.
export async function useLocalServer(fx) {
  const { offer } = fx.getState();
  if (!offer) return;
  try {
    await api.post('/api/settings', { ollama_base_url: offer.endpoint });
    fx.dispatch({ type: 'offer', offer: null });
    await serverChanged(fx);
  } catch (e) {
    fx.dispatch(failure(e));
  }
}

export function declineLocalServer({ dispatch }) {
  try {
    localStorage.setItem(LOCAL_OFFER_KEY, 'declined');
  } catch (e) { /* private mode: declined for this page */ }
  dispatch({ type: 'offer', offer: null });
}

// The user's own choice: kept for the next pages and new chats.
export function pickModel({ dispatch }, name) {
  saveModel(name);
  dispatch({ type: 'pickModel', name });
}
