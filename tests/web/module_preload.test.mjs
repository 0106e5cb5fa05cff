// The interface's page names every module app.js loads in <link rel="modulepreload">, so the
// browser asks for them all at once instead of discovering them one level of imports at a time:
// a module added under web/js and not to web/index.html fails here, and so does a listed one that
// app.js no longer loads (or loads only on demand, which preloading would defeat).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, posix } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
const page = readFileSync(join(web, 'index.html'), 'utf8');
const preloaded = [...page.matchAll(/<link\s+rel="modulepreload"\s+href="([^"]+)"\s*>/g)].map((m) => m[1]);

// The modules a module imports statically ("import ... from", "export ... from", "import '...'").
function staticImports(file, source) {
  const found = [];
  for (const m of source.matchAll(/^\s*(?:import|export)\s[^;]*?\sfrom\s+['"]([^'"]+)['"]/gms)) found.push(m[1]);
  for (const m of source.matchAll(/^\s*import\s+['"]([^'"]+)['"]/gm)) found.push(m[1]);
  return found.map((spec) => posix.normalize(posix.join(posix.dirname(file), spec)));
}

// Every module app.js loads before it runs, as paths of the site ("/js/api.js"). The
// browser libraries (/vendor/) are bundled at build time and have no source here.
function loadedByApp() {
  const seen = new Set();
  const queue = ['/app.js'];
  while (queue.length) {
    const file = queue.shift();
    if (file.startsWith('/vendor/')) continue;
    const source = readFileSync(join(web, file), 'utf8');
    for (const dep of staticImports(file, source)) {
      if (!seen.has(dep)) {
        seen.add(dep);
        queue.push(dep);
      }
    }
  }
  return seen;
}

function modulesUnder(dir, prefix) {
  return readdirSync(join(web, dir), { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? modulesUnder(join(dir, entry.name), `${prefix}${entry.name}/`)
      : entry.name.endsWith('.js') ? [`${prefix}${entry.name}`] : []);
}

describe('module preload list of web/index.html', () => {
  test('the page has a list, each module once', () => {
    assert.ok(preloaded.length > 0, 'no <link rel="modulepreload"> in web/index.html');
    assert.equal(new Set(preloaded).size, preloaded.length, `listed twice: ${preloaded.filter((p, i) => preloaded.indexOf(p) !== i)}`);
  });

  const loaded = loadedByApp();
  const cases = [
    ['every module under web/js', modulesUnder('js', '/js/')],
    ['every module app.js loads', [...loaded]],
  ];
  for (const [name, modules] of cases) {
    test(`${name} is listed`, () => {
      const missing = modules.filter((m) => !preloaded.includes(m));
      assert.deepEqual(missing, [], `add to web/index.html: ${missing.map((m) => `<link rel="modulepreload" href="${m}">`).join(' ')}`);
    });
  }

  test('every listed module exists and is one app.js loads', () => {
    for (const href of preloaded) {
      assert.ok(loaded.has(href), `${href} is listed but app.js does not load it before it runs`);
      if (!href.startsWith('/vendor/')) assert.ok(existsSync(join(web, href)), `${href} is listed but missing`);
    }
  });
});
