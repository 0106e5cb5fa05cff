// The model server's address in the settings: the field (prefilled with the
// live address, and where that comes from), "Проверить" (asks the backend to
// try the typed address; nothing changes), "Сохранить" (the typed address
// becomes the user's choice) and "Вернуть исходный" (the choice removed).
// A refused address is said in the dialog and stays in the field.
import { html, useState } from '../vendor/libs.js';
import { api } from './api.js';
import { classifyFailure } from './failure.js';
import { FailureView } from './failure_view.js';
import { formatModelCount } from './format.js';

// Where the live address comes from (GET /api/settings' "endpoint_source").
const SOURCES = {
  app: 'задан в Halvane',
  desktop_config: 'из halvane.desktop.json',
  environment: 'из OLLAMA_BASE_URL',
  default: 'по умолчанию',
};
const SHOWN_MODELS = 12;

// The answer of POST /api/settings/check.
function CheckResult({ result }) {
  if (!result.ok) {
    const failure = classifyFailure(result.error, result.status,
      { endpoint: result.endpoint, keyConfigured: result.model_api_key_configured });
    return html`<div class="error-box check-result" role="alert"><${FailureView} failure=${failure} /></div>`;
  }
  const models = result.models || [];
  const parts = ['Сервер отвечает', result.version ? `Ollama ${result.version}` : '', formatModelCount(models.length)];
  return html`<div class="ok-box check-result" role="status">
    <p class="check-line">${parts.filter(Boolean).join(' · ')}</p>
    ${models.length > 0 && html`<ul class="model-names" aria-label="Модели на сервере">
      ${models.slice(0, SHOWN_MODELS).map((m) => html`<li key=${m.name}><code>${m.name}</code></li>`)}
      ${models.length > SHOWN_MODELS && html`<li class="muted">и ещё ${models.length - SHOWN_MODELS}</li>`}</ul>`}
    ${models.length === 0 && html`<p class="check-hint">Моделей на нём нет: установите хотя бы одну, например
      <code>ollama pull qwen2.5-coder:7b</code>.</p>`}
  </div>`;
}

// settings: GET /api/settings' answer; onSaved(settings after the change).
export function ServerAddress({ settings, onSaved }) {
  const [text, setText] = useState(settings.endpoint || '');
  const [result, setResult] = useState(null);
  const [working, setWorking] = useState('');  // 'check', 'save', 'reset' or ''
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  const typed = text.trim();
  const start = (what) => {
    setWorking(what);
    setError('');
    setMessage('');
  };
  const check = async () => {
    start('check');
    setResult(null);
    try {
      setResult(await api.post('/api/settings/check', { ollama_base_url: typed }));
    } catch (e) {
      setError(e.message);
    } finally {
      setWorking('');
    }
  };
  // value: the address to keep, or '' to go back to the one at start.
  const save = async (value) => {
    start(value ? 'save' : 'reset');
    try {
      const next = await api.post('/api/settings', { ollama_base_url: value });
      setText(next.endpoint);
      if (result && result.endpoint !== next.endpoint) setResult(null);
      setMessage(value ? `Адрес сохранён: ${next.endpoint}` : `Возвращён исходный адрес: ${next.endpoint}`);
      onSaved(next);
    } catch (e) {
      setError(e.message);
    } finally {
      setWorking('');
    }
  };
  const source = SOURCES[settings.endpoint_source] || '';
  return html`<div class="server-address">
    <form class="address-form" onSubmit=${(e) => { e.preventDefault(); if (typed && !working) check(); }}>
      <label for="server-address">Адрес сервера моделей</label>
      <div class="address-row">
        <input id="server-address" type="text" value=${text} autocomplete="off" spellcheck="false"
          placeholder="http://127.0.0.1:11434" aria-describedby="server-address-source"
          onInput=${(e) => { setText(e.target.value); setResult(null); setMessage(''); }} />
        <button type="submit" disabled=${!typed || !!working}>${working === 'check' ? 'Проверяю…' : 'Проверить'}</button>
        <button type="button" class="primary" disabled=${!typed || !!working}
          onClick=${() => save(typed)}>${working === 'save' ? 'Сохраняю…' : 'Сохранить'}</button>
        ${settings.endpoint_source === 'app' && html`<button type="button" disabled=${!!working} onClick=${() => save('')}
          title=${`Вернуть адрес, заданный при запуске: ${settings.start_endpoint}`}>Вернуть исходный</button>`}
      </div>
    </form>
    <p id="server-address-source" class="address-source">Сейчас: <code>${settings.endpoint}</code>${source ? `, ${source}` : ''}${
      settings.endpoint_source === 'app' && settings.start_endpoint
        ? html` · исходный: <code>${settings.start_endpoint}</code>` : ''}</p>
    ${error && html`<div class="error-box" role="alert">${error}</div>`}
    ${message && html`<p class="ok" role="status">${message}</p>`}
    ${result && html`<${CheckResult} result=${result} />`}
  </div>`;
}
