// The editor's save against changes on disk, in Debian's Chromium against the
// real backend: a save expects the file the editor read (or last saved); when
// the file changed behind the editor's back the backend refuses and a dialog
// offers to compare, overwrite or load the disk's text, and cancelling keeps
// the editor's text unsaved.
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ModelServer } from './model_server.mjs';
import { SHOTS_DIR, launchBrowser, startBackend } from './harness.mjs';

let model;
let backend;
let browser;
let page;
let file;
let browserDialogs;

const ORIGINAL = 'line 1\nline 2\nline 3\n';
const AGENT = 'line 1\nline 2 by the agent\nline 3\n';
const MINE = 'line 1\nline 2\nline 3 (mine)\n';

const tree = () => page.getByRole('navigation', { name: 'Файлы проекта' });
const fileButton = (name) => tree().getByRole('button', { name, exact: true });
const editorText = () => page.locator('.cm-content');
const conflictDialog = () => page.getByRole('dialog', { name: 'Файл изменился на диске' });
const dirtyMark = () => page.locator('.file-path .dirty');
const onDisk = () => (existsSync(file) ? readFileSync(file, 'utf8') : null);

// The editor's whole text, line by line as CodeMirror shows it.
async function editorLines() {
  return page.locator('.cm-content .cm-line').allTextContents();
}

async function openConflictFile() {
  if (await fileButton('src').getAttribute('aria-expanded') === 'false') await fileButton('src').click();
  await fileButton('conflict.txt').click();
  await page.locator('.file-view .file-path', { hasText: 'src/conflict.txt' }).waitFor();
  await page.locator('.cm-content .cm-line', { hasText: 'line 3' }).waitFor();
}

// Types at the end of the line holding `text`.
async function typeAtEndOf(text, typed) {
  await page.locator('.cm-content .cm-line', { hasText: text }).click();
  await page.keyboard.press('End');
  await page.keyboard.type(typed);
  await dirtyMark().waitFor();
}

// Saves with Ctrl+S and waits for the backend's answer; returns its status.
async function save() {
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/file') && r.request().method() === 'POST');
  await page.keyboard.press('Control+s');
  return (await answer).status();
}

// The file is opened, changed on disk behind the editor's back, edited in
// the editor and saved: the conflict dialog shows.
async function runIntoConflict(meanwhile = () => writeFileSync(file, AGENT)) {
  await openConflictFile();
  meanwhile();
  await typeAtEndOf('line 3', ' (mine)');
  assert.equal(await save(), 409);
  await conflictDialog().waitFor();
}

