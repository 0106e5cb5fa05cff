// The model server and the model as a new user meets them, in Debian's
// Chromium against the real backend: the app finds a model server started
// after it without a reload, the model picked is kept across reloads and
// each chat reopens with its own, and a model the server lacks gives way to
// an installed one with a notice that says how to get it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ModelServer } from './model_server.mjs';
import { freePort, launchBrowser, sendMessage, startBackend, waitUntilIdle } from './harness.mjs';

let browser;

describe('model server and model choice', () => {
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a model server started after the app is found without a reload', async () => {
    const port = await freePort();
    const backend = await startBackend(`http://127.0.0.1:${port}`);
    const model = new ModelServer();
    const page = await browser.newPage({ viewport: { width: 1366, height: 800 } });
    try {
      await page.goto(backend.url);
      await page.getByText('Сервер моделей не отвечает').waitFor();
      await model.start(port);
      // No reload, no click: the page asks again while the server is away.
      await page.getByText('Модель доступна').waitFor({ timeout: 20000 });
      await page.locator('select[aria-label="Модель"] option', { hasText: 'coder:7b' }).first().waitFor({ state: 'attached' });
    } finally {
      await page.close();
      await backend.stop();
      await model.stop();
    }
  });

  test('the picked model is kept, each chat reopens with its own, and a missing one gives way', async () => {
    const model = new ModelServer();
    model.models = ['coder:7b', 'big:32b'];
    await model.start();
    const backend = await startBackend(model.url);
    const page = await browser.newPage({ viewport: { width: 1366, height: 800 } });
    page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
    const picker = page.getByLabel('Модель', { exact: true });
    try {
      await backend.api('POST', '/api/projects/open', { path: backend.workspace });
      await page.goto(backend.url);
      await page.getByText('Модель доступна').waitFor();
      assert.equal(await picker.inputValue(), 'coder:7b', 'the default at first');

      // A chat asked with the default model.
      await sendMessage(page, 'Первый чат');
      await waitUntilIdle(page);
      // The user picks another model: kept across a reload, used by the next chat.
      await picker.selectOption('big:32b');
      await page.getByRole('button', { name: '+ Новый чат' }).click();
      await page.goto(backend.url);
      await page.getByText('Модель доступна').waitFor();
      assert.equal(await picker.inputValue(), 'big:32b', 'kept across a reload');
      await sendMessage(page, 'Второй чат');
      await waitUntilIdle(page);
      assert.equal(model.requests.at(-1).model, 'big:32b');

      // The first chat reopens with the model it was asked with.
      await page.locator('.chat-open', { hasText: 'Первый чат' }).click();
      await page.locator('.chat-head h1', { hasText: 'Первый чат' }).waitFor();
      assert.equal(await picker.inputValue(), 'coder:7b');

      // The chosen model is gone from the server: an installed one is taken, and said so.
      model.models = ['coder:7b'];
      await page.goto(backend.url);
      await page.getByText('Модель доступна').waitFor();
      const notice = page.getByRole('status').filter({ hasText: 'ollama pull big:32b' });
      await notice.waitFor();
      assert.match(await notice.textContent(), /Модели «big:32b» нет на сервере моделей, выбрана «coder:7b»/);
      assert.equal(await picker.inputValue(), 'coder:7b');
    } finally {
      await page.close();
      await backend.stop();
      await model.stop();
    }
  });
});
