// The GPU host dashboard: polls /api/dashboard about once a second and shows
// the GPUs (load, memory, temperature, power with its source, clocks,
// pstate), processor load, memory, disks, sensor lines, the model server and
// its loaded models, with history charts of the last minutes. A failing
// collection is shown with its message and since when it fails.
import { html, render, useEffect, useRef, useState } from './vendor/libs.js';
import { tokenHeaders } from './js/session_token.js';

const POLL_MS = 1000;
const HIDDEN_POLL_MS = 5000;
const HISTORY_SECONDS = 5 * 60;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function formatBytes(bytes) {
  const n = num(bytes);
  if (n === null) return '—';
  const units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ', 'ПБ'];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
  return `${value >= 100 || unit === 0 ? Math.round(value) : Number(value.toFixed(1))} ${units[unit]}`;
}

function fixed(v, digits = 0, suffix = '') {
  const n = num(v);
  return n === null ? '—' : `${n.toFixed(digits)}${suffix}`;
}

function clock(date) {
  return date.toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

const POWER_SOURCES = {
  instant: 'мгновенное значение',
  '1s_avg': 'среднее за 1 с',
  power_samples_avg: 'среднее по замерам',
  unavailable: 'нет данных о мощности',
};

function powerSource(gpu) {
  const label = POWER_SOURCES[gpu.power_source] || gpu.power_source || '';
  if (gpu.power_source === 'power_samples_avg') {
    const parts = [];
    if (num(gpu.power_sample_duration_seconds) !== null) parts.push(`за ${gpu.power_sample_duration_seconds} с`);
    if (num(gpu.power_sample_count) !== null) parts.push(`${gpu.power_sample_count} замеров`);
    return parts.length ? `${label}, ${parts.join(', ')}` : label;
  }
  return label;
}

// Level of a percentage for its bar colour.
const level = (p) => (p >= 90 ? 'high' : p >= 70 ? 'mid' : 'low');

function Meter({ label, value, max = 100, text }) {
  const p = num(value) === null || !max ? 0 : Math.max(0, Math.min(100, (value / max) * 100));
  return html`<div class="meter">
    <div class="meter-head"><span>${label}</span><b>${text}</b></div>
    <div class="bar" role="meter" aria-label=${label} aria-valuemin="0" aria-valuemax="100" aria-valuenow=${Math.round(p)}>
      <span class=${`fill ${level(p)}`} style=${`width:${p}%`}></span></div>
  </div>`;
}

// Colours of the charts follow the page's theme.
function themeColours() {
  const css = getComputedStyle(document.documentElement);
  const v = (name) => css.getPropertyValue(name).trim();
  return { text: v('--muted'), grid: v('--line'), a: v('--accent'), b: v('--ok'), c: v('--warn'), d: v('--bad') };
}

// A small time chart (uPlot, loaded with the page's first chart).
let chartLib = null;
function Chart({ title, series, data, unit, max }) {
  const host = useRef(null);
  const plot = useRef(null);
  const [scheme, setScheme] = useState(0);
  useEffect(() => {
    const query = window.matchMedia('(prefers-color-scheme: dark)');
    const onChange = () => setScheme((s) => s + 1);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);
  useEffect(() => {
    let alive = true;
    let observer = null;
    (chartLib ||= import('./vendor/charts.js')).then(({ uPlot }) => {
      if (!alive) return;
      const colours = themeColours();
      const palette = [colours.a, colours.c, colours.b, colours.d];
      const axis = { stroke: colours.text, grid: { stroke: colours.grid, width: 1 }, ticks: { stroke: colours.grid, width: 1 } };
      const options = {
        width: host.current.clientWidth || 300,
        height: 120,
        legend: { show: true, live: false },
        cursor: { drag: { x: false, y: false } },
        scales: { x: { time: true }, y: max ? { range: [0, max] } : { range: (u, lo, hi) => [Math.min(0, lo), Math.max(1, hi * 1.1)] } },
        axes: [{ ...axis, space: 70, incrs: [1, 5, 10, 15, 30, 60, 120, 300, 600],
                 values: (u, ticks) => ticks.map((t) => clock(new Date(t * 1000))) },
               { ...axis, size: 52, values: (u, ticks) => ticks.map((t) => `${t}${unit}`) }],
        series: [{}, ...series.map((s, i) => ({ label: s, stroke: palette[i % palette.length], width: 1.5,
                                               points: { show: false }, value: (u, v) => (v == null ? '—' : `${v.toFixed(1)}${unit}`) }))],
      };
      plot.current = new uPlot(options, data, host.current);
      observer = new ResizeObserver(() => {
        if (plot.current && host.current) plot.current.setSize({ width: host.current.clientWidth, height: 120 });
      });
      observer.observe(host.current);
    });
    return () => {
      alive = false;
      if (observer) observer.disconnect();
      if (plot.current) plot.current.destroy();
      plot.current = null;
    };
  }, [scheme, series.join('|')]);
  useEffect(() => { if (plot.current) plot.current.setData(data); }, [data]);
  return html`<figure class="chart"><figcaption>${title}</figcaption><div class="chart-host" ref=${host}></div></figure>`;
}

function GpuCard({ gpu, history }) {
  const memText = `${formatBytes((gpu.memory_used_mb || 0) * 1048576)} из ${formatBytes((gpu.memory_total_mb || 0) * 1048576)}`;
  const power = num(gpu.power_w);
  const limit = num(gpu.power_limit_w);
  return html`<article class="card gpu" aria-label=${`GPU ${gpu.index}: ${gpu.name}`}>
    <header class="card-head"><h2>GPU ${gpu.index} · ${gpu.name}</h2><span class="pill" title="Режим производительности">${gpu.pstate || '—'}</span></header>
    <div class="figures">
      <${Meter} label="Загрузка" value=${gpu.utilization_percent} text=${fixed(gpu.utilization_percent, 0, ' %')} />
      <${Meter} label="Видеопамять" value=${gpu.memory_percent} text=${fixed(gpu.memory_percent, 1, ' %')} />
      <${Meter} label="Температура" value=${gpu.temperature_c} max=${100} text=${fixed(gpu.temperature_c, 0, ' °C')} />
      <${Meter} label="Мощность" value=${power ?? 0} max=${limit || 0}
        text=${power === null ? 'нет данных' : limit ? `${power.toFixed(0)} / ${limit.toFixed(0)} Вт` : `${power.toFixed(1)} Вт`} />
    </div>
    <dl class="facts">
      <div><dt>Видеопамять занята</dt><dd>${memText}</dd></div>
      <div><dt>Источник мощности</dt><dd>${powerSource(gpu)}</dd></div>
      <div><dt>Частота ядра</dt><dd>${fixed(gpu.clock_graphics_mhz, 0, ' МГц')}${num(gpu.clock_graphics_max_mhz) !== null ? ` из ${gpu.clock_graphics_max_mhz} МГц` : ''}</dd></div>
      <div><dt>Загрузка памяти</dt><dd>${fixed(gpu.memory_utilization_percent, 0, ' %')}</dd></div>
    </dl>
    ${history && html`<div class="charts">
      <${Chart} title="Загрузка и память, %" series=${['Загрузка', 'Память']} unit="%" max=${100}
        data=${[history.t, history.gpu[gpu.index]?.load || [], history.gpu[gpu.index]?.mem || []]} />
      <${Chart} title="Температура, °C, и мощность, Вт" series=${['°C', 'Вт']} unit=""
        data=${[history.t, history.gpu[gpu.index]?.temp || [], history.gpu[gpu.index]?.power || []]} />
    </div>`}
  </article>`;
}

function HostCard({ remote, history }) {
  const cpu = remote.cpu || {};
  const mem = remote.memory || {};
  return html`<article class="card host" aria-label="Процессор и память">
    <header class="card-head"><h2>Процессор и память</h2><span class="muted">${remote.host}</span></header>
    <div class="figures">
      <${Meter} label="Процессор" value=${cpu.load_percent} text=${fixed(cpu.load_percent, 1, ' %')} />
      <${Meter} label="Память" value=${mem.used_percent} text=${fixed(mem.used_percent, 1, ' %')} />
    </div>
    <dl class="facts">
      <div><dt>Ядер</dt><dd>${cpu.cores ?? '—'}</dd></div>
      <div><dt>Средняя нагрузка</dt><dd>${fixed(cpu.load_1m, 2)} · ${fixed(cpu.load_5m, 2)} · ${fixed(cpu.load_15m, 2)}</dd></div>
      <div><dt>Память занята</dt><dd>${formatBytes(mem.used_bytes)} из ${formatBytes(mem.total_bytes)}</dd></div>
    </dl>
    ${history && html`<div class="charts"><${Chart} title="Процессор и память, %" series=${['Процессор', 'Память']} unit="%" max=${100}
      data=${[history.t, history.cpu, history.mem]} /></div>`}
  </article>`;
}

function Disks({ disks }) {
  if (!disks || !disks.length) return null;
  return html`<article class="card wide" aria-label="Диски">
    <header class="card-head"><h2>Диски</h2></header>
    <table class="disks"><thead><tr><th>Точка</th><th>Раздел</th><th>Занято</th><th>Всего</th><th class="bar-col">Заполнение</th></tr></thead>
      <tbody>${disks.map((d) => html`<tr>
        <td><code>${d.mount}</code></td><td class="muted">${d.filesystem}</td>
        <td>${formatBytes(d.used_bytes)}</td><td>${formatBytes(d.size_bytes)}</td>
        <td class="bar-col"><div class="bar small"><span class=${`fill ${level(d.used_percent)}`} style=${`width:${Math.min(100, d.used_percent || 0)}%`}></span></div>
          <span class="pct">${fixed(d.used_percent, 0, ' %')}</span></td>
      </tr>`)}</tbody></table>
  </article>`;
}

function ModelServer({ ollama, app }) {
  return html`<article class="card" aria-label="Сервер моделей">
    <header class="card-head"><h2>Сервер моделей</h2>
      <span class=${ollama.ok ? 'pill ok' : 'pill bad'}>${ollama.ok ? `отвечает · ${ollama.version}` : 'не отвечает'}</span></header>
    <p class="muted"><code>${ollama.base_url}</code></p>
    ${!ollama.ok && html`<p class="bad">${ollama.error}</p>`}
    ${ollama.ok && (ollama.models.length
      ? html`<ul class="models">${ollama.models.map((m) => html`<li>
          <b>${m.name || m.model}</b>${' '}<span class="muted">${m.size_vram ? `${formatBytes(m.size_vram)} в видеопамяти` : m.size ? formatBytes(m.size) : ''}
            ${m.details && m.details.parameter_size ? ` · ${m.details.parameter_size}` : ''}
            ${m.details && m.details.quantization_level ? ` · ${m.details.quantization_level}` : ''}
            ${m.expires_at ? ` · выгрузится в ${clock(new Date(m.expires_at))}` : ''}</span></li>`)}</ul>`
      : html`<p class="muted">Загруженных моделей нет</p>`)}
    ${app && html`<p class="muted">Модель по умолчанию: <code>${app.model}</code>${app.full_access ? ' · полный доступ включён' : ''}</p>`}
  </article>`;
}

function Sensors({ lines }) {
  if (!lines || !lines.length) return null;
  return html`<article class="card wide" aria-label="Датчики">
    <details><summary><h2 class="inline">Датчики</h2> <span class="muted">${lines.length} строк</span></summary>
      <pre class="sensors">${lines.join('\n')}</pre></details>
  </article>`;
}

// The history of the last minutes, one sample per answered snapshot.
export function addSample(history, snapshot, now) {
  const h = history || { t: [], cpu: [], mem: [], gpu: {} };
  // A failed collection leaves a gap, not a fall to zero.
  const remote = snapshot.remote && snapshot.remote.ok !== false ? snapshot.remote : {};
  const t = now / 1000;
  const next = { t: [...h.t, t], cpu: [...h.cpu, remote.cpu ? remote.cpu.load_percent : null],
                 mem: [...h.mem, remote.memory ? remote.memory.used_percent : null], gpu: {} };
  const gpus = new Map((remote.gpus || []).map((g) => [g.index, g]));
  const indices = new Set([...Object.keys(h.gpu).map(Number), ...gpus.keys()]);
  for (const i of indices) {
    const old = h.gpu[i] || { load: h.t.map(() => null), mem: h.t.map(() => null), temp: h.t.map(() => null), power: h.t.map(() => null) };
    const g = gpus.get(i);
    next.gpu[i] = {
      load: [...old.load, g ? num(g.utilization_percent) : null],
      mem: [...old.mem, g ? num(g.memory_percent) : null],
      temp: [...old.temp, g ? num(g.temperature_c) : null],
      power: [...old.power, g ? num(g.power_w) : null],
    };
  }
  // Keep only the last minutes.
  let drop = 0;
  while (drop < next.t.length && next.t[drop] < t - HISTORY_SECONDS) drop += 1;
  if (drop) {
    next.t = next.t.slice(drop); next.cpu = next.cpu.slice(drop); next.mem = next.mem.slice(drop);
    for (const g of Object.values(next.gpu)) for (const k of Object.keys(g)) g[k] = g[k].slice(drop);
  }
  return next;
}

function Dashboard() {
  const [snapshot, setSnapshot] = useState(null);
  const [history, setHistory] = useState(null);
  const [reachError, setReachError] = useState(null);
  const [failingSince, setFailingSince] = useState(null);
  const [updated, setUpdated] = useState(null);
  const [lastGood, setLastGood] = useState(null);

  useEffect(() => {
    let alive = true;
    (async () => {
      while (alive) {
        try {
          const response = await fetch('/api/dashboard', { cache: 'no-store', headers: tokenHeaders() });
          if (!response.ok) throw new Error(`сервер ответил ошибкой ${response.status}`);
          const data = await response.json();
          if (!alive) break;
          const now = Date.now();
          setSnapshot(data);
          setReachError(null);
          setUpdated(new Date(now));
          setHistory((h) => addSample(h, data, now));
          const failing = data.remote && data.remote.ok === false;
          setFailingSince((since) => (failing ? since || new Date(now) : null));
          if (!failing) setLastGood({ remote: data.remote, at: new Date(now) });
        } catch (e) {
          if (!alive) break;
          // A failed fetch is the browser's TypeError, unreadable JSON a SyntaxError: their texts are English.
          const message = e instanceof TypeError ? 'нет связи с сервером'
            : e instanceof SyntaxError ? 'сервер прислал неполный ответ' : e.message;
          setReachError((old) => old || { since: new Date(), message });
        }
        await sleep(document.hidden ? HIDDEN_POLL_MS : POLL_MS);
      }
    })();
    return () => { alive = false; };
  }, []);

  const remote = snapshot && snapshot.remote;
  // While the host cannot be read, its last figures stay, marked as old.
  const stale = remote && remote.ok === false;
  const shown = stale ? (lastGood && lastGood.remote) : remote;
  return html`<div class="dash">
    <header class="dash-head">
      <a class="back" href="/">← К чатам</a>
      <h1><span class="logo" aria-hidden="true">◆</span> Панель GPU</h1>
      <span class="spacer"></span>
      <span class="muted" role="status">${updated ? `Обновлено ${clock(updated)}` : 'Сбор данных…'}
        ${snapshot && num(snapshot.cache_age_seconds) !== null ? ` · данные ${snapshot.cache_age_seconds.toFixed(1)} с назад` : ''}</span>
    </header>
    ${reachError && html`<div class="error-box fail" role="alert">Halvane не отвечает с ${clock(reachError.since)}: ${reachError.message}.
      Проверьте, что Halvane запущен: панель обновится сама, когда он ответит. Показаны последние полученные данные.</div>`}
    ${remote && remote.ok === false && html`<div class="error-box fail" role="alert">
      Сбор метрик с ${remote.host || 'GPU-сервера'} не удаётся${failingSince ? ` с ${clock(failingSince)}` : ''}: ${remote.error}
      <p class="hint">Метрики читаются по SSH. Адрес GPU-сервера задаёт переменная MORVA_LITE_SSH_HOST (пользователь —
        MORVA_LITE_SSH_USER), вход — по ключу SSH без пароля; после изменения перезапустите Halvane. Сервер моделей
        проверяется отдельно и от этого не зависит.</p></div>`}
    ${!snapshot && !reachError && html`<p class="muted loading">Первый снимок собирается — это может занять несколько секунд.</p>`}
    ${stale && lastGood && html`<p class="muted stale-note">Ниже — последние полученные данные, на ${clock(lastGood.at)}.</p>`}
    ${snapshot && html`<main class=${`grid ${stale ? 'stale' : ''}`}>
      ${shown && (shown.gpus || []).map((g) => html`<${GpuCard} key=${g.index} gpu=${g} history=${history} />`)}
      ${shown && (shown.gpus || []).length === 0 && html`<article class="card"><h2>GPU</h2>
        <p class="muted">nvidia-smi не сообщил ни одной видеокарты.</p></article>`}
      ${shown && shown.cpu && html`<${HostCard} remote=${shown} history=${history} />`}
      <${ModelServer} ollama=${snapshot.ollama} app=${snapshot.app} />
      ${shown && html`<${Disks} disks=${shown.disks} />`}
      ${shown && html`<${Sensors} lines=${shown.temperatures} />`}
    </main>`}
  </div>`;
}

const root = document.getElementById('app');
if (root) {
  root.className = '';
  root.textContent = '';
  render(html`<${Dashboard} />`, root);
}
