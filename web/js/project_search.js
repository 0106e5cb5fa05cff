// Search in the project's files: results grouped by file with their matching
// lines; a click opens the file at that line.
import { html, useRef, useState } from '../vendor/libs.js';
import { api, q } from './api.js';

// The preview with the first match of the query marked.
function Preview({ text, query }) {
  const lower = text.toLowerCase();
  const at = lower.indexOf(query.toLowerCase());
  if (at < 0 || lower.length !== text.length) return html`${text}`;
  return html`${text.slice(0, at)}<mark>${text.slice(at, at + query.length)}</mark>${text.slice(at + query.length)}`;
}

export function groupByFile(results) {
  const groups = new Map();
  for (const hit of results) {
    if (!groups.has(hit.path)) groups.set(hit.path, []);
    groups.get(hit.path).push(hit);
  }
  return [...groups.entries()];
}

export function ProjectSearch({ onOpen }) {
  const [query, setQuery] = useState('');
  const [glob, setGlob] = useState('');
  const [result, setResult] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const seq = useRef(0);

  const run = async () => {
    const text = query.trim() ? query : '';
    if (!text) return;
    const mine = ++seq.current;
    setBusy(true);
    setError('');
    try {
      const r = await api.get(`/api/search?query=${q(text)}&glob=${q(glob.trim() || '*')}`);
      if (mine === seq.current) setResult(r);
    } catch (e) {
      if (mine === seq.current) { setError(e.message); setResult(null); }
    } finally {
      if (mine === seq.current) setBusy(false);
    }
  };

  const groups = result ? groupByFile(result.results) : [];
  return html`<div class="project-search">
    <form class="search-form" role="search" onSubmit=${(e) => { e.preventDefault(); run(); }}>
      <input type="search" class="filter" placeholder="Искать в файлах проекта" aria-label="Искать в файлах проекта"
        value=${query} onInput=${(e) => setQuery(e.target.value)} />
      <input type="text" class="filter glob" placeholder="*.py" aria-label="Маска файлов" title="Маска имён файлов, например *.py"
        value=${glob} onInput=${(e) => setGlob(e.target.value)} />
      <button type="submit" class="primary" disabled=${!query.trim() || busy}>Найти</button>
    </form>
    <div class="search-results" aria-live="polite" aria-busy=${busy}>
      ${busy && html`<div class="tree-note">Поиск…</div>`}
      ${error && html`<div class="error-box" role="alert">${error}</div>`}
      ${result && !busy && html`<div class="tree-note">${result.results.length
        ? `${result.results.length} совпадений в ${groups.length} файлах${result.truncated ? ' (показаны первые)' : ''}`
        : 'Ничего не найдено'}</div>`}
      ${groups.map(([path, hits]) => html`<section class="search-group" key=${path}>
        <h3 class="search-file" title=${path}>${path} <span class="count">${hits.length}</span></h3>
        <ul>${hits.map((hit) => html`<li><button class="search-hit" onClick=${() => onOpen(hit.path, hit.line)}
            aria-label=${`${hit.path}, строка ${hit.line}: ${hit.preview}`}>
          <span class="line-no">${hit.line}</span><code><${Preview} text=${hit.preview} query=${result.query} /></code>
        </button></li>`)}</ul>
      </section>`)}
    </div>
  </div>`;
}
