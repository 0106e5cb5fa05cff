// The web interface under a long chat, in Debian's Chromium against the real
// backend: the time to open a chat of 500 messages and the longest stall of
// the page's main thread meanwhile, then the longest stall while 20,000
// tokens stream into that chat at full speed.
// Run: node bench/ui_render.mjs   (after the build; HALVANE_APP_DIR to override)
// or bench/run ui_render. Prints RESULT lines (see bench/run).
//
// A stall is the longest time between two animation frames: what the user
// sees as a page that does not answer. Opening ends at the first frame after
// the page's last change to the chat once the chat's last message is in view
// (a page that fills the chat in over several frames is measured to its last
// one). Each opening is measured OPENINGS times; the median is printed.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { ModelServer } from '../tests/web/model_server.mjs';
import { launchBrowser, startBackend } from '../tests/web/harness.mjs';

const MESSAGES = 500;
const TOKENS = 20000;
const OPENINGS = 5;
const QUIET_MS = 700;  // no change to the page for this long: the opening is over

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
};
const result = (figure, ours, anchor, unit) =>
  console.log(`RESULT\t${figure}\t${ours.toFixed(1)}\tgoal\t${anchor}\t${unit}\t<=1`);

const model = new ModelServer();
await model.start();
const backend = await startBackend(model.url);
const browser = await launchBrowser();
const timer = setTimeout(async () => {
  console.error('ui_render: took too long');
  await backend.stop();
  process.exit(1);
}, 110000);
try {
  // A stored chat of 500 messages, with code and lists like real answers, and
  // a short one to switch to between openings.
  const now = new Date().toISOString();
  const folder = join(backend.workspace, '.morva-lite', 'users', 'local', 'chats');
  mkdirSync(folder, { recursive: true });
  const store = (title, messages) => {
    const id = randomUUID();
    writeFileSync(join(folder, `${id}.json`), JSON.stringify({ id, title, created_at: now, updated_at: now,
      model: 'coder:7b', messages, llm_messages: [{ role: 'system', content: 'x' }] }));
  };
  const messages = [];
  for (let i = 0; i < MESSAGES; i++) {
    messages.push(i % 2 === 0
      ? { role: 'user', content: `Вопрос ${i}: что делает функция parse_${i}?`, timestamp: now, task_tags: [], attachments: [] }
      : { role: 'assistant', content: `Функция **parse_${i}** читает вход.\n\n- шаг один\n- шаг два\n\n\`\`\`cpp\nint parse_${i}(const char* s) {\n  return s ? 1 : 0;\n}\n\`\`\`\n`,
          timestamp: now, model: 'coder:7b', steps: [{ tool: 'read_file', args: { path: `src/p${i}.cc` }, ok: true, summary: 'Read 12 lines' }], thoughts: [] });
  }
  store('Длинный чат', messages);
  store('Короткий чат', messages.slice(0, 2));

  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  await page.goto(backend.url);
  await page.locator('.chat-open', { hasText: 'Длинный чат' }).waitFor();
  const openings = [];
  for (let run = 0; run < OPENINGS; run++) {
    await page.locator('.chat-open', { hasText: 'Короткий чат' }).click();
    await page.locator('.message', { hasText: 'Вопрос 0' }).waitFor();
    await page.waitForTimeout(300);
    openings.push(await page.evaluate(async ({ quietMs, lastText }) => {
      const frames = [];
      let lastChange = 0;
      const changes = new MutationObserver(() => { lastChange = performance.now(); });
      changes.observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true, attributes: true });
      const start = performance.now();
      let stop = false;
      const tick = (t) => { frames.push(t); if (!stop) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      [...document.querySelectorAll('.chat-open')].find((b) => b.textContent.includes('Длинный чат')).click();
      const lastShown = () => {
        const box = document.querySelector('.messages');
        const last = [...document.querySelectorAll('.message')].find((m) => m.textContent.includes(lastText));
        if (!box || !last) return false;
        const a = box.getBoundingClientRect();
        const b = last.getBoundingClientRect();
        return b.bottom > a.top && b.top < a.bottom;
      };
      await new Promise((resolve) => {
        const check = () => {
          const t = performance.now();
          if (lastShown() && t - lastChange > quietMs) resolve(); else setTimeout(check, 20);
        };
        check();
      });
      stop = true;
      changes.disconnect();
      const done = frames.find((t) => t >= lastChange) ?? performance.now();
      let stall = frames.length ? frames[0] - start : 0;
      for (let i = 1; i < frames.length && frames[i] <= done; i++) stall = Math.max(stall, frames[i] - frames[i - 1]);
      return { ms: done - start, stall };
    }, { quietMs: QUIET_MS, lastText: `parse_${MESSAGES - 1}` }));
  }

  // 20,000 tokens as fast as the model server can send them.
  const pieces = Array.from({ length: TOKENS }, (_, i) => (i % 40 === 39 ? '\n\n' : i % 9 === 0 ? ' слово' : ' tok'));
  model.push({ pieces });
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (t) => {
      window.__frames.push(t - last);
      last = t;
      if (!window.__stopFrames) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const streamStart = Date.now();
  await page.getByLabel('Сообщение', { exact: true }).fill('Поток');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'Отправить' }).waitFor({ timeout: 90000 });
  const streamSeconds = (Date.now() - streamStart) / 1000;
  const frames = await page.evaluate(() => { window.__stopFrames = true; return window.__frames.slice(1); });
  frames.sort((a, b) => a - b);
  const pct = (p) => frames[Math.min(frames.length - 1, Math.floor(p * frames.length))] || 0;
  const mean = frames.reduce((a, b) => a + b, 0) / Math.max(1, frames.length);

  const openMs = median(openings.map((o) => o.ms));
  const openStall = median(openings.map((o) => o.stall));
  console.log('web interface');
  console.log(`  open a ${MESSAGES}-message chat: ${openings.map((o) => o.ms.toFixed(0)).join(', ')} ms (median ${openMs.toFixed(0)})`);
  console.log(`  longest stall opening it:    ${openings.map((o) => o.stall.toFixed(0)).join(', ')} ms (median ${openStall.toFixed(0)})`);
  console.log(`  stream ${TOKENS} tokens:         ${streamSeconds.toFixed(2)} s (${(TOKENS / streamSeconds).toFixed(0)} tokens/s)`);
  console.log(`  frame time while streaming:  mean ${mean.toFixed(1)} ms, p95 ${pct(0.95).toFixed(1)} ms, max ${pct(1).toFixed(1)} ms over ${frames.length} frames`);
  result(`open a ${MESSAGES}-message chat`, openMs, 300, 'ms');
  result('longest stall opening it', openStall, 50, 'ms');
  result('longest stall, 20,000 tokens at full speed', pct(1), 50, 'ms');
} finally {
  clearTimeout(timer);
  await browser.close();
  await backend.stop();
  await model.stop();
}
