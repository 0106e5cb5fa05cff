// Which model the composer offers: the open chat's own model when a chat is
// opened, else the user's last choice (kept in the browser), else the
// backend's default; one the model server does not have gives way to an
// installed one, and the user is told which and how to get the missing one.
// Plain functions: no page state, no requests.

export const MODEL_KEY = 'halvane.model';

// `candidates`: names in order of preference (empty ones are skipped);
// `installed`: the server's model names, or null while they are unknown (the
// server did not answer): then the first candidate stands. Answers
// { model, notice } (notice '' when the first candidate was taken).
export function chooseModel(candidates, installed, defaultModel) {
  const wanted = candidates.find((m) => m) || defaultModel || '';
  if (!installed || !installed.length || installed.includes(wanted)) return { model: wanted, notice: '' };
  const model = installed.includes(defaultModel) ? defaultModel : installed[0];
  return {
    model,
    notice: `Модели «${wanted}» нет на сервере моделей, выбрана «${model}». Чтобы вернуть её, выполните на сервере: ollama pull ${wanted}`,
  };
}

export function savedModel() {
  try {
    return localStorage.getItem(MODEL_KEY) || '';
  } catch (e) {
    return '';
  }
}

export function saveModel(name) {
  try {
    localStorage.setItem(MODEL_KEY, name);
  } catch (e) { /* private mode: the choice lasts for this page */ }
}
