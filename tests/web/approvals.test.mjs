// Steps that wait for the user's approval, in Debian's Chromium against the
// real backend and a scripted model server: the choice in the settings, the
// proposed change shown as a diff, "Разрешить" writing the file, "Отклонить"
// leaving it and the model told so, and a reload while the step waits
// showing the question again, where deciding completes the answer.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SHOTS_DIR, sendMessage, waitUntilIdle, startStack, stopStack } from './harness.mjs';

let model;
let backend;
let browser;
let page;

const ORIGINAL = '# Demo\nПервая строка\n';
const CHANGED = '# Demo\nПервая строка\nДобавленная строка\n';
const notes = () => readFileSync(join(backend.workspace, 'notes.md'), 'utf8');

// The model writes notes.md, then answers `answer`.
function pushWrite(answer) {
  model.push({ pieces: ['Допишу строку.'],
               toolCalls: [{ name: 'write_file', arguments: JSON.stringify({ path: 'notes.md', content: CHANGED }) }] });
  model.push({ pieces: [answer] });
}

// The approval card waiting for a decision, once it shows the proposed diff.
async function waitingCard() {
  const card = page.getByRole('group', { name: 'Подтверждение шага' });
  await card.getByRole('button', { name: 'Разрешить' }).waitFor();
  const diff = card.getByLabel('Предлагаемые изменения');
  await diff.locator('.add', { hasText: 'Добавленная строка' }).waitFor();
  assert.equal(await diff.locator('.del').count(), 0, 'nothing of the old text is removed');
  assert.match(await card.textContent(), /notes\.md/);
  return card;
}

