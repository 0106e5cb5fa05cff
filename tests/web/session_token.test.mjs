// The session token in Debian's Chromium against the real backend: the
// window opens the page with "#token=…"; the page keeps the token, takes it
// out of the address and sends it, so it can raise the access level (also
// after a reload without it). A page that never got the token (another
// program's, a stale one) can lower access but not raise it, and says why in
// the backend's words.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ModelServer } from './model_server.mjs';
import { TOKEN, TOKEN_KEY, launchBrowser, startBackend } from './harness.mjs';

let model;
let backend;
let browser;

async function openPage(address) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(address);
  await page.getByRole('navigation', { name: 'Проекты и чаты' }).waitFor();
  return page;
}

const access = () => backend.api('GET', '/api/access');

describe('session token', () => {
  before(async () => {
    model = new ModelServer();
    await model.start();
    backend = await startBackend(model.url);
    // No token seeded: each page knows only what its address gave it.
    browser = await launchBrowser({ token: false });
    await backend.api('POST', '/api/projects/open', { path: backend.workspace });
  });
  after(async () => {
    await browser?.close();
    await backend?.stop();
    await model?.stop();
  });

  test('the page opened with #token= keeps it out of the address and can switch full access on', async () => {
    const page = await openPage(`${backend.url}/#token=${TOKEN}`);
    assert.equal(new URL(page.url()).hash, '', 'the token left the address');
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), TOKEN_KEY), TOKEN);
    const level = page.getByRole('combobox', { name: 'Уровень доступа' });
    await level.selectOption('full');
    await page.getByRole('alertdialog', { name: 'Включить полный доступ?' })
      .getByRole('button', { name: 'Включить' }).click();
    await page.locator('.access-level.level-full').waitFor();
    assert.equal((await access()).full_access, true);
    await level.selectOption('project');
    await page.locator('.access-level.level-project').waitFor();

    // A reload has no token in its address: the kept one still works.
    await page.reload();
    await page.getByRole('navigation', { name: 'Проекты и чаты' }).waitFor();
    await level.selectOption('commands');
    await page.locator('.access-level.level-commands').waitFor();
    assert.equal((await access()).allow_commands, true);
    await level.selectOption('project');
    await page.locator('.access-level.level-project').waitFor();
    assert.equal((await access()).allow_commands, false);
    await page.close();
  });

  test('a page without the token may lower access but not raise it, and says what to do', async () => {
    await backend.api('POST', '/api/access', { full_access: false, allow_commands: true });
    const page = await openPage(`${backend.url}/`);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), TOKEN_KEY), null);
    const level = page.getByRole('combobox', { name: 'Уровень доступа' });
    await page.locator('.access-level.level-commands').waitFor();

    // Lowering is open to anyone.
    await level.selectOption('project');
    await page.locator('.access-level.level-project').waitFor();
    assert.equal((await access()).allow_commands, false);

    // Raising is refused with the backend's own words.
    await level.selectOption('commands');
    const alert = page.locator('.access-level [role="alert"]');
    await alert.waitFor();
    const text = await alert.textContent();
    assert.match(text, /^Уровень доступа не изменён: Это действие доступно только со страницы Halvane: у запроса нет ключа сеанса/);
    assert.match(text, /Откройте Halvane заново/);
    const after = await access();
    assert.deepEqual({ full_access: after.full_access, allow_commands: after.allow_commands },
      { full_access: false, allow_commands: false });
    await page.close();
  });

  test('a stale token is refused with its own message', async () => {
    const stale = 'ab'.repeat(32);
    const page = await openPage(`${backend.url}/#token=${stale}`);
    const level = page.getByRole('combobox', { name: 'Уровень доступа' });
    await level.selectOption('full');
    await page.getByRole('alertdialog', { name: 'Включить полный доступ?' })
      .getByRole('button', { name: 'Включить' }).click();
    const alert = page.locator('.access-level [role="alert"]');
    await alert.waitFor();
    assert.match(await alert.textContent(), /ключ сеанса в запросе неверен или устарел/);
    assert.equal((await access()).full_access, false);
    await page.close();
  });
});
