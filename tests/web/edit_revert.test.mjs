// Editing an earlier message in Debian's Chromium against the real backend
// and a scripted model server: when the turns it drops changed files that
// still hold what the agent wrote, the user is asked first. "Откатить и
// отправить" puts the files back as they were before those turns (a file
// they created is gone) and then sends; "Оставить файлы" sends and leaves
// them; "Отмена" sends nothing and keeps the text in the edit box. A failed
// revert (a file changed since, a server error) asks again and says which
// files stayed. With nothing to revert, editing asks nothing.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SHOTS_DIR, sendMessage, waitUntilIdle, startStack, stopStack } from './harness.mjs';

const TITLE = 'Откатить изменения удаляемых ходов?';

let model;
let backend;
let browser;
let page;

const send = (text) => sendMessage(page, text);
const waitIdle = () => waitUntilIdle(page);
const file = (rel) => join(backend.workspace, rel);
const read = (rel) => readFileSync(file(rel), 'utf8');
const put = (rel, text) => {
  mkdirSync(join(file(rel), '..'), { recursive: true });
  writeFileSync(file(rel), text);
};

const write = (path, content) => ({ name: 'write_file', arguments: JSON.stringify({ path, content }) });
const patch = (path, find, replace) => ({ name: 'patch_file', arguments: JSON.stringify({ path, find, replace }) });

// One answer of the model: its tool calls, then its text.
function scriptTurn(calls, answer) {
  if (calls.length) model.push({ pieces: ['Правлю файлы.'], toolCalls: calls });
  model.push({ pieces: [answer] });
}

// Sends a message and waits for its answer to end.
async function ask(text, answer) {
  await send(text);
  await page.locator('.message.assistant .markdown', { hasText: answer }).waitFor();
  await waitIdle();
}

// Opens the edit box of the user's message `k` (0: the first) with a new text
// and presses "Отправить заново".
async function editMessage(k, text) {
  await page.locator('.message.user').nth(k).getByRole('button', { name: 'Изменить сообщение' }).click();
  await page.getByLabel('Новый текст сообщения').fill(text);
  await page.getByRole('button', { name: 'Отправить заново' }).click();
}

const revertDialog = () => page.getByRole('dialog', { name: TITLE });

async function listedFiles() {
  return (await revertDialog().getByRole('list', { name: 'Файлы удаляемых ходов' }).locator('code').allTextContents()).sort();
}

async function chatRecord(title) {
  const { chats } = await backend.api('GET', '/api/chats');
  const summary = chats.find((c) => c.title === title);
  assert.ok(summary, `no chat "${title}"`);
  return backend.api('GET', `/api/chats/${summary.id}`);
}

