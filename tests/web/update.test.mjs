// The update banner in Debian's Chromium against a packed, installed copy of
// the program: a local update server offers a newer version with a manifest
// signed by scripts/sign-manifest. A download that does not match its
// signed hash shows the backend's message; the real archive installs, the
// program restarts on the same port, and the page comes back on the new
// version. (The packed copy runs from a temporary folder; every process
// started from it is ended when the test ends.)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { ModelServer } from './model_server.mjs';
import { APP_DIR, SHOTS_DIR, launchBrowser, startBackend } from './harness.mjs';

const SOURCE = join(import.meta.dirname, '..', '..');
const BUILD = dirname(APP_DIR);
const script = (name) => join(SOURCE, 'scripts', name);
const run = (file, args) => execFileSync(file, args, { env: { ...process.env, HALVANE_BUILD_DIR: BUILD }, encoding: 'utf8' });

let tmp;
let model;
let backend;
let browser;
let page;
let server;
let offered = { manifest: '', file: '', bytes: Buffer.alloc(0) };

// Processes whose program or command line lies in the test's folder.
function ourProcesses() {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const exe = readlinkSync(`/proc/${name}/exe`);
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8');
      if (exe.startsWith(tmp) || cmd.includes(tmp)) out.push(Number(name));
    } catch (e) { /* gone */ }
  }
  return out;
}

async function sweep() {
  for (let round = 0; round < 40; round++) {
    const pids = ourProcesses();
    if (!pids.length) return;
    for (const pid of pids) try { process.kill(pid, round < 15 ? 'SIGTERM' : 'SIGKILL'); } catch (e) { /* gone */ }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Signs a manifest for version 2.0.0 whose archive has `signedBytes`, while
// the server hands out `servedBytes`.
function offer(archiveName, signedBytes, servedBytes = signedBytes) {
  const file = join(tmp, 'offered', archiveName);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, signedBytes);
  run(script('sign-manifest'), ['--key', join(tmp, 'release.pem'), '--key-id', 'release-1', '--version', '2.0.0',
    '--base-url', `${server.url}/files`, '--out', join(tmp, 'manifest.json'), file]);
  offered = { manifest: readFileSync(join(tmp, 'manifest.json'), 'utf8'), file: archiveName, bytes: servedBytes };
}

describe('update banner', () => {
  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), 'halvane-web-update-'));
    run(script('sign-manifest'), ['keygen', '--private', join(tmp, 'release.pem'), '--public',
      join(tmp, 'update_public_key.json'), '--key-id', 'release-1']);
    for (const version of ['1.0.0', '2.0.0']) {
      run(script('pack'), ['--app', APP_DIR, '--out', join(tmp, 'dist'), '--version', version,
        '--public-key', join(tmp, 'update_public_key.json')]);
    }
    mkdirSync(join(tmp, 'opt'));
    const archives = readdirSync(join(tmp, 'dist'));
    const archiveA = archives.find((n) => n.endsWith('_1.0.0.tar.gz'));
    execFileSync('tar', ['-xzf', join(tmp, 'dist', archiveA), '-C', join(tmp, 'opt')]);
    server = http.createServer((req, res) => {
      if (req.url === '/manifest.json') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(offered.manifest);
      }
      if (req.url === `/files/${offered.file}`) {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        return res.end(offered.bytes);
      }
      res.writeHead(404);
      res.end('missing');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    server.url = `http://127.0.0.1:${server.address().port}`;
    model = new ModelServer();
    await model.start();
    backend = await startBackend(model.url, { MORVA_LITE_UPDATE_MANIFEST_URL: `${server.url}/manifest.json` },
      join(tmp, 'opt', 'Halvane', 'backend', 'halvane-backend'));
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
    page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
  });
  after(async () => {
    await browser?.close();
    await sweep();
    await backend?.stop();
    await model?.stop();
    server?.closeAllConnections?.();
    await new Promise((r) => (server ? server.close(r) : r()));
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  });

  test('offers the signed version, refuses a download that does not match it, and installs the real one', async () => {
    const archiveB = readdirSync(join(tmp, 'dist')).find((n) => n.endsWith('_2.0.0.tar.gz'));
    const realB = readFileSync(join(tmp, 'dist', archiveB));
    // The server hands out other bytes than the manifest signed.
    const tampered = Buffer.from(realB);
    tampered[tampered.length - 1] ^= 0xff;
    offer(archiveB, realB, tampered);
    await page.goto(backend.url);
    const banner = page.getByRole('region', { name: 'Обновление' });
    await banner.getByText('Доступна версия 2.0.0').waitFor();
    assert.match(await banner.textContent(), /у вас 1\.0\.0/);
    await page.locator('.side-foot', { hasText: 'v1.0.0' }).waitFor();
    await banner.getByRole('button', { name: 'Установить и перезапустить' }).click();
    await banner.getByRole('alert').filter({ hasText: 'Update installer hash does not match the signed manifest' }).waitFor();
    assert.deepEqual(readdirSync(join(backend.root, 'data', 'updates')).filter((n) => n.endsWith('.download')), []);

    // The real archive: the program restarts as 2.0.0 and the page says so.
    offer(archiveB, realB);
    await banner.getByRole('button', { name: 'Установить и перезапустить' }).click();
    await banner.getByRole('status').filter({ hasText: 'Обновление скачано и устанавливается' }).waitFor();
    await page.getByRole('status').filter({ hasText: 'Halvane обновлён до версии 2.0.0' }).waitFor({ timeout: 120000 });
    await page.locator('.side-foot', { hasText: 'v2.0.0' }).waitFor();
    assert.equal(await page.getByText('Доступна версия').count(), 0);
    mkdirSync(SHOTS_DIR, { recursive: true });
    await page.screenshot({ path: join(SHOTS_DIR, 'updated-light.png') });
    assert.ok(existsSync(join(tmp, 'opt', 'Halvane', 'halvane.sh')));
  });
});
