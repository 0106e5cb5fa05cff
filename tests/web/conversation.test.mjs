// The conversation view in Debian's Chromium against the real backend and a
// scripted model server: the view follows the answer and stays at its end
// whatever the answer holds, leaves a reader who scrolled up in peace, brings
// an error into view, and a message the backend never got stays in the box.
// An answer stopped by the user, or cut off by a reload or by leaving the
// page, is kept with its note, and "Продолжить" completes it.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import { SHOTS_DIR, sendMessage, waitUntilIdle, startStack, stopStack } from './harness.mjs';

let model;
let backend;
let browser;
let page;

const send = (text) => sendMessage(page, text);
const shot = (name) => {
  mkdirSync(SHOTS_DIR, { recursive: true });
  return join(SHOTS_DIR, `${name}.png`);
};
const waitIdle = () => waitUntilIdle(page);

// How far the message list is from its end, in pixels (0: at the end).
function distanceFromEnd() {
  return page.locator('.messages').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
}

// Waits until the view has settled (two frames without a change of layout).
function settled() {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

const paragraph = (n) => `Абзац ${n}: ${'слово '.repeat(40)}\n\n`;

// Opens the chat titled `title` from the side panel.
async function openChat(title) {
  await page.locator('.chat-open', { hasText: title }).first().click();
  await page.locator('.chat-head h1', { hasText: title }).waitFor();
}

// An answer that shows its first words, then stays open until released.
function heldAnswer(text) {
  let release;
  model.push({ pieces: [text], hold: new Promise((r) => { release = r; }) });
  return () => release();
}

// The cut answer goes on: the model is asked with the cut text as its own
// last words, and the stored answer holds both parts, without the note.
async function continueAnswer(cut, rest) {
  model.push({ pieces: [rest] });
  const asked = model.requests.length;
  await page.getByRole('button', { name: 'Продолжить' }).click();
  await waitIdle();
  const answer = page.locator('.message.assistant').last();
  await answer.locator('.markdown', { hasText: rest.trim() }).waitFor();
  const text = await answer.locator('.markdown').textContent();
  assert.ok(text.includes(cut.trim()) && text.indexOf(rest.trim()) > text.indexOf(cut.trim()), text);
  assert.equal(await answer.locator('.turn-note.ended').count(), 0, 'the completed answer keeps its note');
  assert.equal(model.requests.length, asked + 1);
  const sent = model.requests.at(-1).messages;
  assert.equal(sent.at(-2).role, 'assistant');
  assert.equal(sent.at(-2).content, cut);
  assert.equal(sent.at(-1).role, 'user');
}

describe('conversation view', () => {
  before(async () => {
    ({ model, backend, browser } = await startStack());
  });
  after(() => stopStack({ model, backend, browser }));
  beforeEach(async () => {
    page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
    page.on('dialog', (d) => d.accept());
    await backend.api('POST', '/api/projects/open', { path: backend.workspace });
    await page.goto(backend.url);
    await page.getByRole('navigation', { name: 'Проекты и чаты' }).waitFor();
  });

  test('the end of every answer is in view when it ends', async () => {
    const answers = [
      ['one line', ['Коротко.']],
      ['a screen', Array.from({ length: 6 }, (_, i) => paragraph(i))],
      ['several screens', Array.from({ length: 30 }, (_, i) => paragraph(i))],
      ['a long code block', ['Вот код:\n\n```python\n', ...Array.from({ length: 120 }, (_, i) => `x${i} = ${i}\n`), '```\n\nГотово.']],
      ['a tool step, then text', null],
    ];
    for (const [name, pieces] of answers) {
      if (pieces) {
        model.push({ pieces });
      } else {
        model.push({ pieces: ['Смотрю.'], toolCalls: [{ name: 'list_files', arguments: '{"path": "."}' }] });
        model.push({ pieces: Array.from({ length: 10 }, (_, i) => paragraph(i)) });
      }
      await send(`Ответ: ${name}`);
      await waitIdle();
      await settled();
      assert.ok(await distanceFromEnd() <= 2, `${name}: ${await distanceFromEnd()} px above the end`);
      const meta = page.locator('.message.assistant .meta').last();
      assert.ok(await meta.isVisible(), name);
      const box = await meta.boundingBox();
      const list = await page.locator('.messages').boundingBox();
      assert.ok(box.y + box.height <= list.y + list.height + 1, `${name}: the answer's last line is below the fold`);
    }
  });

  test('a reader who scrolled up is left in peace, and the end comes back on the next message', async () => {
    model.push({ pieces: Array.from({ length: 20 }, (_, i) => paragraph(i)) });
    await send('Длинный ответ');
    await waitIdle();
    let release;
    model.push({ pieces: Array.from({ length: 40 }, (_, i) => paragraph(i)), delayMs: 20, hold: new Promise((r) => { release = r; }) });
    await send('Ещё один');
    await page.locator('.message.assistant.live .markdown', { hasText: 'Абзац 3' }).waitFor();
    await page.locator('.messages').evaluate((el) => { el.scrollTop = 0; });
    await page.locator('.message.assistant.live .markdown', { hasText: 'Абзац 39' }).waitFor();
    await settled();
    assert.equal(await page.locator('.messages').evaluate((el) => el.scrollTop), 0, 'the view was pulled down');
    release();
    await waitIdle();
    await settled();
    assert.equal(await page.locator('.messages').evaluate((el) => el.scrollTop), 0, 'the end of the answer moved the view');
    model.push({ pieces: ['Коротко.'] });
    await send('Третий');
    await waitIdle();
    await settled();
    assert.ok(await distanceFromEnd() <= 2, 'a new message brings the end back');
  });

  test('an error is brought into view even for a reader who scrolled up', async () => {
    model.push({ pieces: Array.from({ length: 20 }, (_, i) => paragraph(i)) });
    await send('Длинный ответ');
    await waitIdle();
    // The next answer fails after the reader has scrolled up.
    let scrolledUp;
    const readerAway = new Promise((r) => { scrolledUp = r; });
    await page.route('**/api/chat/stream', async (route) => {
      await readerAway;
      await route.fulfill({
        status: 200,
        headers: { 'Content-Type': 'text/event-stream' },
        body: 'event: status\ndata: {"status": "thinking"}\n\n'
          + 'event: error\ndata: {"status": 502, "error": "Сервер моделей не отвечает"}\n\n',
      });
    });
    await send('Ответ, который не придёт');
    await page.locator('.message.assistant.live .thinking').waitFor();
    await page.locator('.messages').evaluate((el) => { el.scrollTop = 0; });
    await settled();
    scrolledUp();
    const error = page.locator('.message.assistant.live .error-box', { hasText: 'Сервер моделей не отвечает' });
    await error.waitFor();
    await settled();
    const box = await error.boundingBox();
    const list = await page.locator('.messages').boundingBox();
    assert.ok(box.y >= list.y && box.y + box.height <= list.y + list.height + 1, 'the error is out of view');
    await page.unroute('**/api/chat/stream');
    await waitIdle();
  });

  test('a message the backend never got stays in the box, and the error says what to do', async () => {
    await page.getByLabel('Сообщение', { exact: true }).fill('Не потеряй меня');
    // The backend is gone (closed, crashed) when the user sends.
    await page.route('**/api/chat/stream', (route) => route.abort('connectionrefused'));
    await page.keyboard.press('Enter');
    const error = page.locator('.error-box', { hasText: 'Сервер Halvane не отвечает' });
    await error.waitFor();
    assert.match(await error.textContent(), /отправьте ещё раз/);
    await waitIdle();
    // The text comes back once the send has ended (after the chat list is read again).
    await page.waitForFunction(() => document.querySelector('textarea[aria-label="Сообщение"]').value !== '');
    assert.equal(await page.getByLabel('Сообщение', { exact: true }).inputValue(), 'Не потеряй меня');
    await page.unroute('**/api/chat/stream');
    // Sent again once the backend answers: the box empties, the answer comes.
    model.push({ pieces: ['Получил.'] });
    await page.getByRole('button', { name: 'Отправить' }).click();
    await page.locator('.message.assistant .markdown', { hasText: 'Получил.' }).waitFor();
    assert.equal(await page.getByLabel('Сообщение', { exact: true }).inputValue(), '');
  });

  test('a stopped answer is kept with a plain note, after a reload too, and goes on with "Продолжить"', async () => {
    const cut = 'Первая часть длинного ответа. ';
    const release = heldAnswer(cut);
    await send('Остановленный вопрос');
    await page.locator('.message.assistant.live .markdown', { hasText: 'Первая часть' }).waitFor();
    await page.getByRole('button', { name: '■ Остановить' }).click();
    await waitIdle();
    release();
    const answer = page.locator('.message.assistant').last();
    await answer.locator('.turn-note.ended', { hasText: 'Остановлено' }).waitFor();
    assert.match(await answer.locator('.markdown').textContent(), /Первая часть длинного ответа/);
    assert.equal(await page.locator('.error-box').count(), 0, 'the user\'s own Stop is no error');
    await page.reload();
    await openChat('Остановленный вопрос');
    await page.locator('.message.assistant .turn-note.ended', { hasText: 'Остановлено' }).waitFor();
    await continueAnswer(cut, 'И вторая часть.');
  });

  // The scripted server sends a piece every 50 ms: about 20 tokens a second.
  // The figure is measured between the first and the last piece of each step:
  // a slow machine lowers it, two pieces that arrive together raise it a
  // little. 3 to 25 is accepted.
  test('an answer shows its reasoning folded, its step, speed and context, and a used-up step limit goes on', async () => {
    await page.getByRole('button', { name: 'Дополнительно' }).click();
    await page.getByLabel('Шагов инструментов').fill('1');
    let release;
    model.push({ pieces: ['<think>Сначала посмотрю ', 'файлы проекта.</think>', '\n\nСмотрю.'], delayMs: 50,
      toolCalls: [{ name: 'list_files', arguments: '{"path": "."}' }], hold: new Promise((r) => { release = r; }) });
    model.push({ pieces: Array.from({ length: 20 }, (_, k) => `слово${k} `), delayMs: 50 });
    await send('Разбери проект по шагам');
    const live = page.locator('.message.assistant.live');
    await live.locator('.markdown', { hasText: 'Смотрю.' }).waitFor();
    const progress = live.getByRole('status', { name: 'Ход ответа' });
    await progress.getByText('Шаг 1 из 1').waitFor();
    assert.equal(await live.getByRole('meter', { name: 'Контекст модели' }).getAttribute('aria-valuemax'), '32768');
    const thinking = live.locator('details.reasoning');
    assert.equal(await thinking.evaluate((d) => d.open), false, 'the reasoning is folded');
    assert.match(await thinking.locator('summary').textContent(), /Размышления/);
    assert.doesNotMatch(await live.locator('.markdown').textContent(), /посмотрю|think/);
    release();
    await waitIdle();

    const answer = page.locator('.message.assistant').last();
    await answer.locator('.markdown', { hasText: 'слово19' }).waitFor();
    assert.match(await answer.locator('details.reasoning .reasoning-text').textContent(), /Сначала посмотрю файлы проекта\./);
    assert.doesNotMatch(await answer.locator('.markdown').textContent(), /посмотрю/);
    const figures = await answer.getByLabel('Показатели ответа').textContent();
    const rate = Number(figures.match(/≈\s*([\d,]+)\s*ток\/с/)[1].replace(',', '.'));
    assert.ok(rate >= 3 && rate <= 25, `${rate} tokens a second from "${figures}"`);
    assert.match(figures, /из 32\s768/);
    assert.match(await answer.locator('.turn-note.step-limit').textContent(), /все шаги \(1\)/);
    const card = answer.getByRole('group', { name: 'Инструмент: Список файлов' });
    await card.getByText('Полный результат').click();
    assert.match(await card.locator('.tool-result pre').textContent(), /README\.md/);
    for (const width of [800, 1366, 1920]) {
      await page.setViewportSize({ width, height: 800 });
      await settled();
      await page.screenshot({ path: shot(`answer-figures-${width}`) });
    }

    // Fresh steps: the model gets its tools back and is told to go on.
    model.push({ pieces: ['Готово.'] });
    await page.getByRole('button', { name: 'Продолжить' }).click();
    await waitIdle();
    await page.locator('.message.assistant').last().locator('.markdown', { hasText: 'Готово.' }).waitFor();
    const asked = model.requests.at(-1);
    assert.ok(Array.isArray(asked.tools) && asked.tools.length > 0, 'the tools are offered again');
    assert.match(asked.messages.at(-1).content, /снова есть шаги/);
    assert.match(await page.locator('.message.assistant').last().locator('.markdown').textContent(), /слово19[\s\S]*Готово\./);
    assert.equal(await page.locator('.message.assistant').last().locator('.turn-note.step-limit').count(), 0);
  });

  // A reload comes back to the open chat by itself; after the dashboard the
  // user opens it from the list.
  for (const [name, leave, reopensItself] of [
    ['a reload', () => page.reload(), true],
    ['going to the GPU dashboard', async () => {
      await page.getByRole('link', { name: 'Панель GPU' }).click();
      await page.waitForURL('**/dashboard');
      await page.goto(backend.url);
    }, false],
  ]) {
    test(`an answer cut off by ${name} is kept as cut off, and goes on with "Продолжить"`, async () => {
      const cut = `Начало ответа до ухода (${name}). `;
      const release = heldAnswer(cut);
      const title = `Уход: ${name}`;
      await send(title);
      await page.locator('.message.assistant.live .markdown', { hasText: 'Начало ответа' }).waitFor();
      await leave();
      await page.getByRole('navigation', { name: 'Проекты и чаты' }).waitFor();
      if (reopensItself) await page.locator('.chat-head h1', { hasText: title }).waitFor();
      else await openChat(title);
      // Never a question left alone: either the answer still being written, or the kept one.
      const note = page.locator('.message.assistant .turn-note.ended', { hasText: 'Прервано' });
      await page.locator('.message.assistant .turn-note.ended, .message.assistant.live .thinking').first().waitFor();
      await note.waitFor();
      release();
      assert.match(await page.locator('.message.assistant').last().locator('.markdown').textContent(), /Начало ответа до ухода/);
      await continueAnswer(cut, 'Конец ответа.');
    });
  }

  test('"Повторить" asks a stopped question again in place of the cut answer', async () => {
    const release = heldAnswer('Неудачное начало. ');
    await send('Вопрос для повтора');
    await page.locator('.message.assistant.live .markdown', { hasText: 'Неудачное начало' }).waitFor();
    await page.getByRole('button', { name: '■ Остановить' }).click();
    await waitIdle();
    release();
    model.push({ pieces: ['Новый полный ответ.'] });
    await page.getByRole('button', { name: 'Повторить' }).click();
    await page.locator('.message.assistant .markdown', { hasText: 'Новый полный ответ.' }).waitFor();
    await waitIdle();
    const messages = page.locator('.messages .message');
    assert.equal(await messages.count(), 2, 'the question once and the new answer');
    assert.equal(await page.locator('.message.assistant', { hasText: 'Неудачное начало' }).count(), 0);
    assert.equal(await page.locator('.resume-bar').count(), 0);
    assert.equal(model.requests.at(-1).messages.at(-1).content.startsWith('Вопрос для повтора'), true);
  });
});