async function shot(name, widths = [800, 1366, 1920]) {
  mkdirSync(SHOTS_DIR, { recursive: true });
  for (const width of widths) {
    await page.setViewportSize({ width, height: 860 });
    for (const scheme of width === 1366 ? ['light', 'dark'] : ['light']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(SHOTS_DIR, `${name}-${width}-${scheme}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1440, height: 860 });
}

describe('editor save conflicts', () => {
  before(async () => {
    model = new ModelServer();
    await model.start();
    backend = await startBackend(model.url);
    file = join(backend.workspace, 'src', 'conflict.txt');
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await backend?.stop();
    await model?.stop();
  });
  beforeEach(async () => {
    writeFileSync(file, ORIGINAL);
    page = await browser.newPage({ viewport: { width: 1440, height: 860 } });
    page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
    // No question of the browser's own (confirm) may come up: the choices are the page's dialog.
    browserDialogs = [];
    page.on('dialog', (d) => { browserDialogs.push(d.message()); d.dismiss(); });
    await backend.api('POST', '/api/projects/open', { path: backend.workspace });
    await page.goto(backend.url);
    await tree().waitFor();
  });
  afterEach(async () => {
    assert.deepEqual(browserDialogs, []);
    await page?.close();
  });

  test('the search panel of the editor speaks Russian', async () => {
    await openConflictFile();
    await page.locator('.cm-content .cm-line', { hasText: 'line 2' }).click();
    await page.keyboard.press('Control+f');
    const panel = page.locator('.cm-search');
    await panel.getByRole('textbox', { name: 'Найти' }).waitFor();
    await page.keyboard.type('line');
    assert.equal(await panel.locator('input[name=replace]').getAttribute('placeholder'), 'Заменить на');
    assert.deepEqual(await panel.locator('button').allTextContents(),
      ['следующее', 'предыдущее', 'все', 'заменить', 'заменить все', '×']);
    assert.deepEqual(await panel.locator('label').allTextContents(),
      ['с учётом регистра', 'регулярное выражение', 'слово целиком']);
    await page.setViewportSize({ width: 1366, height: 860 });
    mkdirSync(SHOTS_DIR, { recursive: true });
    await page.screenshot({ path: join(SHOTS_DIR, 'editor-search-1366.png') });
  });

  test('saves in a row while nothing else changes the file', async () => {
    await openConflictFile();
    await typeAtEndOf('line 3', ' (mine)');
    assert.equal(await save(), 200);
    await page.locator('.file-notice.ok-box').waitFor();
    assert.equal(onDisk(), MINE);
    // The second save expects what the first one wrote.
    await typeAtEndOf('line 1', '!');
    assert.equal(await save(), 200);
    assert.equal(onDisk(), 'line 1!\nline 2\nline 3 (mine)\n');
    assert.equal(await dirtyMark().count(), 0);
    assert.equal(await conflictDialog().count(), 0);
  });

  test('compare shows the difference; cancelling keeps the text unsaved', async () => {
    await runIntoConflict();
    assert.equal(onDisk(), AGENT, 'the refused save wrote nothing');
    const dialog = conflictDialog();
    assert.match(await dialog.textContent(), /Файл изменился на диске после того, как вы его открыли/);
    await dialog.getByRole('button', { name: 'Сравнить' }).click();
    const diff = dialog.getByRole('region', { name: 'Сравнение с файлом на диске' });
    await diff.waitFor();
    // Disk to editor: what saving would change in the file as it is now.
    assert.deepEqual(await diff.locator('.diff .del').allTextContents(), ['− line 2 by the agent', '− line 3']);
    assert.deepEqual(await diff.locator('.diff .add').allTextContents(), ['+ line 2', '+ line 3 (mine)']);
    await shot('editor-conflict-compare');
    await dialog.getByRole('button', { name: 'Скрыть сравнение' }).click();
    await diff.waitFor({ state: 'detached' });
    await shot('editor-conflict');

    await dialog.getByRole('button', { name: 'Отмена' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await editorLines(), ['line 1', 'line 2', 'line 3 (mine)', '']);
    await dirtyMark().waitFor();
    assert.equal(onDisk(), AGENT);
    // The notice keeps the way back to the choices; Escape cancels as well.
    const notice = page.locator('.file-notice.error-box', { hasText: 'Не сохранено' });
    await notice.getByRole('button', { name: 'Варианты…' }).click();
    await conflictDialog().waitFor();
    await page.keyboard.press('Escape');
    await conflictDialog().waitFor({ state: 'detached' });
    assert.deepEqual(await editorLines(), ['line 1', 'line 2', 'line 3 (mine)', '']);
    // Saving again asks again.
    await page.locator('.cm-content').click();
    assert.equal(await save(), 409);
    await conflictDialog().waitFor();
    assert.equal(onDisk(), AGENT);
  });

  test('overwrite writes the editor text, and the next save goes through', async () => {
    await runIntoConflict();
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/file') && r.request().method() === 'POST');
    await conflictDialog().getByRole('button', { name: 'Перезаписать' }).click();
    assert.equal((await answer).status(), 200);
    await conflictDialog().waitFor({ state: 'detached' });
    await page.locator('.file-notice.ok-box').waitFor();
    assert.equal(onDisk(), MINE);
    assert.equal(await dirtyMark().count(), 0);
    await typeAtEndOf('line 1', '!');
    assert.equal(await save(), 200);
    assert.equal(onDisk(), 'line 1!\nline 2\nline 3 (mine)\n');
  });

  test('overwrite after comparing replaces only the text that was compared', async () => {
    await runIntoConflict();
    const dialog = conflictDialog();
    await dialog.getByRole('button', { name: 'Сравнить' }).click();
    await dialog.getByRole('region', { name: 'Сравнение с файлом на диске' }).waitFor();
    // The file changes once more while the user looks: the overwrite is refused again.
    writeFileSync(file, 'changed again\n');
    let answer = page.waitForResponse((r) => r.url().endsWith('/api/file') && r.request().method() === 'POST');
    await dialog.getByRole('button', { name: 'Перезаписать' }).click();
    assert.equal((await answer).status(), 409);
    await conflictDialog().waitFor();
    assert.equal(onDisk(), 'changed again\n');
    answer = page.waitForResponse((r) => r.url().endsWith('/api/file') && r.request().method() === 'POST');
    await conflictDialog().getByRole('button', { name: 'Перезаписать' }).click();
    assert.equal((await answer).status(), 200);
    await conflictDialog().waitFor({ state: 'detached' });
    assert.equal(onDisk(), MINE);
  });

  test('load from disk replaces the editor text and leaves it clean', async () => {
    await runIntoConflict();
    await conflictDialog().getByRole('button', { name: 'Загрузить с диска' }).click();
    await conflictDialog().waitFor({ state: 'detached' });
    await page.locator('.cm-content .cm-line', { hasText: 'line 2 by the agent' }).waitFor();
    assert.deepEqual(await editorLines(), ['line 1', 'line 2 by the agent', 'line 3', '']);
    assert.equal(await dirtyMark().count(), 0);
    assert.equal(onDisk(), AGENT);
    // The editor now expects the disk's text: saving goes through.
    await typeAtEndOf('line 2 by the agent', ', kept');
    assert.equal(await save(), 200);
    assert.equal(onDisk(), 'line 1\nline 2 by the agent, kept\nline 3\n');
  });

  test('a file deleted meanwhile can be written again, not loaded', async () => {
    await runIntoConflict(() => rmSync(file));
    const dialog = conflictDialog();
    await dialog.getByText('Файла на диске больше нет').waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Загрузить с диска' }).isDisabled(), true);
    await dialog.getByRole('button', { name: 'Сравнить' }).click();
    const diff = dialog.getByRole('region', { name: 'Сравнение с файлом на диске' });
    await diff.waitFor();
    assert.equal(await diff.locator('.diff .add').count(), 3);
    assert.equal(onDisk(), null);
    await dialog.getByRole('button', { name: 'Перезаписать' }).click();
    await conflictDialog().waitFor({ state: 'detached' });
    await page.locator('.file-notice.ok-box').waitFor();
    assert.equal(onDisk(), MINE);
  });
});
