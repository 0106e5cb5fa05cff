// The GPU dashboard page in Debian's Chromium against the real backend, whose
// GPU host is a stand-in ssh that prints the sectioned metrics text (with
// figures the test changes between polls), or fails like an unreachable host.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ModelServer } from './model_server.mjs';
import { SHOTS_DIR, launchBrowser, startBackend } from './harness.mjs';

let model;
let backend;
let browser;
let page;

function metricsText(load) {
  return [
    '__GPU__',
    `0, NVIDIA RTX A6000, ${load}, 31, 30720, 49140, 67, 212.40, [N/A], 210.00, 300.00, 1740, 2100, P2`,
    `1, NVIDIA RTX A6000, 3, 0, 512, 49140, 41, [N/A], [N/A], [N/A], 300.00, 210, 2100, P8`,
    '__POWER__',
    '__LOAD__',
    '6.50 5.25 4.00 3/900 12345',
    '__CORES__',
    '32',
    '__MEM__',
    '134217728000,67108864000,67108864000',
    '__DISK__',
    '/dev/nvme0n1p2 1000000000000 850000000000 150000000000 85% /srv/models',
    '/dev/sda1 500000000000 100000000000 400000000000 20% /',
    '__TEMP__',
    'nvme-pci-0100',
    'Composite:    +44.9°C',
    '',
  ].join('\n');
}

const failFlag = () => join(backend.tools, 'ssh-fails');
const setMetrics = (load) => writeFileSync(join(backend.tools, 'metrics.txt'), metricsText(load));

describe('GPU dashboard', () => {
  before(async () => {
    model = new ModelServer();
    await model.start();
    model.running = [{ name: 'coder:7b', model: 'coder:7b', size: 6000000000, size_vram: 5800000000,
                       details: { parameter_size: '7.6B', quantization_level: 'Q4_K_M' }, expires_at: '2026-12-16T12:00:00Z' }];
    backend = await startBackend(model.url, { MORVA_LITE_SSH_HOST: 'gpu-box' });
    // The stand-in GPU host: ssh prints the metrics file, or fails while the
    // flag file exists.
    writeFileSync(join(backend.tools, 'ssh'), `#!/bin/sh
if [ -e "${join(backend.tools, 'ssh-fails')}" ]; then
  echo "ssh: connect to host gpu-box port 22: Connection refused" >&2
  exit 255
fi
/bin/cat "${join(backend.tools, 'metrics.txt')}"
`);
    chmodSync(join(backend.tools, 'ssh'), 0o755);
    setMetrics(35);
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1360, height: 980 } });
    page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
  });
  after(async () => {
    await browser?.close();
    await backend?.stop();
    await model?.stop();
  });

  test('is linked from the side panel and shows the figures of every GPU, the host and the model server', async () => {
    await page.goto(backend.url);
    await page.getByRole('link', { name: 'Панель GPU' }).click();
    await page.waitForURL(/\/dashboard$/);
    const gpu0 = page.getByRole('article', { name: 'GPU 0: NVIDIA RTX A6000' });
    await gpu0.waitFor();
    await page.getByRole('article', { name: 'GPU 1: NVIDIA RTX A6000' }).waitFor();
    await gpu0.locator('.meter', { hasText: 'Загрузка' }).getByText('35 %').waitFor();
    assert.match(await gpu0.textContent(), /Видеопамять62\.5 %/);
    assert.match(await gpu0.textContent(), /30 ГБ из 48 ГБ/);
    assert.match(await gpu0.textContent(), /67 °C/);
    assert.match(await gpu0.textContent(), /212 \/ 300 Вт/);
    assert.match(await gpu0.textContent(), /мгновенное значение/);
    assert.match(await gpu0.textContent(), /1740 МГц из 2100 МГц/);
    assert.match(await gpu0.locator('.pill').textContent(), /P2/);
    const host = page.getByRole('article', { name: 'Процессор и память' });
    assert.match(await host.textContent(), /Ядер32/);
    assert.match(await host.textContent(), /62\.5 ГБ из 125 ГБ/);
    assert.match(await host.textContent(), /6\.50 · 5\.25 · 4\.00/);
    assert.match(await host.textContent(), /50\.0 %/);
    const disks = page.getByRole('article', { name: 'Диски' });
    assert.match(await disks.textContent(), /\/srv\/models/);
    assert.match(await disks.textContent(), /85 %/);
    const server = page.getByRole('article', { name: 'Сервер моделей' });
    assert.match(await server.textContent(), /отвечает · 0\.13\.0/);
    assert.match(await server.textContent(), /coder:7b/);
    assert.match(await server.textContent(), /Q4_K_M/);
    await page.getByRole('article', { name: 'Датчики' }).getByText('Датчики').click();
    await page.getByText('Composite:    +44.9°C').waitFor();
    // The charts fill as snapshots arrive, and follow new figures.
    setMetrics(88);
    await gpu0.locator('.meter', { hasText: 'Загрузка' }).getByText('88 %').waitFor();
    await gpu0.locator('.chart canvas').first().waitFor();
    assert.equal(await gpu0.locator('.chart').count(), 2);
    await shot('dashboard');
  });

  test('a failing collection is shown with its message and since when, and clears when it recovers', async () => {
    await page.goto(`${backend.url}/dashboard`);
    await page.getByRole('article', { name: 'GPU 0: NVIDIA RTX A6000' }).waitFor();
    writeFileSync(failFlag(), '');
    const alert = page.getByRole('alert').filter({ hasText: 'Сбор метрик с gpu-box не удаётся с' });
    await alert.waitFor();
    assert.match(await alert.textContent(), /с \d\d:\d\d:\d\d: ssh: connect to host gpu-box port 22: Connection refused/);
    // It says where the host is set.
    assert.match(await alert.textContent(), /Адрес GPU-сервера задаёт переменная MORVA_LITE_SSH_HOST/);
    // The model server is still reported while the host fails, and the
    // host's last figures stay, marked as old.
    assert.match(await page.getByRole('article', { name: 'Сервер моделей' }).textContent(), /отвечает/);
    await page.getByText(/последние полученные данные, на \d\d:\d\d:\d\d/).waitFor();
    await page.locator('.grid.stale').getByRole('article', { name: 'GPU 0: NVIDIA RTX A6000' }).waitFor();
    await shot('dashboard-failing');
    rmSync(failFlag());
    await alert.waitFor({ state: 'detached' });
    await page.getByRole('article', { name: 'GPU 0: NVIDIA RTX A6000' }).waitFor();
  });

  test('a backend that stops answering is shown, with the last figures kept', async () => {
    await page.goto(`${backend.url}/dashboard`);
    await page.getByRole('article', { name: 'GPU 0: NVIDIA RTX A6000' }).waitFor();
    await page.route('**/api/dashboard', (route) => route.abort('connectionrefused'));
    const down = page.getByRole('alert').filter({ hasText: 'Halvane не отвечает с' });
    await down.waitFor();
    // The browser's own English reason is not shown; the alert says what to do.
    assert.match(await down.textContent(), /: нет связи с сервером\.\s+Проверьте, что Halvane запущен/);
    await page.getByRole('article', { name: 'GPU 0: NVIDIA RTX A6000' }).waitFor();
    await page.unroute('**/api/dashboard');
    await page.getByRole('alert').filter({ hasText: 'Halvane не отвечает' }).waitFor({ state: 'detached' });
  });
});

async function shot(name) {
  mkdirSync(SHOTS_DIR, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(1200);
    await page.screenshot({ path: join(SHOTS_DIR, `${name}-${scheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}
