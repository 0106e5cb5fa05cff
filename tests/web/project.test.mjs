// The project panel in Debian's Chromium against the real backend: the file
// tree, the editor (open, edit, save with its backup, unsaved-changes guard,
// the agent changing the open file), project search, attaching files, and
// the pickers with the folder browser.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ModelServer } from './model_server.mjs';
import { SHOTS_DIR, launchBrowser, startBackend } from './harness.mjs';

let model;
let backend;
let browser;
let page;
let dialogs;

const tree = () => page.getByRole('navigation', { name: 'Файлы проекта' });
const fileButton = (name) => tree().getByRole('button', { name, exact: true });
const editorText = () => page.locator('.cm-content');

async function shot(name) {
  mkdirSync(SHOTS_DIR, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: join(SHOTS_DIR, `${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

async function openFile(...names) {
  for (const folder of names.slice(0, -1)) {
    const button = fileButton(folder);
    if (await button.getAttribute('aria-expanded') === 'false') await button.click();
  }
  await fileButton(names.at(-1)).click();
  await page.locator('.file-view .file-path', { hasText: names.join('/') }).waitFor();
  await editorText().waitFor();
}

describe('project panel', () => {
  before(async () => {
    model = new ModelServer();
    await model.start();
    backend = await startBackend(model.url);
    const src = join(backend.workspace, 'src');
    writeFileSync(join(src, 'util.py'), 'def answer():\n    return 42\n\n\ndef question():\n    return "6 x 7"\n');
    mkdirSync(join(src, 'deep', 'er'), { recursive: true });
    writeFileSync(join(src, 'deep', 'er', 'notes.txt'), Array.from({ length: 300 }, (_, i) => `строка ${i + 1}`).join('\n'));
    writeFileSync(join(backend.workspace, 'logo.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 0]));
    writeFileSync(join(backend.workspace, 'big.log'), 'x'.repeat(3 * 1024 * 1024));
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await backend?.stop();
    await model?.stop();
  });
  beforeEach(async () => {
    writeFileSync(join(backend.workspace, 'src', 'main.cc'), 'int main() { return 0; }\n');
    page = await browser.newPage({ viewport: { width: 1440, height: 860 } });
    page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
    dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    await backend.api('POST', '/api/projects/open', { path: backend.workspace });
    await page.goto(backend.url);
    await tree().waitFor();
  });

  test('browses the tree with folders loaded on demand and a name filter', async () => {
    await fileButton('src').waitFor();
    await fileButton('README.md').waitFor();
    assert.equal(await fileButton('main.cc').count(), 0, 'children load only when a folder opens');
    await fileButton('src').click();
    await fileButton('main.cc').waitFor();
    assert.equal(await fileButton('src').getAttribute('aria-expanded'), 'true');
    await fileButton('deep').click();
    await fileButton('er').click();
    await fileButton('notes.txt').waitFor();
    // The filter looks through the whole project, not only the open folders.
    await page.getByLabel('Фильтр файлов').fill('NOTES');
    await tree().getByRole('button', { name: 'src/deep/er/notes.txt', exact: true }).waitFor();
    assert.equal(await fileButton('README.md').count(), 0);
    await page.getByLabel('Фильтр файлов').fill('нет-такого');
    await tree().getByText('Ничего не найдено').waitFor();
    await page.getByLabel('Фильтр файлов').fill('');
    await fileButton('notes.txt').waitFor();
  });

  test('opens, edits and saves a file, and shows the backup of the old text', async () => {
    await openFile('src', 'util.py');
    await page.locator('.cm-content .cm-line', { hasText: 'def answer' }).waitFor();
    // Python is highlighted: keywords carry their own style.
    assert.ok(await page.locator('.cm-content span').count() > 2, 'the code is highlighted');
    await page.locator('.cm-content .cm-line', { hasText: 'return 42' }).click();
    await page.keyboard.press('End');
    await page.keyboard.type('  # проверено');
    await page.locator('.file-path .dirty').waitFor();
    await page.keyboard.press('Control+s');
    const saved = page.locator('.file-notice.ok-box');
    await saved.waitFor();
    const backup = await saved.locator('code').textContent();
    assert.match(backup, /^\.morva-lite\/backups\//);
    assert.equal(readFileSync(join(backend.workspace, backup), 'utf8'), 'def answer():\n    return 42\n\n\ndef question():\n    return "6 x 7"\n');
    assert.match(readFileSync(join(backend.workspace, 'src', 'util.py'), 'utf8'), /return 42  # проверено\n/);
    assert.equal(await page.locator('.file-path .dirty').count(), 0);
    assert.deepEqual(readdirSync(join(backend.workspace, 'src')).filter((n) => n.includes('.tmp')), []);
    // Undo works, and brings back the unsaved mark.
    await page.locator('.cm-content').click();
    await page.keyboard.press('Control+z');
    await page.locator('.file-path .dirty').waitFor();
    await shot('editor');
  });

  test('search results grouped by file open the file at their line', async () => {
    await page.getByRole('tab', { name: 'Поиск' }).click();
    await page.getByLabel('Искать в файлах проекта').fill('строка 250');
    await page.keyboard.press('Enter');
    const group = page.locator('.search-group', { hasText: 'src/deep/er/notes.txt' });
    await group.waitFor();
    assert.equal(await group.locator('.search-hit').count(), 1);
    await group.getByRole('button', { name: /строка 250: строка 250/ }).click();
    await page.locator('.file-view .file-path', { hasText: 'src/deep/er/notes.txt' }).waitFor();
    // The editor scrolled to the line and selected it.
    await page.locator('.cm-activeLine', { hasText: 'строка 250' }).waitFor();
    await page.locator('.cm-selectionBackground').first().waitFor({ state: 'attached' });
    await page.locator('.cm-line', { hasText: 'строка 250' }).evaluate((line) => {
      const box = line.getBoundingClientRect();
      const scroller = line.closest('.cm-scroller').getBoundingClientRect();
      if (box.top < scroller.top || box.bottom > scroller.bottom) throw new Error('line 250 is not in view');
    });
    // A file mask narrows the search; matches in several files form groups.
    await page.getByLabel('Искать в файлах проекта').fill('return');
    await page.getByLabel('Маска файлов').fill('*.py');
    await page.getByRole('button', { name: 'Найти' }).click();
    await page.locator('.search-group', { hasText: 'src/util.py' }).waitFor();
    assert.equal(await page.locator('.search-group').count(), 1);
    assert.equal(await page.locator('.search-group .search-hit').count(), 2);
    // The tree is kept as it was while the search tab was shown.
    await page.getByRole('tab', { name: 'Файлы' }).click();
    await fileButton('src').waitFor();
  });

  test('unsaved changes are not lost without a question', async () => {
    await openFile('src', 'main.cc');
    await page.locator('.cm-content').click();
    await page.keyboard.type('// черновик ');
    await page.locator('.file-path .dirty').waitFor();
    // Cancelled: the file stays open with the edit.
    page.removeAllListeners('dialog');
    page.once('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    await fileButton('README.md').click();
    await page.waitForFunction(() => true);
    assert.match(dialogs.at(-1), /несохранённые изменения/);
    await page.locator('.file-view .file-path', { hasText: 'src/main.cc' }).waitFor();
    assert.match(await editorText().textContent(), /черновик/);
    page.once('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    await page.getByRole('button', { name: 'Закрыть файл' }).click();
    await page.locator('.file-view').waitFor();
    // Leaving the page asks too (the browser's own question); staying keeps the edit.
    page.once('dialog', (d) => { dialogs.push(d.type()); d.dismiss(); });
    await assert.rejects(page.goto(`${backend.url}/?elsewhere`));
    assert.equal(dialogs.at(-1), 'beforeunload');
    assert.match(await editorText().textContent(), /черновик/);
    // Accepted: the other file opens, and the disk still holds the old text.
    page.once('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    await fileButton('README.md').click();
    await page.locator('.file-view .file-path', { hasText: 'README.md' }).waitFor();
    assert.equal(readFileSync(join(backend.workspace, 'src', 'main.cc'), 'utf8'), 'int main() { return 0; }\n');
    assert.equal(dialogs.length, 4);
  });

  test('large and binary files show the backend message in place of the editor', async () => {
    await fileButton('logo.png').click();
    await page.locator('.file-message', { hasText: 'Binary file is not readable as text: logo.png' }).waitFor();
    await fileButton('big.log').click();
    await page.locator('.file-message', { hasText: /File is too large to read/ }).waitFor();
    assert.equal(await page.locator('.cm-editor').count(), 0);
  });

  test('the agent writing the open file offers a reload, and its files are marked in the tree', async () => {
    await openFile('src', 'main.cc');
    model.push({ pieces: ['Правлю.'], toolCalls: [
      { name: 'patch_file', arguments: JSON.stringify({ path: './src/main.cc', find: 'return 0;', replace: 'return 7;' }) },
      { name: 'write_file', arguments: JSON.stringify({ path: 'src/added.txt', content: 'новый файл\n' }) },
    ] });
    model.push({ pieces: ['Готово.'] });
    await page.getByLabel('Сообщение', { exact: true }).fill('Поправь main');
    await page.keyboard.press('Enter');
    const notice = page.locator('.file-notice', { hasText: 'Агент изменил этот файл' });
    await notice.waitFor();
    await page.getByRole('button', { name: 'Отправить' }).waitFor();
    // The tree reloaded by itself and marks both files.
    await tree().locator('.tree-row.changed', { hasText: 'added.txt' }).waitFor();
    await tree().locator('.tree-row.changed', { hasText: 'main.cc' }).waitFor();
    assert.match(await editorText().textContent(), /return 0;/);
    await notice.getByRole('button', { name: 'Перезагрузить' }).click();
    await page.locator('.cm-content .cm-line', { hasText: 'return 7;' }).waitFor();
    assert.equal(await notice.count(), 0);
    await shot('editor-agent');
    // Reverting the turn changes the open file again, and the tree follows.
    await page.getByRole('button', { name: 'Откатить весь ход' }).click();
    const reverted = page.locator('.file-notice', { hasText: 'Правка откачена' });
    await reverted.waitFor();
    await reverted.getByRole('button', { name: 'Перезагрузить' }).click();
    await page.locator('.cm-content .cm-line', { hasText: 'return 0;' }).waitFor();
    await tree().locator('.tree-row', { hasText: 'added.txt' }).waitFor({ state: 'detached' });
  });

  test('files from the tree and the editor are attached to the next message', async () => {
    await fileButton('src').click();
    await tree().getByRole('button', { name: 'Прикрепить util.py к сообщению' }).click();
    await openFile('README.md');
    await page.getByRole('button', { name: '+ К сообщению' }).click();
    const chips = page.getByLabel('Прикреплённые файлы');
    await chips.getByText('util.py').waitFor();
    await chips.getByText('README.md').waitFor();
    model.push({ pieces: ['Вижу оба'] });
    await page.getByLabel('Сообщение', { exact: true }).fill('Что в файлах?');
    await page.keyboard.press('Enter');
    await page.locator('.message.assistant .markdown', { hasText: 'Вижу оба' }).waitFor();
    const sent = model.requests.at(-1).messages.at(-1).content;
    assert.match(sent, /### src\/util\.py/);
    assert.match(sent, /### README\.md/);
  });

  test('the panel hides and comes back with Ctrl+B, and stays hidden after a reload', async () => {
    await page.keyboard.press('Control+b');
    assert.equal(await tree().count(), 0);
    await page.reload();
    await page.getByRole('button', { name: 'Файлы проекта' }).waitFor();
    assert.equal(await tree().count(), 0);
    await page.getByRole('button', { name: 'Файлы проекта' }).click();
    await tree().waitFor();
  });
});


// The pickers when the system's dialog cannot open, and the folder browser's
// path field, home and recent projects. The backend's PATH holds only a
// folder of the test's, where each case puts its own zenity (or none).
describe('pickers and the folder browser', () => {
  let tools;
  const browserDialog = () => page.getByRole('dialog', { name: 'Открыть папку проекта' });
  const pathField = () => browserDialog().getByLabel('Путь к папке');
  const shown = () => browserDialog().locator('.crumb code');
  const zenity = (script) => {
    const program = join(tools, 'zenity');
    if (script === null) rmSync(program, { force: true });
    else {
      writeFileSync(program, `#!/bin/sh\n${script}\n`);
      chmodSync(program, 0o755);
    }
  };
  // The page has handled what it got: a frame and its tasks have run.
  const settled = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  // What the backend meets, and the note the page shows (null: nothing, as
  // for the user's own cancel; first, so that a dialog it wrongly opened
  // would also be in the way of the next case).
  const cases = [
    { name: 'the user cancels', script: 'exit 1', note: null },
    { name: 'no dialog program', script: null, note: /не установлены ни zenity, ни kdialog/ },
    { name: 'the program fails', script: 'echo "Gtk-WARNING: cannot open display" >&2; exit 2', note: /не открылся \(Gtk-WARNING: cannot open display\)/ },
    { name: 'no display', script: 'echo "(zenity:7): Gtk-WARNING **: cannot open display: " >&2; exit 1', note: /не открылся \(No display/ },
  ];

  before(async () => {
    model = new ModelServer();
    await model.start();
    tools = mkdtempSync(join(tmpdir(), 'halvane-pickers-'));
    backend = await startBackend(model.url, { PATH: tools });
    mkdirSync(join(backend.workspace, 'src', 'lib'), { recursive: true });
    mkdirSync(join(backend.home, 'other', 'docs'), { recursive: true });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await backend?.stop();
    await model?.stop();
    rmSync(tools, { recursive: true, force: true });
  });
  beforeEach(async () => {
    // Two recent projects, the workspace open.
    await backend.api('POST', '/api/projects/open', { path: join(backend.home, 'other') });
    await backend.api('POST', '/api/projects/open', { path: backend.workspace });
    page = await browser.newPage({ viewport: { width: 1366, height: 800 } });
    page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
    await page.goto(backend.url);
    await page.getByRole('navigation', { name: 'Проекты и чаты' }).waitFor();
  });

  test('a folder dialog that cannot open says so and opens the folder browser', async () => {
    for (const c of cases) {
      zenity(c.script);
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/projects/pick'));
      await page.getByRole('button', { name: 'Выбрать в системе…' }).click();
      await answered;
      if (!c.note) {
        await settled();
        assert.equal(await browserDialog().count(), 0, c.name);
        assert.equal(await page.getByRole('alert').count(), 0, c.name);
        continue;
      }
      await browserDialog().getByRole('status').filter({ hasText: c.note }).waitFor();
      assert.match(await browserDialog().getByRole('status').textContent(), /Выберите папку здесь/, c.name);
      if (c === cases[1]) await page.screenshot({ path: join(SHOTS_DIR, 'folder-browser-note.png') });
      await browserDialog().getByRole('button', { name: 'Отмена' }).click();
      await browserDialog().waitFor({ state: 'detached' });
    }
    // The note was for that opening only.
    await page.getByRole('button', { name: 'Открыть папку…' }).click();
    await pathField().waitFor();
    assert.equal(await browserDialog().getByRole('status').count(), 0);
  });

  test('a file dialog that cannot open says so and offers the project files', async () => {
    for (const c of cases) {
      zenity(c.script);
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/files/pick'));
      await page.getByRole('button', { name: 'Прикрепить файл' }).click();
      await answered;
      const chooser = page.getByRole('dialog', { name: 'Прикрепить файл' });
      if (!c.note) {
        await settled();
        assert.equal(await chooser.count(), 0, c.name);
        continue;
      }
      await chooser.getByRole('status').filter({ hasText: c.note }).waitFor();
      if (c === cases[1]) await page.screenshot({ path: join(SHOTS_DIR, 'file-chooser.png') });
      await chooser.getByRole('button', { name: 'README.md', exact: true }).click();
      await chooser.waitFor({ state: 'detached' });
    }
    const chips = page.getByLabel('Прикреплённые файлы');
    await chips.getByText('README.md').waitFor();
    assert.equal(await chips.getByText('README.md').count(), 1);
  });

  test('the path field goes to a typed folder, keeps a wrong one and suggests subfolders', async () => {
    await page.getByRole('button', { name: 'Открыть папку…' }).click();
    await pathField().fill(join(backend.workspace, 'src'));
    await pathField().press('Enter');
    await shown().filter({ hasText: join(backend.workspace, 'src') }).waitFor();
    await browserDialog().getByRole('button', { name: '▸ lib' }).waitFor();
    // The shown folder's subfolders are suggested.
    const suggested = () => browserDialog().locator('datalist option').evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(await suggested(), [join(backend.workspace, 'src', 'lib')]);
    // A wrong path: said so, the typed text kept, the shown folder too.
    const wrong = join(backend.home, 'нет-такой');
    await pathField().fill(wrong);
    await pathField().press('Enter');
    await browserDialog().getByRole('alert').filter({ hasText: `Папки «${wrong}» нет` }).waitFor();
    assert.equal(await pathField().inputValue(), wrong);
    assert.equal(await shown().textContent(), join(backend.workspace, 'src'));
    // "~" is the home folder, in suggestions and in the path itself.
    await pathField().fill('~/');
    await page.waitForFunction(() => [...document.querySelectorAll('#folder-suggestions option')].some((o) => o.value === '~/demo'));
    assert.deepEqual(await suggested(), ['~/demo', '~/other']);
    await pathField().fill('~/other');
    await pathField().press('Enter');
    await shown().filter({ hasText: join(backend.home, 'other') }).waitFor();
    assert.equal(await browserDialog().getByRole('alert').count(), 0, 'the error goes once a path opens');
    mkdirSync(SHOTS_DIR, { recursive: true });
    for (const width of [800, 1366, 1920]) {
      await page.setViewportSize({ width, height: width < 1000 ? 700 : 900 });
      await page.screenshot({ path: join(SHOTS_DIR, `folder-browser-${width}.png`) });
    }
  });

  test('home and the recent projects are one click away', async () => {
    await page.getByRole('button', { name: 'Открыть папку…' }).click();
    await browserDialog().getByRole('button', { name: '⌂ Домой' }).click();
    await shown().filter({ hasText: backend.home }).waitFor();
    assert.equal(await pathField().inputValue(), `${backend.home}/`);
    const recent = browserDialog().getByRole('group', { name: 'Недавние проекты' });
    await recent.getByRole('button', { name: 'other' }).waitFor();
    assert.deepEqual((await recent.getByRole('button').allTextContents()).sort(), ['demo', 'other']);
    await recent.getByRole('button', { name: 'other' }).click();
    await shown().filter({ hasText: join(backend.home, 'other') }).waitFor();
    await browserDialog().getByRole('button', { name: 'Открыть эту папку' }).click();
    await page.locator('.chat-head .place', { hasText: join(backend.home, 'other') }).waitFor();
  });
});
