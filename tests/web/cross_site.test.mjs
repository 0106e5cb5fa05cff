// Pages of other sites against the real backend in Debian's Chromium. A page
// from another host name (cross-site) and one from another port of the same
// host (same-site) embed every GET route that reaches another server or
// writes a file, and routes of the API that only read, as an <img>, a
// <script> and a no-cors fetch(). Each is answered 403 before any route
// runs: the model server, the update server and the GPU host (a stand-in
// ssh) see none of them, nothing is downloaded, and the chat list writes no
// index into the project. The interface's own files still load. The same
// calls from the app's own page still reach them all.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { ModelServer } from './model_server.mjs';
import { launchBrowser, startBackend } from './harness.mjs';

const ROUTES = ['/api/health', '/api/models', '/api/dashboard', '/api/update', '/api/update/download'];
// Routes that only read, but may leave a file behind (the chat list writes
// its index), and one no route takes.
const READS = ['/api/chats', '/api/config', '/api/projects', '/api/access', '/api/settings', '/api/nothing'];
// The interface's own files.
const FILES = ['/', '/app.js'];
const CHAT_ID = '0123456789abcdef0123456789abcdef';

let model;
let updates;
let foreign;
let backend;
let browser;
const updateRequests = [];

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

function sshCalls() {
  const log = join(backend.tools, 'ssh-calls');
  return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).length : 0;
}

// Waits until the backend has logged every one of `lines` (false after 10 s).
async function logged(lines) {
  for (let i = 0; i < 100; i++) {
    if (lines.every((line) => backend.log().includes(line))) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

function chatFolder() {
  return join(backend.workspace, '.morva-lite', 'users', 'local', 'chats');
}

function downloads() {
  const folder = join(backend.root, 'data', 'updates');
  return existsSync(folder) ? readdirSync(folder) : [];
}

// The other site's page: every route three ways; its title says when all
// of them have settled.
function foreignPage(target) {
  return `<!doctype html><meta charset="utf-8"><title>elsewhere</title><body><script>
const target = ${JSON.stringify(target)};
const settled = [];
for (const route of ${JSON.stringify([...ROUTES, ...READS, ...FILES])}) {
  for (const tag of ['img', 'script']) {
    settled.push(new Promise((done) => {
      const element = document.createElement(tag);
      element.onload = element.onerror = done;
      element.src = target + route + '?as=' + tag + '&from=' + location.host;
      document.body.append(element);
    }));
  }
  settled.push(fetch(target + route + '?as=fetch&from=' + location.host, { mode: 'no-cors', credentials: 'include' })
    .catch(() => {}));
}
Promise.all(settled).then(() => { document.title = 'settled'; });
</script>`;
}

describe('pages of other sites', () => {
  before(async () => {
    model = new ModelServer();
    await model.start();
    updates = http.createServer((req, res) => {
      updateRequests.push(req.url);
      res.writeHead(404);
      res.end('no update here');
    });
    await listen(updates);
    backend = await startBackend(model.url, {
      MORVA_LITE_SSH_HOST: 'gpu-box',
      MORVA_LITE_UPDATE_MANIFEST_URL: `http://127.0.0.1:${updates.address().port}/manifest.json`,
    });
    // The GPU host: each call is written down, and the host is unreachable.
    writeFileSync(join(backend.tools, 'ssh'), `#!/bin/sh
echo call >> "${join(backend.tools, 'ssh-calls')}"
echo "ssh: connect to host gpu-box port 22: Connection refused" >&2
exit 255
`);
    chmodSync(join(backend.tools, 'ssh'), 0o755);
    // A chat of the project, not listed yet: no index beside it.
    mkdirSync(chatFolder(), { recursive: true });
    writeFileSync(join(chatFolder(), `${CHAT_ID}.json`),
      JSON.stringify({ id: CHAT_ID, title: 'Чат проекта', messages: [] }));
    foreign = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(foreignPage(backend.url));
    });
    await listen(foreign);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await backend?.stop();
    await model?.stop();
    for (const server of [updates, foreign]) {
      server?.closeAllConnections?.();
      await new Promise((r) => (server ? server.close(r) : r()));
    }
  });

  test('cannot make the backend reach a server, download or write anything; the app itself still can', async () => {
    const port = foreign.address().port;
    const untouched = { model: [...model.paths], updates: updateRequests.length, ssh: sshCalls() };
    const chatFiles = readdirSync(chatFolder()).sort();
    for (const host of [`localhost:${port}`, `127.0.0.1:${port}`]) {
      const page = await browser.newPage();
      await page.goto(`http://${host}/`);
      await page.waitForFunction(() => document.title === 'settled');
      await page.close();
      // Every request reached the backend and was refused there (the
      // browser shows the page none of the answers).
      const refusals = [...ROUTES, ...READS].flatMap((route) => ['img', 'script', 'fetch'].map(
        (as) => `"GET ${route}?as=${as}&from=${host} HTTP/1.1" 403 -`));
      assert.ok(await logged(refusals), `${host}:\n${backend.log()}`);
      // The interface's files are no API: they load for any page.
      const served = FILES.flatMap((file) => ['img', 'script', 'fetch'].map(
        (as) => `"GET ${file}?as=${as}&from=${host} HTTP/1.1" 200 -`));
      assert.ok(await logged(served), `${host}:\n${backend.log()}`);
    }
    assert.deepEqual(model.paths, untouched.model);
    assert.equal(updateRequests.length, untouched.updates);
    assert.equal(sshCalls(), untouched.ssh);
    assert.deepEqual(downloads(), []);
    assert.deepEqual(readdirSync(chatFolder()).sort(), chatFiles, 'the chat list wrote nothing');

    const page = await browser.newPage();
    page.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
    await page.goto(backend.url);
    const statuses = await page.evaluate(
      (routes) => Promise.all(routes.map(async (route) => `${route} ${(await fetch(route)).status}`)), ROUTES);
    for (const answer of statuses) assert.doesNotMatch(answer, / 403$/);
    // The app's own list shows the chat and keeps its index beside it.
    const chats = await page.evaluate(async () => (await (await fetch('/api/chats')).json()).chats);
    assert.deepEqual(chats.map((c) => c.title), ['Чат проекта']);
    assert.ok(existsSync(join(chatFolder(), 'chat-index.json')));
    assert.ok(model.paths.includes('/api/tags'), model.paths.join(' '));
    assert.ok(model.paths.includes('/api/version'), model.paths.join(' '));
    assert.ok(updateRequests.length > untouched.updates);
    assert.ok(sshCalls() > untouched.ssh);
    await page.close();
  });
});
