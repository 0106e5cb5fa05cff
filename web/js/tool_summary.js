// The Russian line of a tool step. The backend gives each step that ran its
// facts ({ kind, ... }: what was listed, read, searched, written or run, and
// the counts), and the page words them in Russian with the plural forms. A
// step without facts (a chat stored before they were kept, a tool not known
// here) or with facts of a kind not known here shows its summary as it is;
// a failed step says "Ошибка:" and the backend's reason, in Russian for the
// tools' own refusals.

// The Russian form of a noun after a count: forms are [1, 2–4, 5+]
// (1 файл, 2 файла, 5 файлов; 11–14 take the last form: 11 файлов).
export function plural(n, [one, few, many]) {
  const abs = Math.abs(n);
  const tens = abs % 100;
  const units = abs % 10;
  if (tens >= 11 && tens <= 14) return many;
  if (units === 1) return one;
  if (units >= 2 && units <= 4) return few;
  return many;
}

const count = (n, forms) => `${n} ${plural(n, forms)}`;

const ENTRIES = ['элемент', 'элемента', 'элементов'];
const LINES = ['строка', 'строки', 'строк'];
const MATCHES = ['совпадение', 'совпадения', 'совпадений'];
const RESULTS = ['результат', 'результата', 'результатов'];
const BYTES = ['байт', 'байта', 'байт'];

// Seconds as the backend prints them ("0.5"), with the Russian decimal comma.
const seconds = (text) => `${String(text).replace('.', ',')} с`;

const listed = (path) => (path === '.' ? 'Список корня проекта' : `Список ${path}`);

// Each kind of facts: the fields its line needs (and their types), and the line.
const text = 'string';
const int = 'integer';
const FACTS = {
  listed: [{ path: text, entries: int }, (f) => `${listed(f.path)}: ${count(f.entries, ENTRIES)}`],
  read: [{ path: text, from: int, to: int }, (f) => (f.from === f.to ? `Прочитан файл ${f.path}: строка ${f.from}`
    : `Прочитан файл ${f.path}: ${count(f.to - f.from + 1, LINES)} (${f.from}–${f.to})`)],
  searched: [{ query: text, matches: int }, (f) => `Поиск по файлам «${f.query}»: ${count(f.matches, MATCHES)}`],
  web_searched: [{ query: text, results: int }, (f) => `Поиск в интернете «${f.query}»: ${count(f.results, RESULTS)}`],
  wrote: [{ path: text, bytes: int }, (f) => `Записан файл ${f.path} (${count(f.bytes, BYTES)})`],
  patched: [{ path: text }, (f) => `Исправлен файл ${f.path}`],
  ran: [{ exit_code: int, seconds: text }, (f) => (f.exit_code === 0 ? `Команда выполнена за ${seconds(f.seconds)}`
    : `Команда завершилась с кодом ${f.exit_code} за ${seconds(f.seconds)}`)],
  timed_out: [{ seconds: text }, (f) => `Команда остановлена: не завершилась за ${seconds(f.seconds)}`],
  image_described: [{ path: text, model: text }, (f) => `Изображение ${f.path} разобрано моделью ${f.model}${
    f.on_cpu === true ? ' на процессоре' : ''}`],
};

const fits = (value, type) => (type === int ? Number.isInteger(value) : typeof value === type);

// The Russian line of `facts`, or '' when they are of no kind known here or
// lack what their line needs.
function factsLine(facts) {
  if (!facts || typeof facts !== 'object' || !Object.hasOwn(FACTS, facts.kind)) return '';
  const [fields, line] = FACTS[facts.kind];
  for (const [name, type] of Object.entries(fields)) if (!fits(facts[name], type)) return '';
  return line(facts);
}

// The tools' own refusals as the page says them (the model keeps the
// backend's words).
const ERRORS = [
  [/^Command execution is disabled\. Enable Full access to allow shell commands\.$/s,
    () => 'команды запрещены на уровне доступа «Только проект». Выберите «Проект и команды» в заголовке чата.'],
  [/^Command cwd is not a directory: (.*)$/s, (m) => `папки ${m[1]} нет, команда не запущена`],
  [/^Path not found: (.*)$/s, (m) => `путь ${m[1]} не найден`],
  [/^Search path not found: (.*)$/s, (m) => `путь поиска ${m[1]} не найден`],
  [/^Text to replace was not found in (.*)$/s, (m) => `в ${m[1]} нет заменяемого текста`],
];

function errorText(reason) {
  for (const [pattern, line] of ERRORS) {
    const m = pattern.exec(reason);
    if (m) return line(m);
  }
  return reason;
}

// step: { tool, args, ok, summary, facts } as the stream and the stored chat give it.
export function toolSummary(step) {
  if (!step) return '';
  const summary = typeof step.summary === 'string' ? step.summary : '';
  const tool = typeof step.tool === 'string' ? step.tool : '';
  if (tool && summary.startsWith(`${tool} failed: `)) return `Ошибка: ${errorText(summary.slice(tool.length + 9))}`;
  const line = step.ok !== false ? factsLine(step.facts) : '';
  if (line) return line;
  if (tool && summary === `${tool} completed`) return 'Выполнено';
  return summary;
}
