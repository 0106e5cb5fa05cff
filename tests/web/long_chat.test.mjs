// A long chat in Debian's Chromium against the real backend: the page
// renders only the messages near the view, and the user must not notice. It
// opens at its end with the last message in view, scrolling (wheel or
// scrollbar) shows the earlier messages' text wherever the view goes, an
// answer streaming into it keeps the view at the bottom, and copying and
// editing its messages work as in a short chat.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { sendMessage, startStack, stopStack, waitUntilIdle } from './harness.mjs';

const COUNT = 300;  // messages in the long chat: questions at even places, answers at odd ones

let model;
let backend;
let browser;
let page;

const question = (i) => `Вопрос ${i}: что делает parse_${i}?`;
const answer = (i) => `Функция **parse_${i}** читает вход.\n\n- шаг один\n- шаг два\n\n\`\`\`cpp\nint parse_${i}(const char* s) {\n  return s ? ${i} : 0;\n}\n\`\`\`\n`;

// Stores a chat of COUNT messages in the project, as the backend keeps chats.
function storeLongChat(title) {
  const id = randomUUID();
  const at = '2026-12-16T10:00:00+00:00';
  const messages = [];
  for (let i = 0; i < COUNT; i++) {
    messages.push(i % 2 === 0
      ? { role: 'user', content: question(i), timestamp: at, task_tags: [], attachments: [] }
      : { role: 'assistant', content: answer(i), timestamp: at, model: 'coder:7b', thoughts: [],
          steps: i % 4 === 1 ? [{ tool: 'read_file', args: { path: `src/p${i}.cc` }, ok: true, summary: 'Прочитано 4 строки' }] : [] });
  }
  const folder = join(backend.workspace, '.morva-lite', 'users', 'local', 'chats');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `${id}.json`), JSON.stringify({ id, title, created_at: at, updated_at: at, model: 'coder:7b',
    messages, llm_messages: [] }));
  return id;
}

// Waits until the view has settled (frames without a change of the list's size).
function settled() {
  return page.evaluate(() => new Promise((resolve) => {
    let last = -1;
    let quiet = 0;
    const check = () => {
      const el = document.querySelector('.messages');
      const size = el ? el.scrollHeight * 1e6 + el.scrollTop : 0;
      quiet = size === last ? quiet + 1 : 0;
      last = size;
      if (quiet >= 3) resolve(); else requestAnimationFrame(check);
    };
    check();
  }));
}

// How far the message list is from its end, in pixels (0: at the end).
const distanceFromEnd = () => page.locator('.messages').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);

// The text of the messages the user sees now (any part of them inside the list's box).
function visibleTexts() {
  return page.locator('.messages').evaluate((box) => {
    const view = box.getBoundingClientRect();
    return [...box.querySelectorAll('.message')].filter((m) => {
      const r = m.getBoundingClientRect();
      return r.height > 0 && r.bottom > view.top && r.top < view.bottom;
    }).map((m) => m.textContent);
  });
}

// The numbers of the messages in view ("Вопрос 12", "parse_13"), in order.
async function visibleNumbers() {
  const numbers = [];
  for (const text of await visibleTexts()) {
    const m = /parse_(\d+)/.exec(text);
    if (m) numbers.push(Number(m[1]));
  }
  return numbers;
}

async function openChat(title) {
  await page.locator('.chat-open', { hasText: title }).first().click();
  await page.locator('.chat-head h1', { hasText: title }).waitFor();
  await page.locator('.message', { hasText: `parse_${COUNT - 1}` }).waitFor();
  await settled();
}

// Scrolls the list to `top` (px; 'end' for its end) and waits for the view to settle.
async function scrollTo(top) {
  await page.locator('.messages').evaluate((el, to) => { el.scrollTop = to === 'end' ? el.scrollHeight : to; }, top);
  await settled();
}

