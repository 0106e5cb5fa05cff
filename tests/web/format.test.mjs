// Sizes, moments and counts of models as the interface shows them, in plain node: tables of
// values and the Russian text each must give.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { formatModelCount, formatSize, formatWhen } from '../../web/js/format.js';

const sp = (text) => text.replace(/ /g, '\u00a0');

describe('formatSize', () => {
  const cases = [
    [0, '0 байт'], [1, '1 байт'], [3, '3 байта'], [12, '12 байт'], [21, '21 байт'], [512, '512 байт'],
    [1023, '1023 байта'], [1024, '1 КБ'], [1536, '1,5 КБ'], [21 * 1024, '21 КБ'], [1024 * 1024 - 1, '1 МБ'],
    [3.25 * 1024 * 1024, '3,3 МБ'], [250 * 1024 * 1024, '250 МБ'], [4.7 * 1024 ** 3, '4,7 ГБ'], [2 * 1024 ** 4, '2 ТБ'],
    ['2048', '2 КБ'], [null, ''], [undefined, ''], ['', ''], [-5, ''], [NaN, ''], ['много', ''],
  ];
  for (const [bytes, text] of cases) {
    test(`${String(bytes)} → "${text}"`, () => assert.equal(formatSize(bytes), sp(text)));
  }
});

describe('formatWhen', () => {
  const now = new Date(2025, 11, 16, 10, 30);
  const cases = [
    [new Date(2025, 11, 16, 14, 5), '14:05', 'later today'],
    [new Date(2025, 11, 16, 0, 0), '00:00', 'this midnight'],
    [new Date(2025, 11, 15, 23, 59), '15 дек., 23:59', 'yesterday'],
    [new Date(2025, 11, 1, 14, 5), '1 дек., 14:05', 'fifteen days ago'],
    [new Date(2025, 10, 16, 14, 5), '16 нояб., 14:05', 'the same day of another month'],
    [new Date(2024, 11, 16, 14, 5), '16 дек. 2024 г., 14:05', 'the same day of another year'],
    [new Date(2026, 0, 1, 9, 0), '1 янв. 2026 г., 09:00', 'next year'],
    [new Date(2025, 11, 1, 14, 5).toISOString(), '1 дек., 14:05', 'an ISO text'],
    [new Date(2025, 11, 16, 8, 0).getTime(), '08:00', 'milliseconds'],
    ['', '', 'nothing'], [null, '', 'null'], ['вчера', '', 'not a moment'],
  ];
  for (const [ts, text, name] of cases) {
    test(`${name} → "${text}"`, () => assert.equal(formatWhen(ts, now), text));
  }
});

describe('formatModelCount', () => {
  const cases = [[0, '0 моделей'], [1, '1 модель'], [2, '2 модели'], [4, '4 модели'], [5, '5 моделей'], [11, '11 моделей'],
    [12, '12 моделей'], [21, '21 модель'], [22, '22 модели'], [101, '101 модель'], [111, '111 моделей']];
  for (const [n, text] of cases) {
    test(`${n} → "${text}"`, () => assert.equal(formatModelCount(n), sp(text)));
  }
});
