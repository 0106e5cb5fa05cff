// The page at the window sizes people use, in Debian's Chromium against the
// real backend: at 800, 1366 and 1920 px nothing scrolls sideways and no
// control of the headers, the composer or a dialog is cut off (the chat with
// a file open in the editor, the settings, the GPU dashboard); the send
// button stays in view; a dialog takes the focus, keeps Tab inside and gives
// the focus back when it closes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ModelServer } from './model_server.mjs';
import { SHOTS_DIR, launchBrowser, sendMessage, startBackend, waitUntilIdle } from './harness.mjs';

let model;
let backend;
let browser;

const SIZES = [{ width: 800, height: 600 }, { width: 1366, height: 768 }, { width: 1920, height: 1080 }];

// The controls a user must be able to reach without scrolling the page.
const CONTROLS = ['.chat-head', '.composer', '.panel-tabs', '.file-head', '.dialog-head', '.dialog .row-actions',
  '.key-form', '.dash-head'].map((s) => `${s} button, ${s} a`).join(', ');

// Nothing scrolls sideways and every shown control lies inside the window.
async function assertFits(page, where) {
  const { scroll, width, outside } = await page.evaluate((selector) => {
    const out = [];
    for (const el of document.querySelectorAll(selector)) {
      const r = el.getBoundingClientRect();
      if (!el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
      if (r.left < -0.5 || r.right > innerWidth + 0.5 || r.top < -0.5 || r.bottom > innerHeight + 0.5) {
        out.push(`${el.getAttribute('aria-label') || el.textContent.trim()} [${Math.round(r.left)}..${Math.round(r.right)}]`);
      }
    }
    return { scroll: document.documentElement.scrollWidth, width: innerWidth, outside: out };
  }, CONTROLS);
  assert.ok(scroll <= width, `${where}: the page is ${scroll} px wide in a ${width} px window`);
  assert.deepEqual(outside, [], `${where}: controls outside the window`);
}

// The element lies wholly inside the window and nothing covers its middle.
async function assertInView(page, locator, where) {
  const box = await locator.boundingBox();
  const size = page.viewportSize();
  assert.ok(box, `${where}: not shown`);
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height,
    `${where}: ${JSON.stringify(box)} outside ${size.width}×${size.height}`);
  const onTop = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  });
  assert.ok(onTop, `${where}: covered`);
}

async function shot(page, name) {
  mkdirSync(SHOTS_DIR, { recursive: true });
  await page.screenshot({ path: join(SHOTS_DIR, `${name}.png`) });
}

const narrow = ({ width }) => width < 1100;

