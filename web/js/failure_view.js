// A failure to reach or use the model server as the user sees it: the
// classified title (see failure.js), the next step, a command to copy when
// one helps, the actions given as children (retry, settings) and, folded
// under "Подробнее", the backend's own text.
import { html, useState } from '../vendor/libs.js';
import { copyText } from './clipboard.js';

function CommandLine({ command }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await copyText(command);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch (e) { /* the clipboard refused: the line stays selectable */ }
  };
  return html`<div class="failure-command"><code>${command}</code>
    <button type="button" onClick=${copy} aria-label=${`Копировать команду ${command}`}>${copied ? 'Скопировано' : 'Копировать'}</button></div>`;
}

// failure: classifyFailure's answer; lead: a text put before the title. The
// detail is folded away only when it says more than the title (an
// unclassified failure's title is its text).
export function FailureView({ failure, lead = '', children }) {
  const more = failure.detail && failure.detail !== failure.title;
  return html`<div class=${`failure failure-${failure.kind}`}>
    <p class="failure-title">${lead}${failure.title}</p>
    ${failure.next && html`<p class="failure-next">${failure.next}</p>`}
    ${failure.command && html`<${CommandLine} command=${failure.command} />`}
    ${(children || more) && html`<div class="failure-actions">${children}
      ${more && html`<details class="failure-detail"><summary>Подробнее</summary><pre>${failure.detail}</pre></details>`}</div>`}
  </div>`;
}
