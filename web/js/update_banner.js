// The update banner: asks the backend for a signed, newer version at start and
// every few hours, offers it ("Доступна версия X"), downloads or installs it
// through the backend, and waits for the restarted program to answer with
// the new version before reloading the page.
import { html, useEffect, useRef, useState } from '../vendor/libs.js';
import { memo } from './memo.js';
import { api } from './api.js';
import { formatSize } from './format.js';

const CHECK_EVERY_MS = 3 * 60 * 60 * 1000;
const RESTART_WAIT_MS = 3 * 60 * 1000;
const STAYED_OLD_MS = 60 * 1000;
const UPDATED_KEY = 'halvane.updated-to';


const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Has no props: renders only when its own state changes.
export const UpdateBanner = memo(function UpdateBanner() {
  const [status, setStatus] = useState(null);
  const [phase, setPhase] = useState('offer');
  const [message, setMessage] = useState('');
  const [error, setError] = useState('');
  const [dismissed, setDismissed] = useState('');
  const [elapsed, setElapsed] = useState(0);
  const [updated, setUpdated] = useState('');
  const timer = useRef(0);

  const check = async () => {
    try {
      const s = await api.get('/api/update');
      setStatus(s);
      const done = sessionStorage.getItem(UPDATED_KEY);
      if (done && s.current_version === done) {
        setUpdated(done);
        sessionStorage.removeItem(UPDATED_KEY);
      }
    } catch (e) {
      setStatus(null);
    }
  };
  useEffect(() => {
    check();
    const id = setInterval(check, CHECK_EVERY_MS);
    return () => { clearInterval(id); clearInterval(timer.current); };
  }, []);

  const tick = () => {
    const started = Date.now();
    setElapsed(0);
    clearInterval(timer.current);
    timer.current = setInterval(() => setElapsed(Math.round((Date.now() - started) / 1000)), 1000);
  };

  // After the install answer the backend stops; wait for the new one. An
  // update script that fails (an archive that cannot be unpacked) leaves the
  // old program running: when it never stops answering with its own version,
  // the update did not take.
  const waitForRestart = async (latest, current) => {
    const started = Date.now();
    let wentDown = false;
    while (Date.now() - started < RESTART_WAIT_MS) {
      await sleep(1000);
      try {
        const config = await api.get('/api/config');
        if (config.app_version === latest) {
          sessionStorage.setItem(UPDATED_KEY, latest);
          window.location.reload();
          return;
        }
        if (!wentDown && config.app_version === current && Date.now() - started > STAYED_OLD_MS) {
          clearInterval(timer.current);
          setPhase('offer');
          setError(`Обновление не установилось: Halvane по-прежнему работает в версии ${current}. Попробуйте ещё раз позже.`);
          return;
        }
      } catch (e) {
        wentDown = true;  // restarting
      }
    }
    clearInterval(timer.current);
    setPhase('offer');
    setError('Новая версия не ответила за три минуты. Запустите Halvane заново; если версия не сменилась, попробуйте обновить ещё раз.');
  };

  const install = async () => {
    setPhase('installing');
    setError('');
    setMessage(`Скачивание и проверка подписи${status.size_bytes ? ` (${formatSize(status.size_bytes)})` : ''}…`);
    tick();
    try {
      const r = await api.post('/api/update/install', {});
      setMessage(r.message);
      setPhase('restarting');
      await waitForRestart(status.latest_version, status.current_version);
    } catch (e) {
      clearInterval(timer.current);
      setPhase('offer');
      setError(e.message);
    }
  };

  if (updated) {
    return html`<div class="update-banner done" role="status">Halvane обновлён до версии ${updated}.
      <button class="icon" aria-label="Скрыть" onClick=${() => setUpdated('')}>✕</button></div>`;
  }
  if (!status || !status.ok || !status.update_available || dismissed === status.latest_version) return null;
  const busy = phase !== 'offer';
  return html`<section class="update-banner" aria-label="Обновление" aria-busy=${busy}>
    <div class="update-line">
      <strong>Доступна версия ${status.latest_version}</strong>
      <span class="muted">у вас ${status.current_version}${status.size_bytes ? ` · ${formatSize(status.size_bytes)}` : ''}</span>
      <span class="spacer"></span>
      ${!busy && html`
        ${status.can_install !== false && html`<button class="primary" onClick=${install}>Установить и перезапустить</button>`}
        ${status.download_url && html`<a class=${status.can_install === false ? 'button primary' : 'button'} href=${status.download_url} download=${status.filename || true}>Скачать файл</a>`}
        <button onClick=${() => setDismissed(status.latest_version)}>Позже</button>`}
    </div>
    ${status.can_install === false && status.install_note && html`<p class="muted update-note">${status.install_note}</p>`}
    ${(status.notes || (status.changes && status.changes.length > 0)) && html`<details class="update-notes"><summary>Что нового</summary>
      ${status.notes && html`<p>${status.notes}</p>`}
      ${status.changes && status.changes.length > 0 && html`<ul>${status.changes.map((c) => html`<li>${typeof c === 'string' ? c : JSON.stringify(c)}</li>`)}</ul>`}
    </details>`}
    ${busy && html`<div class="update-progress" role="status">
      <progress aria-label="Ход обновления"></progress> <span>${message} ${elapsed > 0 ? `${elapsed} с` : ''}</span>
      ${phase === 'restarting' && html`<span class="muted"> Ждём перезапуска…</span>`}</div>`}
    ${error && html`<div class="error-box" role="alert">${error}</div>`}
  </section>`;
});
