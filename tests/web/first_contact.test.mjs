// The first contact with the model server, in Debian's Chromium against the
// real backend: a server that does not answer is told above the chat in
// Russian with what to do next; the address chosen in the settings is
// checked, saved, used at once without a reload and kept across a restart
// of the backend; every kind of failure (no connection, a refused key, no
// answer in time, a model not installed) says its own title and next step,
// above the chat and in the chat, with the backend's text under
// "Подробнее"; and a model server on this computer is offered when the live
// address wants a key that is not set.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ModelServer } from './model_server.mjs';
import { SHOTS_DIR, freePort, launchBrowser, sendMessage, startBackend, waitUntilIdle } from './harness.mjs';

let browser;

const SIZES = [{ width: 800, height: 600 }, { width: 1366, height: 768 }, { width: 1920, height: 1080 }];

// At each window size: nothing scrolls sideways, every button of `scope`
// lies inside the window; then its picture, light and dark.
async function shots(page, name, scope) {
  mkdirSync(SHOTS_DIR, { recursive: true });
  const before = page.viewportSize();
  for (const size of SIZES) {
    await page.setViewportSize(size);
    const { scroll, outside } = await scope.evaluate((el) => {
      const out = [];
      for (const b of el.querySelectorAll('button, summary, input')) {
        const r = b.getBoundingClientRect();
        if (!b.getClientRects().length) continue;
        if (r.left < -0.5 || r.right > innerWidth + 0.5 || r.top < -0.5 || r.bottom > innerHeight + 0.5) {
          out.push(`${b.getAttribute('aria-label') || b.textContent.trim()} [${Math.round(r.left)}..${Math.round(r.right)}]`);
        }
      }
      return { scroll: document.documentElement.scrollWidth > innerWidth, outside: out };
    });
    assert.ok(!scroll, `${name} at ${size.width}: the page scrolls sideways`);
    assert.deepEqual(outside, [], `${name} at ${size.width}: controls outside the window`);
    for (const scheme of size.width === 1366 ? ['light', 'dark'] : ['light']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(SHOTS_DIR, `${name}-${size.width}-${scheme}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize(before);
}

async function openPage(backend) {
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(backend.url);
  // The chat takes the whole width: the project panel is not what these tests are about.
  await page.getByRole('button', { name: 'Скрыть панель проекта' }).click();
  return page;
}

const serverNotice = (page) => page.getByRole('region', { name: 'Сервер моделей' });

// The failure box shows the backend's own text once "Подробнее" is opened.
async function assertDetail(box, detail) {
  await box.getByText('Подробнее').click();
  const text = await box.locator('.failure-detail pre').textContent();
  assert.match(text, detail);
}

describe('first contact with the model server', () => {
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('an unanswered server is told above the chat; the address set in the settings is checked, used at once and kept', async () => {
    const model = new ModelServer();
    model.models = ['coder:7b', 'big:32b'];
    await model.start();
    const closed = `http://127.0.0.1:${await freePort()}`;
    const backend = await startBackend(closed);
    let page;
    try {
      page = await openPage(backend);
      const notice = serverNotice(page);
      await notice.getByText(`Сервер моделей по адресу ${closed} недоступен.`).waitFor();
      await notice.getByText('Запустите его (например, ollama serve) или укажите другой адрес в настройках.').waitFor();
      await notice.getByRole('button', { name: 'Повторить' }).waitFor();
      await assertDetail(notice, new RegExp(`^Ollama endpoint is not reachable at ${closed}: `));
      await shots(page, 'first-contact-notice', notice);

      await notice.getByRole('button', { name: 'Настройки' }).click();
      const dialog = page.getByRole('dialog', { name: 'Настройки' });
      const field = dialog.getByLabel('Адрес сервера моделей');
      await dialog.getByText('из OLLAMA_BASE_URL').waitFor();
      assert.equal(await field.inputValue(), closed);

      // A malformed address is refused in Russian, and the field keeps it.
      await field.fill('ftp://files.example');
      await dialog.getByRole('button', { name: 'Сохранить', exact: true }).click();
      const refusal = dialog.getByRole('alert');
      await refusal.waitFor();
      assert.match(await refusal.textContent(), /[а-яё]/i);
      assert.equal(await field.inputValue(), 'ftp://files.example');
      assert.equal((await backend.api('GET', '/api/settings')).endpoint, closed);

      // "Проверить" tries the typed address and changes nothing.
      await field.fill(model.url);
      await dialog.getByRole('button', { name: 'Проверить' }).click();
      const result = dialog.getByRole('status').filter({ hasText: 'Сервер отвечает' });
      await result.waitFor();
      assert.match(await result.locator('.check-line').textContent(), /^Сервер отвечает · Ollama 0\.13\.0 · 2\sмодели$/);
      assert.deepEqual(await result.getByRole('listitem').allTextContents(), ['coder:7b', 'big:32b']);
      assert.equal((await backend.api('GET', '/api/settings')).endpoint, closed, 'a check changed the address');
      await shots(page, 'first-contact-settings-check', dialog);

      // Saved: used at once, without a reload.
      await page.evaluate(() => { window.sameDocument = true; });
      await dialog.getByRole('button', { name: 'Сохранить', exact: true }).click();
      await dialog.getByText(`Адрес сохранён: ${model.url}`).waitFor();
      await dialog.getByText('задан в Halvane').waitFor();
      await page.keyboard.press('Escape');
      await notice.waitFor({ state: 'detached' });
      await page.getByText('Модель доступна').waitFor();
      await page.locator('select[aria-label="Модель"] option', { hasText: 'big:32b' }).waitFor({ state: 'attached' });
      assert.equal(await page.evaluate(() => window.sameDocument), true, 'the page was loaded again');

      // Kept across a restart of the backend.
      await backend.restart();
      await page.reload();
      await page.getByText('Модель доступна').waitFor();
      await page.getByRole('button', { name: 'Настройки' }).click();
      await dialog.getByText('задан в Halvane').waitFor();
      assert.equal(await field.inputValue(), model.url);

      // "Вернуть исходный": the address of the start again, and the notice with it.
      await dialog.getByRole('button', { name: 'Вернуть исходный' }).click();
      await dialog.getByText(`Возвращён исходный адрес: ${closed}`).waitFor();
      await dialog.getByText('из OLLAMA_BASE_URL').waitFor();
      assert.equal(await field.inputValue(), closed);
      assert.equal(await dialog.getByRole('button', { name: 'Вернуть исходный' }).count(), 0);
      await page.keyboard.press('Escape');
      await notice.getByText(`Сервер моделей по адресу ${closed} недоступен.`).waitFor();
    } finally {
      await page?.close();
      await backend.stop();
      await model.stop();
    }
  });

  // Each kind: how the scripted server fails (`setup`), whether a key is set,
  // and what the notice above the chat and the chat's own error must say.
  const KINDS = [
    {
      kind: 'no connection', closed: true, where: ['notice', 'chat'],
      title: (url) => `Сервер моделей по адресу ${url} недоступен.`,
      next: 'Запустите его (например, ollama serve) или укажите другой адрес в настройках.',
      detail: /^Ollama endpoint is not reachable at /,
    },
    {
      kind: 'a refused key', setup: (m) => { m.refuseKey = true; }, key: 'sk-expired', where: ['notice', 'chat'],
      title: () => 'Сервер моделей отклонил API-ключ.',
      next: 'Введите действующий ключ в настройках.',
      detail: /^Невалидный API-ключ/,
    },
    {
      kind: 'no answer in time', setup: (m) => { m.silent = true; }, where: ['notice'],
      title: () => 'Сервер моделей слишком долго не отвечает.',
      next: 'Модель может ещё загружаться в память. Подождите немного и повторите.',
      detail: /timed out|Timeout/i,
    },
    {
      kind: 'a model not installed', setup: (m) => { m.chatError = { status: 404, body: { error: "model 'coder:7b' not found" } }; },
      where: ['chat'],
      title: () => 'Модель «coder:7b» не установлена на сервере моделей.',
      next: /^Установите её командой ниже или выберите .*другую модель/,
      command: 'ollama pull coder:7b',
      detail: /^Ollama HTTP 404: .*model 'coder:7b' not found/,
    },
  ];
  for (const k of KINDS) {
    const places = k.where.map((w) => (w === 'notice' ? 'above the chat' : 'in the chat')).join(' and ');
    test(`${k.kind} is told in Russian with its next step ${places}`, async () => {
      const model = new ModelServer();
      await model.start();
      const url = k.closed ? `http://127.0.0.1:${await freePort()}` : model.url;
      k.setup?.(model);
      const backend = await startBackend(url);
      let page;
      try {
        if (k.key) await backend.api('POST', '/api/settings', { model_api_key: k.key });
        await backend.api('POST', '/api/projects/open', { path: backend.workspace });
        page = await openPage(backend);
        const notice = serverNotice(page);
        if (k.where.includes('notice')) {
          await notice.getByText(k.title(url), { exact: true }).waitFor();
          await notice.getByText(k.next, { exact: true }).waitFor();
          await notice.getByRole('button', { name: 'Повторить' }).waitFor();
          await assertDetail(notice, k.detail);
        } else {
          await page.getByText('Модель доступна').waitFor();
          assert.equal(await notice.count(), 0, 'a server that answers has no notice');
        }
        if (!k.where.includes('chat')) return;

        model.push({ pieces: ['Ответ после повтора.'] });
        await sendMessage(page, 'Вопрос при сбое');
        await waitUntilIdle(page);
        const failure = page.locator('.message.assistant.live [role=alert]');
        await failure.getByText(k.title(url), { exact: true }).waitFor();
        const next = await failure.locator('.failure-next').textContent();
        if (k.next instanceof RegExp) assert.match(next, k.next); else assert.equal(next, k.next);
        if (k.command) assert.equal(await failure.locator('.failure-command code').textContent(), k.command);
        await assertDetail(failure, k.detail);
        if (k.command) await shots(page, 'first-contact-chat-error', failure);

        // The server put right, "Повторить" asks the same question again in its place.
        if (k.closed) await model.stop().then(() => model.start(Number(new URL(url).port)));
        model.refuseKey = false;
        model.chatError = null;
        await failure.getByRole('button', { name: 'Повторить' }).click();
        await page.locator('.message.assistant .markdown', { hasText: 'Ответ после повтора.' }).waitFor();
        await waitUntilIdle(page);
        assert.equal(await page.locator('.message.user', { hasText: 'Вопрос при сбое' }).count(), 1, 'the question is asked once');
        assert.equal(await page.locator('.message.assistant [role=alert]').count(), 0);
      } finally {
        await page?.close();
        await backend.stop();
        await model.stop();
      }
    });
  }

  test('a model server on this computer is offered when the live one wants a key that is not set', async () => {
    const model = new ModelServer();
    model.models = ['coder:7b', 'big:32b'];
    await model.start();
    const backend = await startBackend('http://relay.invalid', { MORVA_LITE_LOCAL_OLLAMA_URL: model.url });
    let page;
    try {
      page = await openPage(backend);
      const notice = serverNotice(page);
      await notice.getByText('Серверу моделей relay.invalid нужен API-ключ.', { exact: true }).waitFor();
      const offer = notice.locator('.server-offer');
      await offer.getByText(`На этом компьютере работает сервер моделей (${model.url}, 2 модели). Использовать его?`).waitFor();
      await shots(page, 'first-contact-offer', notice);

      // "Не сейчас" is remembered on this computer.
      await offer.getByRole('button', { name: 'Не сейчас' }).click();
      await offer.waitFor({ state: 'detached' });
      await page.reload();
      await notice.getByText('Серверу моделей relay.invalid нужен API-ключ.', { exact: true }).waitFor();
      // "Повторить" is done once the offer has been weighed again.
      await notice.getByRole('button', { name: 'Повторить' }).click();
      await notice.getByRole('button', { name: 'Повторить' }).waitFor();
      assert.equal(await offer.count(), 0, 'a declined offer came back');

      // Offered again (the choice forgotten): "Использовать" switches to it at once.
      await page.evaluate(() => localStorage.clear());
      await page.reload();
      await offer.getByRole('button', { name: 'Использовать' }).click();
      await notice.waitFor({ state: 'detached' });
      await page.getByText('Модель доступна').waitFor();
      await page.locator('select[aria-label="Модель"] option', { hasText: 'big:32b' }).waitFor({ state: 'attached' });
      const settings = await backend.api('GET', '/api/settings');
      assert.equal(settings.endpoint, model.url);
      assert.equal(settings.endpoint_source, 'app');
    } finally {
      await page?.close();
      await backend.stop();
      await model.stop();
    }
  });
});
