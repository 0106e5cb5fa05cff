// Bundles the browser libraries of the web interface into <out>/vendor:
// libs.js (ES module) and hljs.css (code colours for light and dark).
// Usage: node scripts/build-web-vendor.mjs <web folder of the app>
import { build } from 'esbuild';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(process.argv[2], 'vendor');
mkdirSync(out, { recursive: true });
await build({
  entryPoints: [join(root, 'scripts', 'web-vendor.js')],
  bundle: true,
  format: 'esm',
  minify: true,
  target: 'es2020',
  legalComments: 'eof',
  outfile: join(out, 'libs.js'),
  logLevel: 'warning',
});
const styles = join(root, 'node_modules', 'highlight.js', 'styles');
const light = readFileSync(join(styles, 'github.css'), 'utf8');
const dark = readFileSync(join(styles, 'github-dark.css'), 'utf8');
writeFileSync(join(out, 'hljs.css'),
  `@media (prefers-color-scheme: light) {\n${light}\n}\n@media (prefers-color-scheme: dark) {\n${dark}\n}\n`);
