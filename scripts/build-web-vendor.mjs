// Bundles the browser libraries of the web interface into <out>/vendor:
// libs.js (ES module: Preact, markdown, highlighting), hljs.css (code colours
// for light and dark), editor.js (the code editor, loaded on first use),
// charts.js and uplot.css (the dashboard's history charts).
// Usage: node scripts/build-web-vendor.mjs <web folder of the app>
import { build } from 'esbuild';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(process.argv[2], 'vendor');
mkdirSync(out, { recursive: true });
const bundles = { 'libs.js': 'web-vendor.js', 'editor.js': 'web-editor.js', 'charts.js': 'web-charts.js' };
await Promise.all(Object.entries(bundles).map(([file, entry]) => build({
  entryPoints: [join(root, 'scripts', entry)],
  bundle: true,
  format: 'esm',
  minify: true,
  target: 'es2020',
  legalComments: 'eof',
  outfile: join(out, file),
  logLevel: 'warning',
})));
writeFileSync(join(out, 'uplot.css'), readFileSync(join(root, 'node_modules', 'uplot', 'dist', 'uPlot.min.css'), 'utf8'));
const styles = join(root, 'node_modules', 'highlight.js', 'styles');
const light = readFileSync(join(styles, 'github.css'), 'utf8');
const dark = readFileSync(join(styles, 'github-dark.css'), 'utf8');
writeFileSync(join(out, 'hljs.css'),
  `@media (prefers-color-scheme: light) {\n${light}\n}\n@media (prefers-color-scheme: dark) {\n${dark}\n}\n`);