describe('layout', () => {
  before(async () => {
    model = new ModelServer();
    await model.start();
    model.running = [{ name: 'coder:7b', model: 'coder:7b', size: 6000000000, size_vram: 5800000000,
                       details: { parameter_size: '7.6B' } }];
    backend = await startBackend(model.url, { MORVA_LITE_SSH_HOST: 'gpu-box' });
    // The GPU host: a stand-in ssh that prints one snapshot of figures.
    writeFileSync(join(backend.tools, 'metrics.txt'), ['__GPU__',
      '0, NVIDIA RTX A6000, 35, 31, 30720, 49140, 67, 212.40, [N/A], 210.00, 300.00, 1740, 2100, P2',
      '__POWER__', '__LOAD__', '6.50 5.25 4.00 3/900 12345', '__CORES__', '32', '__MEM__',
      '134217728000,67108864000,67108864000', '__DISK__',
      '/dev/nvme0n1p2 1000000000000 850000000000 150000000000 85% /srv/models/with/a/rather/long/mount/point', '__TEMP__', ''].join('\n'));
    writeFileSync(join(backend.tools, 'ssh'), `#!/bin/sh\n/bin/cat "${join(backend.tools, 'metrics.txt')}"\n`);
    chmodSync(join(backend.tools, 'ssh'), 0o755);
    mkdirSync(join(backend.workspace, 'src', 'a-folder-with-a-long-name'), { recursive: true });
    writeFileSync(join(backend.workspace, 'src', 'a-folder-with-a-long-name', 'wide.cc'),
      `// ${'a line far wider than any window '.repeat(12)}\nint main() { return 0; }\n`);
    await backend.api('POST', '/api/projects/open', { path: backend.workspace });
    browser = await launchBrowser();
    // A chat with an answer, so that the messages take room.
    const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
    await page.goto(backend.url);
    model.push({ pieces: ['Ответ с длинной строкой кода:\n\n```\n', 'x'.repeat(400), '\n```\n'] });
    await sendMessage(page, 'Покажи длинную строку');
    await waitUntilIdle(page);
    await page.close();
  });
  after(async () => {
    await browser?.close();
    await backend?.stop();
    await model?.stop();
  });

  for (const size of SIZES) {
    test(`chat, editor and settings fit ${size.width}×${size.height}`, async () => {
      const page = await browser.newPage({ viewport: size });
      page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
      await page.goto(backend.url);
      // A narrow window shows the chats in a drawer.
      if (narrow(size)) await page.getByRole('button', { name: 'Чаты и проекты' }).click();
      await page.getByRole('button', { name: 'Покажи длинную строку', exact: true }).click();
      await page.locator('.message.assistant pre').waitFor();
      const send = page.getByRole('button', { name: 'Отправить' });
      await assertFits(page, `${size.width}: chat`);
      await assertInView(page, send, `${size.width}: send button`);
      await shot(page, `layout-chat-${size.width}`);

      // The project panel with a file in the editor.
      const files = page.getByRole('button', { name: 'Файлы проекта' });
      if (await files.isVisible()) await files.click();
      const tree = page.getByRole('navigation', { name: 'Файлы проекта' });
      await tree.getByRole('button', { name: 'src', exact: true }).click();
      await tree.getByRole('button', { name: 'a-folder-with-a-long-name', exact: true }).click();
      await tree.getByRole('button', { name: 'wide.cc', exact: true }).click();
      await page.locator('.cm-content .cm-line', { hasText: 'int main' }).waitFor();
      await assertFits(page, `${size.width}: editor`);
      const hide = page.getByRole('button', { name: 'Скрыть панель проекта' });
      await assertInView(page, hide, `${size.width}: the panel's hide button`);
      if (!narrow(size)) await assertInView(page, send, `${size.width}: send button beside the editor`);
      await shot(page, `layout-editor-${size.width}`);
      await hide.click();
      await assertInView(page, send, `${size.width}: send button after hiding the panel`);

      // The settings, reached through the drawer in a narrow window.
      if (narrow(size)) await page.getByRole('button', { name: 'Чаты и проекты' }).click();
      await page.getByRole('button', { name: 'Настройки' }).click();
      await page.getByRole('dialog', { name: 'Настройки' }).getByText('Версия Halvane').waitFor();
      await assertFits(page, `${size.width}: settings`);
      await shot(page, `layout-settings-${size.width}`);
      await page.close();
    });
  }

  test('the GPU dashboard fits every width', async () => {
    const page = await browser.newPage();
    page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
    await page.goto(`${backend.url}/dashboard`);
    await page.getByRole('article', { name: 'GPU 0: NVIDIA RTX A6000' }).waitFor();
    const server = page.getByRole('article', { name: 'Сервер моделей' });
    await server.locator('.models li').waitFor();
    // The model's name and its size are apart.
    assert.match(await server.locator('.models li').textContent(), /^coder:7b 5\.4 ГБ в видеопамяти/);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await assertFits(page, `${size.width}: dashboard`);
      await shot(page, `layout-dashboard-${size.width}`);
    }
    await page.close();
  });

  const DIALOGS = [
    { name: 'Настройки', open: 'Настройки', ready: 'Версия Halvane' },
    { name: 'Открыть папку проекта', open: 'Открыть папку…', ready: 'Открыть эту папку' },
  ];
  for (const d of DIALOGS) {
    test(`the dialog "${d.name}" takes the focus, keeps Tab inside and gives the focus back`, async () => {
      const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
      await page.goto(backend.url);
      const opener = page.getByRole('button', { name: d.open, exact: true });
      await opener.focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: d.name });
      await dialog.getByText(d.ready).first().waitFor();
      const inside = () => dialog.evaluate((el) => el.contains(document.activeElement));
      assert.ok(await inside(), 'the dialog took the focus');
      const count = await dialog.evaluate((el) => el.querySelectorAll('button:not(:disabled), input, select, textarea, [href]').length);
      const seen = new Set();
      for (const keys of [Array(count + 2).fill('Tab'), Array(count + 2).fill('Shift+Tab')]) {
        for (const key of keys) {
          await page.keyboard.press(key);
          assert.ok(await inside(), `focus left the dialog after ${key}`);
          seen.add(await page.evaluate(() => document.activeElement.outerHTML));
        }
      }
      assert.ok(seen.size >= 2, 'Tab moves between the controls');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.ok(await opener.evaluate((el) => el === document.activeElement), 'the focus is back on the button that opened it');
      await page.close();
    });
  }
});
