// The web interface under a long chat, in Debian's Chromium against the real
// backend: the time to render a chat of 500 messages, and the frame times
// while 20,000 tokens stream in at full speed. Prints figures; asserts nothing.
// Run: node bench/ui_render.mjs   (after the build; HALVANE_APP_DIR to override)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { ModelServer } from '../tests/web/model_server.mjs';
import { launchBrowser, startBackend } from '../tests/web/harness.mjs';

const MESSAGES = 500;
const TOKENS = 20000;

const model = new ModelServer();
await model.start();
const backend = await startBackend(model.url);
const browser = await launchBrowser();
try {
  // A stored chat of 500 messages, with code and lists like real answers.
  const id = randomUUID();
  const now = new Date().toISOString();
  const messages = [];
  for (let i = 0; i < MESSAGES; i++) {
    messages.push(i % 2 === 0
      ? { role: 'user', content: `Вопрос ${i}: что делает функция parse_${i}?`, timestamp: now, task_tags: [], attachments: [] }
      : { role: 'assistant', content: `Функция **parse_${i}** читает вход.\n\n- шаг один\n- шаг два\n\n\`\`\`cpp\nint parse_${i}(const char* s) {\n  return s ? 1 : 0;\n}\n\`\`\`\n`,
          timestamp: now, model: 'coder:7b', steps: [{ tool: 'read_file', args: { path: `src/p${i}.cc` }, ok: true, summary: 'Read 12 lines' }], thoughts: [] });
  }
  const folder = join(backend.workspace, '.morva-lite', 'users', 'local', 'chats');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `${id}.json`), JSON.stringify({ id, title: 'Длинный чат', created_at: now, updated_at: now,
    model: 'coder:7b', messages, llm_messages: [{ role: 'system', content: 'x' }] }));

  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  await page.goto(backend.url);
  await page.locator('.chat-open', { hasText: 'Длинный чат' }).waitFor();
  const renderMs = await page.evaluate(async () => {
    const start = performance.now();
    document.querySelector('.chat-item .chat-open').click();
    await new Promise((resolve) => {
      const check = () => (document.querySelectorAll('.message').length >= 500 ? resolve() : requestAnimationFrame(check));
      check();
    });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return performance.now() - start;
  });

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
  await page.getByRole('button', { name: 'Отправить' }).waitFor({ timeout: 300000 });
  const streamSeconds = (Date.now() - streamStart) / 1000;
  const frames = await page.evaluate(() => { window.__stopFrames = true; return window.__frames.slice(1); });
  frames.sort((a, b) => a - b);
  const pct = (p) => frames[Math.min(frames.length - 1, Math.floor(p * frames.length))] || 0;
  const mean = frames.reduce((a, b) => a + b, 0) / Math.max(1, frames.length);
  console.log('web interface');
  console.log(`  render a ${MESSAGES}-message chat:        ${renderMs.toFixed(0)} ms`);
  console.log(`  stream ${TOKENS} tokens:                  ${streamSeconds.toFixed(2)} s (${(TOKENS / streamSeconds).toFixed(0)} tokens/s)`);
  console.log(`  frame time while streaming:         mean ${mean.toFixed(1)} ms, p95 ${pct(0.95).toFixed(1)} ms, max ${pct(1).toFixed(1)} ms over ${frames.length} frames`);
} finally {
  await browser.close();
  await backend.stop();
  await model.stop();
}
