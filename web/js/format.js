// Sizes and moments as the interface shows them, in Russian: "21 КБ",
// "4,7 ГБ", "512 байт"; "14:05" for today, "1 дек., 14:05" for another day
// of this year, "1 дек. 2024 г., 14:05" for another year; counts of models,
// "1 модель", "3 модели", "5 моделей".

const NBSP = '\u00a0';
const UNITS = ['КБ', 'МБ', 'ГБ', 'ТБ'];

// "байт" after 1, 21, 101…; "байта" after 2–4, 22–24…; "байт" otherwise.
function bytesWord(n) {
  const tens = n % 100;
  const ones = n % 10;
  if (tens >= 11 && tens <= 14) return 'байт';
  if (ones >= 2 && ones <= 4) return 'байта';
  return 'байт';
}

// An empty string for what is not a size (missing, negative, not a number).
export function formatSize(bytes) {
  const n = Number(bytes);
  if (bytes === null || bytes === undefined || bytes === '' || !Number.isFinite(n) || n < 0) return '';
  if (n < 1024) return `${Math.round(n)}${NBSP}${bytesWord(Math.round(n))}`;
  let value = n / 1024;
  let unit = 0;
  // 1023.96 KB rounds to "1024 КБ": such a value goes up a unit too.
  while (unit < UNITS.length - 1 && Math.round(value) >= 1024) { value /= 1024; unit += 1; }
  const digits = value < 10 ? 1 : 0;
  const text = new Intl.NumberFormat('ru-RU', { maximumFractionDigits: digits, useGrouping: false }).format(value);
  return `${text}${NBSP}${UNITS[unit]}`;
}

const CLOCK = new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit' });
const DAY = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'short' });
const DAY_YEAR = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'short', year: 'numeric' });

// ts: an ISO text, a number of milliseconds or a Date; now: the moment the
// day and the year are told from (the local calendar). Empty for no moment.
export function formatWhen(ts, now = new Date()) {
  if (ts === null || ts === undefined || ts === '') return '';
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return '';
  const clock = CLOCK.format(d);
  if (d.getFullYear() !== now.getFullYear()) return `${DAY_YEAR.format(d)}, ${clock}`;
  if (d.getMonth() !== now.getMonth() || d.getDate() !== now.getDate()) return `${DAY.format(d)}, ${clock}`;
  return clock;
}

const PLURAL = new Intl.PluralRules('ru-RU');
const MODELS = { one: 'модель', few: 'модели', many: 'моделей', other: 'модели' };

// "21 модель", "22 модели", "25 моделей"; n a whole number from 0 up.
export function formatModelCount(n) {
  return `${n}${NBSP}${MODELS[PLURAL.select(n)]}`;
}
