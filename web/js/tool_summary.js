// The Russian line of a tool step. The backend writes each step's summary in
// English, and the model reads it so; the page shows the same facts in
// Russian: the numbers and names are read out of the English summary (and the
// step's arguments), the words are the page's own. A summary of a form not
// known here is shown as it is.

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
const seconds = (text) => `${text.replace('.', ',')} с`;

const listed = (path) => (path === '.' ? 'Список корня проекта' : `Список ${path}`);

// The searched text: the step's own argument when there is one, else the
// backend's quoted form as it stands.
function query(args, quoted) {
  return args && typeof args.query === 'string' ? `«${args.query}»` : quoted;
}

// Each tool's summaries: [pattern of the English text, its Russian line from
// the pattern's groups and the step's arguments].
const FORMS = {
  list_files: [
    [/^Listed (\d+) entries under (.*)$/s, (m) => `${listed(m[2])}: ${count(+m[1], ENTRIES)}`],
  ],
  read_file: [
    [/^Read (.*) lines (\d+)-(\d+)$/s, (m) => {
      const [from, to] = [+m[2], +m[3]];
      return from === to ? `Прочитан файл ${m[1]}: строка ${from}`
        : `Прочитан файл ${m[1]}: ${count(to - from + 1, LINES)} (${from}–${to})`;
    }],
  ],
  search_files: [
    [/^Found (\d+) matches for (.*)$/s,
      (m, args) => `Поиск по файлам ${query(args, m[2])}: ${count(+m[1], MATCHES)}`],
  ],
  web_search: [
    [/^Found (\d+) web results for (.*)$/s,
      (m, args) => `Поиск в интернете ${query(args, m[2])}: ${count(+m[1], RESULTS)}`],
  ],
  write_file: [
    [/^Wrote (.*) \((\d+) bytes\)$/s, (m) => `Записан файл ${m[1]} (${count(+m[2], BYTES)})`],
  ],
  patch_file: [
    [/^Patched (.*)$/s, (m) => `Исправлен файл ${m[1]}`],
  ],
  run_command: [
    [/^Ran command with exit code (-?\d+) in ([\d.]+)s$/s, (m) => (m[1] === '0'
      ? `Команда выполнена за ${seconds(m[2])}`
      : `Команда завершилась с кодом ${m[1]} за ${seconds(m[2])}`)],
    [/^Command timed out after (\d+)s$/s, (m) => `Команда остановлена: не завершилась за ${seconds(m[1])}`],
  ],
  analyze_image: [
    [/^Analyzed image (.*) with (.*?)( on CPU)?$/s,
      (m) => `Изображение ${m[1]} разобрано моделью ${m[2]}${m[3] ? ' на процессоре' : ''}`],
  ],
};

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

function errorText(text) {
  for (const [pattern, line] of ERRORS) {
    const m = pattern.exec(text);
    if (m) return line(m);
  }
  return text;
}

// step: { tool, args, ok, summary } as the stream and the stored chat give it.
export function toolSummary(step) {
  const summary = step && typeof step.summary === 'string' ? step.summary : '';
  if (!summary) return '';
  const tool = typeof step.tool === 'string' ? step.tool : '';
  if (tool && summary === `${tool} completed`) return 'Выполнено';
  if (tool && summary.startsWith(`${tool} failed: `)) return `Ошибка: ${errorText(summary.slice(tool.length + 9))}`;
  for (const [pattern, line] of Object.hasOwn(FORMS, tool) ? FORMS[tool] : []) {
    const m = pattern.exec(summary);
    if (m) return line(m, step.args);
  }
  return summary;
}
