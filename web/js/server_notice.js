// The model server's state above the chat: while the last health check
// says it does not answer or refuses, what failed and what to do next, with
// "Повторить" (checks again at once), "Настройки" and the backend's text under
// "Подробнее"; and the offer of a model server found on this computer when
// the live address wants a key that is not set. Keeps no state of its own
// beyond a check in flight: it goes away when the page's health turns ok.
import { html, useMemo, useState } from '../vendor/libs.js';
import { memo } from './memo.js';
import { classifyFailure } from './failure.js';
import { FailureView } from './failure_view.js';
import { formatModelCount } from './format.js';

// A button whose action runs a while: disabled, with `working` as its text,
// until the action's promise settles.
function BusyButton({ onClick, label, working, className = '' }) {
  const [busy, setBusy] = useState(false);
  const click = async () => {
    setBusy(true);
    try {
      await onClick();
    } finally {
      setBusy(false);
    }
  };
  return html`<button type="button" class=${className} disabled=${busy} onClick=${click}>${busy ? working : label}</button>`;
}

// offer: { endpoint, models (a count) }.
function LocalServerOffer({ offer, onUse, onDismiss }) {
  return html`<div class="server-offer">
    <p>На этом компьютере работает сервер моделей (<code>${offer.endpoint}</code>, ${formatModelCount(offer.models)}).
      Использовать его?</p>
    <div class="failure-actions">
      <${BusyButton} className="primary" onClick=${onUse} label="Использовать" working="Переключаю…" />
      <button type="button" onClick=${onDismiss}>Не сейчас</button>
    </div>
  </div>`;
}

// server: { ok, error, status, endpoint, keyConfigured } from the last health
// check, or null while unknown; offer: null or as LocalServerOffer's.
// onRecheck() and onUseLocal() answer promises.
export const ServerNotice = memo(function ServerNotice({ server, offer, onRecheck, onSettings, onUseLocal, onDismissOffer }) {
  const error = server && !server.ok ? server.error || '' : null;
  const failure = useMemo(() => (error === null ? null
    : classifyFailure(error, 0, { endpoint: server.endpoint, keyConfigured: server.keyConfigured })),
  [error, server && server.endpoint, server && server.keyConfigured]);
  if (!failure && !offer) return null;
  const local = offer && html`<${LocalServerOffer} offer=${offer} onUse=${onUseLocal} onDismiss=${onDismissOffer} />`;
  if (!failure) return html`<section class="server-notice offer-only" aria-label="Сервер моделей">${local}</section>`;
  return html`<section class="server-notice" aria-label="Сервер моделей">
    <div role="alert"><${FailureView} failure=${failure}>
      <${BusyButton} onClick=${onRecheck} label="Повторить" working="Проверяю…" />
      <button type="button" onClick=${onSettings}>Настройки</button>
    <//></div>
    ${local}
  </section>`;
});