describe('approvals', () => {
  before(async () => {
    ({ model, backend, browser } = await startStack());
  });
  after(() => stopStack({ model, backend, browser }));
  beforeEach(async () => {
    writeFileSync(join(backend.workspace, 'notes.md'), ORIGINAL);
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
    await backend.api('POST', '/api/projects/open', { path: backend.workspace });
    await page.goto(backend.url);
    await page.getByRole('navigation', { name: 'Проекты и чаты' }).waitFor();
  });

  test('the access level is in the chat header; full access is asked for in words and shows in the settings', async () => {
    const level = page.getByRole('combobox', { name: 'Уровень доступа' });
    await level.waitFor();
    await level.selectOption('commands');
    await page.waitForFunction(async () => (await (await fetch('/api/access')).json()).allow_commands === true);
    assert.equal((await backend.api('GET', '/api/access')).full_access, false);

    await level.selectOption('full');
    const ask = page.getByRole('alertdialog', { name: 'Включить полный доступ?' });
    await ask.getByRole('button', { name: 'Отмена' }).click();
    assert.equal(await level.inputValue(), 'commands');
    assert.equal((await backend.api('GET', '/api/access')).full_access, false, 'nothing changed on "Отмена"');
    await level.selectOption('full');
    await ask.getByRole('button', { name: 'Включить' }).click();
    await page.locator('.access-level.level-full').waitFor();
    assert.equal((await backend.api('GET', '/api/access')).full_access, true);
    await page.getByRole('button', { name: 'Настройки' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Настройки' });
    assert.equal(await dialog.getByLabel('Полный доступ к компьютеру').isChecked(), true);
    await dialog.getByLabel('Полный доступ к компьютеру').uncheck();
    await dialog.getByRole('button', { name: 'Закрыть' }).click();
    await page.locator('.access-level.level-commands').waitFor();
    await level.selectOption('project');
    await page.waitForFunction(async () => (await (await fetch('/api/access')).json()).allow_commands === false);
  });

  test('the settings choose what is asked, and each choice is saved at once', async () => {
    await backend.api('POST', '/api/approvals', { writes: 'allow', commands: 'allow', web_search: 'allow' });
    await page.getByRole('button', { name: 'Настройки' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Настройки' });
    const section = dialog.locator('details.approvals');
    await section.locator('.approval-brief').waitFor();
    assert.match(await section.locator('summary').textContent(), /всё разрешено/);
    await section.locator('summary').click();
    const writes = dialog.getByRole('group', { name: 'Запись и правка файлов' });
    assert.equal(await writes.getByLabel('разрешать').isChecked(), true);
    await writes.getByLabel('спрашивать').check();
    await dialog.getByRole('status').filter({ hasText: 'Сохранено' }).waitFor();
    assert.match(await section.locator('summary').textContent(), /спрашивать: запись и правка файлов/);
    assert.deepEqual(await backend.api('GET', '/api/approvals'), { writes: 'ask', commands: 'allow', web_search: 'allow' });
    const commands = dialog.getByRole('group', { name: 'Команды' });
    const saved = (value) => page.waitForFunction(
      async (v) => (await (await fetch('/api/approvals')).json()).commands === v, value);
    await commands.getByLabel('спрашивать').check();
    await saved('ask');
    await commands.getByLabel('разрешать').check();
    await saved('allow');
    assert.deepEqual(await backend.api('GET', '/api/approvals'), { writes: 'ask', commands: 'allow', web_search: 'allow' });
    // The dialog opened again shows what was saved.
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Настройки' }).first().click();
    await page.getByRole('dialog', { name: 'Настройки' }).locator('details.approvals summary').click();
    const again = page.getByRole('dialog', { name: 'Настройки' }).getByRole('group', { name: 'Запись и правка файлов' });
    await again.getByLabel('спрашивать').waitFor();
    assert.equal(await again.getByLabel('спрашивать').isChecked(), true);
  });

  test('an approved write shows its diff first and then writes the file', async () => {
    await backend.api('POST', '/api/approvals', { writes: 'ask' });
    pushWrite('Строка добавлена.');
    await sendMessage(page, 'Допиши строку в notes.md');
    const card = await waitingCard();
    mkdirSync(SHOTS_DIR, { recursive: true });
    await page.screenshot({ path: join(SHOTS_DIR, 'approval-write.png') });
    assert.equal(notes(), ORIGINAL, 'nothing is written before the decision');
    await card.getByRole('button', { name: 'Разрешить' }).click();
    await waitUntilIdle(page);
    await page.locator('.message.assistant .markdown', { hasText: 'Строка добавлена.' }).waitFor();
    assert.equal(notes(), CHANGED);
  });

  test('a declined write leaves the file, and the model is told the user declined', async () => {
    await backend.api('POST', '/api/approvals', { writes: 'ask' });
    pushWrite('Хорошо, не буду.');
    await sendMessage(page, 'Допиши строку в notes.md');
    const card = await waitingCard();
    const asked = model.requests.length;
    await card.getByRole('button', { name: 'Отклонить' }).click();
    await waitUntilIdle(page);
    const answer = page.locator('.message.assistant').last();
    await answer.locator('.markdown', { hasText: 'Хорошо, не буду.' }).waitFor();
    await answer.locator('.tool-card.state-failed', { hasText: 'не выполнено' }).waitFor();
    assert.equal(notes(), ORIGINAL);
    assert.equal(model.requests.length, asked + 1);
    const result = model.requests.at(-1).messages.at(-1);
    assert.equal(result.role, 'tool');
    assert.match(result.content, /Пользователь отклонил/);
  });

  test('a reload while a step waits shows the question again, and deciding there completes the answer', async () => {
    await backend.api('POST', '/api/approvals', { writes: 'ask' });
    pushWrite('Готово после перезагрузки.');
    await sendMessage(page, 'Допиши строку в notes.md');
    await waitingCard();
    await page.waitForFunction(() => new URLSearchParams(window.location.hash.slice(1)).get('chat'));
    await page.reload();
    const card = await waitingCard();
    await page.screenshot({ path: join(SHOTS_DIR, 'approval-after-reload.png') });
    assert.equal(notes(), ORIGINAL, 'the reload neither ran nor dropped the step');
    await card.getByRole('button', { name: 'Разрешить' }).click();
    await page.locator('.message.assistant:not(.live) .markdown', { hasText: 'Готово после перезагрузки.' }).waitFor();
    assert.equal(notes(), CHANGED);
    assert.equal(await page.locator('.message.assistant.live').count(), 0);
  });
});
