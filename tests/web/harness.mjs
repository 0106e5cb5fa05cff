// Starts the real backend of the build on a free port with its own data
// folder, project and HOME, and Debian's Chromium through playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { ModelServer } from './model_server.mjs';

export const APP_DIR = process.env.HALVANE_APP_DIR || join(import.meta.dirname, '..', '..', 'build', 'app');
export const SHOTS_DIR = process.env.HALVANE_SCREENSHOTS || join(APP_DIR, '..', 'web-screenshots');

// The session token every backend of the harness gets (HALVANE_API_TOKEN),
// as the desktop window hands its backend one.
export const TOKEN = '7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e';
// Where the page keeps it (web/js/session_token.js).
export const TOKEN_KEY = 'halvane.session-token';

export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// extraEnv adds to the backend's environment; program replaces the backend
// of the build (an installed copy, for instance). restart() kills the
// backend and starts it again on the same port with the same data folder,
// project and HOME (what it kept on disk survives, nothing else).
export async function startBackend(modelUrl, extraEnv = {}, program = join(APP_DIR, 'backend', 'halvane-backend')) {
  const root = mkdtempSync(join(tmpdir(), 'halvane-web-'));
  const home = join(root, 'home');
  const workspace = join(root, 'home', 'demo');
  const tools = join(root, 'tools');
  mkdirSync(join(workspace, 'src'), { recursive: true });
  mkdirSync(tools, { recursive: true });
  writeFileSync(join(workspace, 'src', 'main.cc'), 'int main() { return 0; }\n');
  writeFileSync(join(workspace, 'README.md'), '# Demo\n');
  // The system's file dialog, answered by the test: it prints the path in
  // <tools>/picked.txt.
  writeFileSync(join(tools, 'zenity'), `#!/bin/sh\n/bin/cat "${join(tools, 'picked.txt')}"\n`);
  chmodSync(join(tools, 'zenity'), 0o755);
  const port = await freePort();
  const env = {
    PATH: `${tools}:/usr/bin:/bin`,
    HOME: home,
    MORVA_LITE_USER_DATA_DIR: join(root, 'data'),
    MORVA_LITE_WORKSPACE: workspace,
    MORVA_LITE_HOST: '127.0.0.1',
    MORVA_LITE_PORT: String(port),
    OLLAMA_BASE_URL: modelUrl,
    MORVA_LITE_MODEL: 'coder:7b',
    HALVANE_API_TOKEN: TOKEN,
    ...extraEnv,
  };
  const url = `http://127.0.0.1:${port}`;
  // The backend's log: one line per answer, '"GET /path HTTP/1.1" 200 -'.
  let log = '';
  let child;
  const launch = async () => {
    child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => { log += text; });
    for (let i = 0; i < 200; i++) {
      try {
        const r = await fetch(`${url}/api/access`);
        if (r.ok) break;
      } catch (e) { /* not yet */ }
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const kill = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
    }
    child.stdout.destroy();  // a program it started may hold the pipe still
  };
  await launch();
  return {
    url, root, home, workspace, tools,
    pick(path) { writeFileSync(join(tools, 'picked.txt'), `${path}\n`); },
    log() { return log; },
    async api(method, path, body) {
      const headers = { 'Content-Type': 'application/json', 'X-Halvane-Token': env.HALVANE_API_TOKEN };
      const r = await fetch(url + path, { method, headers, body: body && JSON.stringify(body) });
      return r.json();
    },
    async restart() {
      await kill();
      await launch();
    },
    async stop() {
      await kill();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Every page of the browser starts with the harness's token kept for its
// origin, as if the window had opened it once with "#token=…";
// launchBrowser({ token: false }) leaves pages without one.
export async function launchBrowser({ token = true } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.HALVANE_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  if (token) {
    const newPage = browser.newPage.bind(browser);
    browser.newPage = async (options) => {
      const page = await newPage(options);
      await page.addInitScript(([key, value]) => {
        try {
          if (!localStorage.getItem(key)) localStorage.setItem(key, value);
        } catch (e) { /* a page without storage (about:blank) */ }
      }, [TOKEN_KEY, TOKEN]);
      return page;
    };
  }
  return browser;
}

// The usual stack of a suite: a scripted model server, the backend on it
// (`extraEnv` added to its environment) and the browser. What started is
// stopped again when a later part fails.
export async function startStack(extraEnv = {}) {
  const stack = { model: new ModelServer() };
  try {
    await stack.model.start();
    stack.backend = await startBackend(stack.model.url, extraEnv);
    stack.browser = await launchBrowser();
    return stack;
  } catch (e) {
    await stopStack(stack);
    throw e;
  }
}

export async function stopStack(stack) {
  await stack?.browser?.close();
  await stack?.backend?.stop();
  await stack?.model?.stop();
}

// Types a message into the chat's message box and sends it with Enter.
export async function sendMessage(page, text) {
  await page.getByLabel('Сообщение', { exact: true }).fill(text);
  await page.keyboard.press('Enter');
}

// Waits until no answer runs (the send button is back).
export async function waitUntilIdle(page) {
  await page.getByRole('button', { name: 'Отправить' }).waitFor();
}