describe('a long chat', () => {
  let title;
  before(async () => {
    ({ model, backend, browser } = await startStack());
  });
  after(async () => {
    await stopStack({ model, backend, browser });
  });
  beforeEach(async () => {
    title = `Длинный чат ${randomUUID().slice(0, 8)}`;
    storeLongChat(title);
    page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
    await page.goto(backend.url);
    await openChat(title);
  });

  test('opens at its end with the last message in view, without rendering every message', async () => {
    assert.ok(await distanceFromEnd() <= 2, `the view is ${await distanceFromEnd()} px above the end`);
    const numbers = await visibleNumbers();
    assert.ok(numbers.includes(COUNT - 1), `in view: ${numbers}`);
    assert.match((await visibleTexts()).at(-1), new RegExp(`parse_${COUNT - 1}`));
    const rendered = await page.locator('.message').count();
    assert.ok(rendered < COUNT / 2, `${rendered} of ${COUNT} messages rendered`);
    // A short chat opened after it shows all of its messages again.
    await page.getByRole('button', { name: 'Новый чат' }).first().click();
    model.push({ pieces: ['Короткий ответ'] });
    await sendMessage(page, 'Короткий вопрос');
    await waitUntilIdle(page);
    assert.equal(await page.locator('.message').count(), 2);
    await page.close();
  });

  test('scrolling shows the earlier messages\' text wherever the view goes', async () => {
    const box = page.locator('.messages');
    const height = await box.evaluate((el) => el.scrollHeight);
    // The scrollbar dragged to a place: the messages there are shown, in order.
    for (const [where, top] of [['the top', 0], ['a quarter', height / 4], ['the middle', height / 2],
      ['three quarters', (height * 3) / 4], ['the end', 'end']]) {
      await scrollTo(top);
      const numbers = await visibleNumbers();
      assert.ok(numbers.length > 0, `nothing in view at ${where}`);
      assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b), `out of order at ${where}: ${numbers}`);
      if (top === 0) assert.equal(numbers[0], 0, `at the top: ${numbers}`);
      if (top === 'end') assert.ok(numbers.includes(COUNT - 1), `at the end: ${numbers}`);
    }
    // The wheel, from the end upwards: every step shows messages, earlier
    // ones or the same, never a gap, until the first question.
    await box.hover();
    let first = COUNT;
    for (let step = 0; step < 400 && first > 0; step++) {
      await page.mouse.wheel(0, -1500);
      await settled();
      const numbers = await visibleNumbers();
      assert.ok(numbers.length > 0, `nothing in view after ${step + 1} wheel steps`);
      assert.ok(numbers[0] <= first, `the view went down: ${numbers[0]} after ${first}`);
      first = numbers[0];
    }
    assert.equal(first, 0);
    assert.match((await visibleTexts())[0], /Вопрос 0: что делает parse_0\?/);
    await page.close();
  });

  test('an answer streaming into it keeps the view at the bottom', async () => {
    let release;
    const pieces = [...Array.from({ length: 600 }, (_, i) => (i % 20 === 19 ? `строка ${i}\n\n` : `слово${i} `)), 'конец ответа'];
    model.push({ pieces, delayMs: 2, hold: new Promise((r) => { release = r; }) });
    await sendMessage(page, 'Длинный ответ в длинном чате');
    const live = page.locator('.message.assistant.live .markdown');
    await live.filter({ hasText: 'конец ответа' }).waitFor();
    await settled();
    assert.ok(await distanceFromEnd() <= 2, `while streaming the view is ${await distanceFromEnd()} px above the end`);
    release();
    await waitUntilIdle(page);
    await page.locator('.message.assistant:not(.live) .markdown', { hasText: 'конец ответа' }).waitFor();
    await settled();
    assert.ok(await distanceFromEnd() <= 2, `after the answer the view is ${await distanceFromEnd()} px above the end`);
    const texts = await visibleTexts();
    assert.match(texts.at(-1), /конец ответа/);
    await page.close();
  });

  test('while an answer streams into it, neither the page nor the stored messages render again', async () => {
    // Render counts by component, kept by the page when asked (?count-renders).
    await page.goto(`${backend.url}/?count-renders`);
    await openChat(title);
    const renders = () => page.evaluate(() => ({ ...window.__halvaneRenders }));
    let release;
    model.push({ pieces: Array.from({ length: 1000 }, (_, i) => `т${i} `), delayMs: 1, hold: new Promise((r) => { release = r; }) });
    await sendMessage(page, 'Тысяча слов');
    const live = page.locator('.message.assistant.live .markdown');
    await live.filter({ hasText: 'т0 ' }).waitFor();
    const first = await renders();
    await live.filter({ hasText: 'т999' }).waitFor();
    const last = await renders();
    release();
    await waitUntilIdle(page);
    const during = (name) => (last[name] || 0) - (first[name] || 0);
    assert.ok(during('LiveTurn') >= 10, `the answer rendered ${during('LiveTurn')} times while 1,000 tokens came`);
    for (const name of ['App', 'StoredMessage', 'AssistantMessage', 'UserMessage', 'Sidebar', 'Composer']) {
      assert.ok(first[name] > 0, `${name} is on the page`);
      assert.equal(during(name), 0, `${name} rendered while the answer streamed`);
    }
    await page.close();
  });

  test('copies an answer far up and the code in it', async () => {
    await page.evaluate(() => {
      window.copied = [];
      navigator.clipboard.writeText = async (text) => { window.copied.push(text); };
    });
    await scrollTo(0);
    const first = page.locator('.message.assistant', { hasText: 'parse_1' }).first();
    await first.getByRole('button', { name: 'Копировать ответ' }).click();
    await first.getByRole('button', { name: 'Копировать код' }).click();
    await first.locator('.copy-code', { hasText: 'Скопировано' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.copied),
      [answer(1), 'int parse_1(const char* s) {\n  return s ? 1 : 0;\n}\n']);
    await page.close();
  });

  test('edits a question far up, keeping the draft while the view goes elsewhere', async () => {
    await scrollTo(0);
    const target = page.locator('.message.user', { hasText: 'parse_4?' });
    await target.getByRole('button', { name: 'Изменить сообщение' }).click();
    const box = page.getByLabel('Новый текст сообщения');
    await box.fill('Вопрос 4, исправленный');
    // Away to the end and back: the question being edited keeps its text.
    await scrollTo('end');
    assert.ok((await visibleNumbers()).includes(COUNT - 1));
    await scrollTo(0);
    assert.equal(await box.inputValue(), 'Вопрос 4, исправленный');
    model.push({ pieces: ['Ответ на исправленный вопрос'] });
    await page.getByRole('button', { name: 'Отправить заново' }).click();
    await page.locator('.message.assistant .markdown', { hasText: 'Ответ на исправленный вопрос' }).waitFor();
    await waitUntilIdle(page);
    await settled();
    assert.equal(model.requests.at(-1).messages.at(-1).content, 'Вопрос 4, исправленный');
    // The chat now ends with the edited question and its new answer, in view.
    assert.equal(await page.locator('.message').count(), 6);
    const last = await page.locator('.message.user').last().textContent();
    assert.match(last, /Вопрос 4, исправленный/);
    assert.match(last, /изменено/);
    assert.ok(await distanceFromEnd() <= 2);
    await page.close();
  });
});