async function shot(name, width) {
  mkdirSync(SHOTS_DIR, { recursive: true });
  await page.setViewportSize({ width, height: width >= 1366 ? 900 : 760 });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: join(SHOTS_DIR, `${name}-${width}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

describe('editing an earlier message and the files of the dropped turns', () => {
  before(async () => {
    ({ model, backend, browser } = await startStack());
  });
  after(() => stopStack({ model, backend, browser }));
  beforeEach(async () => {
    page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
    page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
    page.on('dialog', (d) => assert.fail(`unexpected browser dialog: ${d.message()}`));
    await backend.api('POST', '/api/projects/open', { path: backend.workspace });
    await page.goto(backend.url);
    await page.getByRole('navigation', { name: 'Проекты и чаты' }).waitFor();
  });

  test('"Откатить и отправить" puts back the files of every dropped turn, then sends', async () => {
    put('a/first.txt', 'first before\n');
    put('a/second.txt', 'second before\n');
    scriptTurn([patch('a/first.txt', 'first before', 'first by turn 1')], 'Ответ один');
    await ask('Вопрос А1', 'Ответ один');
    // The second turn creates a file, changes another and the first turn's file again.
    scriptTurn([write('a/new.txt', 'new by turn 2\n'), patch('a/second.txt', 'second before', 'second by turn 2'),
      patch('a/first.txt', 'first by turn 1', 'first by turn 2')], 'Ответ два');
    await ask('Вопрос А2', 'Ответ два');
    assert.equal(read('a/first.txt'), 'first by turn 2\n');
    const asked = model.requests.length;

    await editMessage(0, 'Вопрос А1, исправленный');
    await revertDialog().waitFor();
    assert.deepEqual(await listedFiles(), ['a/first.txt', 'a/new.txt', 'a/second.txt']);
    await revertDialog().locator('li', { hasText: 'a/new.txt' }).getByText('новый файл').waitFor();
    for (const width of [800, 1366, 1920]) await shot('edit-revert-dialog', width);
    await page.setViewportSize({ width: 1280, height: 820 });
    assert.equal(model.requests.length, asked, 'the edit was sent before the user answered');

    scriptTurn([], 'Новый ответ А');
    await revertDialog().getByRole('button', { name: 'Откатить и отправить' }).click();
    await page.locator('.message.assistant .markdown', { hasText: 'Новый ответ А' }).waitFor();
    await waitIdle();
    assert.equal(await revertDialog().count(), 0);
    // The files are as they were before the dropped turns.
    assert.equal(read('a/first.txt'), 'first before\n');
    assert.equal(read('a/second.txt'), 'second before\n');
    assert.equal(existsSync(file('a/new.txt')), false);
    // The edit went out after the revert, and the chat holds it alone.
    assert.equal(model.requests.at(-1).messages.at(-1).content, 'Вопрос А1, исправленный');
    const chat = await chatRecord('Вопрос А1, исправленный');
    assert.deepEqual(chat.messages.map((m) => m.content), ['Вопрос А1, исправленный', 'Новый ответ А']);
    const note = page.locator('.revert-note');
    await note.waitFor();
    assert.match(await note.textContent(), /Откачены изменения 3 файлов: /);
    for (const f of ['a/first.txt', 'a/new.txt', 'a/second.txt']) assert.ok((await note.textContent()).includes(f), f);
    await shot('edit-revert-note', 1366);
  });

  test('only the turns from the edited message on are reverted', async () => {
    put('b/kept.txt', 'kept before\n');
    scriptTurn([patch('b/kept.txt', 'kept before', 'kept by turn 1')], 'Ответ Б1');
    await ask('Вопрос Б1', 'Ответ Б1');
    scriptTurn([write('b/new.txt', 'new by turn 2\n')], 'Ответ Б2');
    await ask('Вопрос Б2', 'Ответ Б2');

    await editMessage(1, 'Вопрос Б2, исправленный');
    await revertDialog().waitFor();
    assert.deepEqual(await listedFiles(), ['b/new.txt']);
    scriptTurn([], 'Новый ответ Б');
    await revertDialog().getByRole('button', { name: 'Откатить и отправить' }).click();
    await page.locator('.message.assistant .markdown', { hasText: 'Новый ответ Б' }).waitFor();
    await waitIdle();
    assert.equal(existsSync(file('b/new.txt')), false);
    assert.equal(read('b/kept.txt'), 'kept by turn 1\n', 'the kept turn was reverted too');
    await page.locator('.revert-note', { hasText: 'Откачены изменения 1 файла: b/new.txt.' }).waitFor();
  });

  test('"Оставить файлы" sends the edit and leaves the files as they are', async () => {
    put('c/changed.txt', 'changed before\n');
    scriptTurn([], 'Ответ В1');
    await ask('Вопрос В1', 'Ответ В1');
    scriptTurn([write('c/new.txt', 'new by turn 2\n'), patch('c/changed.txt', 'changed before', 'changed by turn 2')], 'Ответ В2');
    await ask('Вопрос В2', 'Ответ В2');

    await editMessage(0, 'Вопрос В1, исправленный');
    await revertDialog().waitFor();
    assert.deepEqual(await listedFiles(), ['c/changed.txt', 'c/new.txt']);
    scriptTurn([], 'Новый ответ В');
    await revertDialog().getByRole('button', { name: 'Оставить файлы' }).click();
    await page.locator('.message.assistant .markdown', { hasText: 'Новый ответ В' }).waitFor();
    await waitIdle();
    assert.equal(read('c/new.txt'), 'new by turn 2\n');
    assert.equal(read('c/changed.txt'), 'changed by turn 2\n');
    assert.equal(model.requests.at(-1).messages.at(-1).content, 'Вопрос В1, исправленный');
    const chat = await chatRecord('Вопрос В1, исправленный');
    assert.deepEqual(chat.messages.map((m) => m.content), ['Вопрос В1, исправленный', 'Новый ответ В']);
    await page.locator('.revert-note', { hasText: 'Файлы удалённых ходов оставлены как есть: c/new.txt, c/changed.txt.' }).waitFor();
  });

  test('"Отмена" sends nothing, keeps the chat and the text in the edit box', async () => {
    scriptTurn([], 'Ответ Г1');
    await ask('Вопрос Г1', 'Ответ Г1');
    scriptTurn([write('d/new.txt', 'new by turn 2\n')], 'Ответ Г2');
    await ask('Вопрос Г2', 'Ответ Г2');
    const before = await chatRecord('Вопрос Г1');
    const asked = model.requests.length;

    await editMessage(0, 'Вопрос Г1, но иначе');
    await revertDialog().waitFor();
    await revertDialog().getByRole('button', { name: 'Отмена' }).click();
    await revertDialog().waitFor({ state: 'detached' });
    assert.equal(await page.getByLabel('Новый текст сообщения').inputValue(), 'Вопрос Г1, но иначе');
    // The focus is back where the user sent from.
    await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Отправить заново');
    assert.equal(await page.locator('.message.user.editing').count(), 1);
    assert.equal(await page.locator('.message.user').count(), 2);
    assert.equal(await page.locator('.message.assistant').count(), 2);
    assert.equal(model.requests.length, asked, 'a request went to the model');
    assert.deepEqual((await chatRecord('Вопрос Г1')).messages, before.messages);
    assert.equal(read('d/new.txt'), 'new by turn 2\n');
    assert.equal(await page.locator('.revert-note').count(), 0);

    // Esc in the dialog is "Отмена" too, and the box still holds the text.
    await page.getByRole('button', { name: 'Отправить заново' }).click();
    await revertDialog().waitFor();
    await page.keyboard.press('Escape');
    await revertDialog().waitFor({ state: 'detached' });
    assert.equal(await page.getByLabel('Новый текст сообщения').inputValue(), 'Вопрос Г1, но иначе');
    assert.equal(model.requests.length, asked);
  });

  test('a file changed since stops the revert and asks; what stayed is listed', async () => {
    put('e/shared.txt', 'shared before\n');
    scriptTurn([write('e/new1.txt', 'new by turn 1\n'), patch('e/shared.txt', 'shared before', 'shared by turn 1')], 'Ответ Д1');
    await ask('Вопрос Д1', 'Ответ Д1');
    scriptTurn([write('e/new2.txt', 'new by turn 2\n')], 'Ответ Д2');
    await ask('Вопрос Д2', 'Ответ Д2');
    // The user changes a file of the first turn by hand: it is not offered,
    // and reverting that turn is refused until the user agrees.
    put('e/shared.txt', 'shared by the user\n');
    const asked = model.requests.length;

    await editMessage(0, 'Вопрос Д1, исправленный');
    await revertDialog().waitFor();
    assert.deepEqual(await listedFiles(), ['e/new1.txt', 'e/new2.txt']);
    await revertDialog().getByRole('button', { name: 'Откатить и отправить' }).click();
    // The second turn is reverted first; the first is refused.
    await revertDialog().getByRole('alert').filter({ hasText: 'Файл изменён после правки агента: e/shared.txt' }).waitFor();
    await revertDialog().getByText('Уже откачены изменения 1 файла: e/new2.txt.').waitFor();
    assert.deepEqual(await revertDialog().getByRole('list', { name: 'Файлы, которые не откачены' }).locator('code').allTextContents(),
      ['e/new1.txt']);
    assert.equal(existsSync(file('e/new2.txt')), false);
    assert.equal(read('e/new1.txt'), 'new by turn 1\n');
    await shot('edit-revert-conflict', 1366);
    await page.setViewportSize({ width: 1280, height: 820 });

    // Cancelled: nothing is sent, the note says what happened, the text stays.
    await revertDialog().getByRole('button', { name: 'Отмена' }).click();
    await revertDialog().waitFor({ state: 'detached' });
    await page.locator('.revert-note', {
      hasText: 'Откачены изменения 1 файла: e/new2.txt. Остались как есть: e/new1.txt. Сообщение не отправлено.' }).waitFor();
    assert.equal(await page.getByLabel('Новый текст сообщения').inputValue(), 'Вопрос Д1, исправленный');
    assert.equal(model.requests.length, asked);
    assert.equal(read('e/shared.txt'), 'shared by the user\n');

    // Again, and this time reverted anyway: the user's text goes to the backups.
    await page.getByRole('button', { name: 'Отправить заново' }).click();
    await revertDialog().waitFor();
    assert.deepEqual(await listedFiles(), ['e/new1.txt']);
    await revertDialog().getByRole('button', { name: 'Откатить и отправить' }).click();
    scriptTurn([], 'Новый ответ Д');
    await revertDialog().getByRole('button', { name: 'Откатить всё равно' }).click();
    await page.locator('.message.assistant .markdown', { hasText: 'Новый ответ Д' }).waitFor();
    await waitIdle();
    assert.equal(read('e/shared.txt'), 'shared before\n');
    assert.equal(existsSync(file('e/new1.txt')), false);
    const versions = [];
    const walk = (dir) => {
      for (const e of readdirSync(dir, { withFileTypes: true })) {
        if (e.isDirectory()) walk(join(dir, e.name));
        else versions.push(readFileSync(join(dir, e.name), 'utf8'));
      }
    };
    walk(join(backend.workspace, '.morva-lite', 'backups'));
    assert.ok(versions.includes('shared by the user\n'), 'the user\'s version is not in the backups');
    await page.locator('.revert-note', { hasText: 'Откачены изменения 2 файлов: ' }).waitFor();
  });

  test('any other failed revert says so and sends nothing until the user chooses', async () => {
    scriptTurn([], 'Ответ Е1');
    await ask('Вопрос Е1', 'Ответ Е1');
    scriptTurn([write('f/new.txt', 'new by turn 2\n')], 'Ответ Е2');
    await ask('Вопрос Е2', 'Ответ Е2');
    const asked = model.requests.length;
    await page.route('**/api/edits/revert', (route) => route.fulfill({
      status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'диск недоступен' }) }));

    await editMessage(0, 'Вопрос Е1, исправленный');
    await revertDialog().getByRole('button', { name: 'Откатить и отправить' }).click();
    await revertDialog().getByRole('alert').filter({ hasText: 'Не удалось откатить изменения: диск недоступен' }).waitFor();
    assert.deepEqual(await revertDialog().getByRole('list', { name: 'Файлы, которые не откачены' }).locator('code').allTextContents(),
      ['f/new.txt']);
    await page.waitForTimeout(200);
    assert.equal(model.requests.length, asked, 'sent although the revert failed');

    await page.unroute('**/api/edits/revert');
    scriptTurn([], 'Новый ответ Е');
    await revertDialog().getByRole('button', { name: 'Повторить' }).click();
    await page.locator('.message.assistant .markdown', { hasText: 'Новый ответ Е' }).waitFor();
    await waitIdle();
    assert.equal(existsSync(file('f/new.txt')), false);
    await page.locator('.revert-note', { hasText: 'Откачены изменения 1 файла: f/new.txt.' }).waitFor();
  });

  test('with nothing left to revert, editing asks nothing', async () => {
    scriptTurn([], 'Ответ Ж1');
    await ask('Вопрос Ж1', 'Ответ Ж1');
    scriptTurn([write('g/new.txt', 'new by turn 2\n')], 'Ответ Ж2');
    await ask('Вопрос Ж2', 'Ответ Ж2');
    // The user reverted the turn already.
    await page.getByRole('button', { name: 'Откатить весь ход' }).click();
    await page.locator('.turn-actions', { hasText: 'Ход откачен' }).waitFor();
    assert.equal(existsSync(file('g/new.txt')), false);

    scriptTurn([], 'Новый ответ Ж');
    await editMessage(0, 'Вопрос Ж1, исправленный');
    await page.locator('.message.assistant .markdown', { hasText: 'Новый ответ Ж' }).waitFor();
    await waitIdle();
    assert.equal(await revertDialog().count(), 0);
    assert.equal(await page.locator('.revert-note').count(), 0);
    const chat = await chatRecord('Вопрос Ж1, исправленный');
    assert.deepEqual(chat.messages.map((m) => m.content), ['Вопрос Ж1, исправленный', 'Новый ответ Ж']);
  });
});
