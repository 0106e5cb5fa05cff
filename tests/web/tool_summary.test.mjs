// The Russian lines of the tool steps in plain node: every summary the
// backend's tools write, as the model reads it, and the line the page shows
// for it; the Russian plural forms; and what passes through unchanged.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { plural, toolSummary } from '../../web/js/tool_summary.js';

const step = (tool, summary, args = {}, ok = true) => ({ tool, args, ok, summary });

const cases = [
  [step('list_files', 'Listed 6 entries under .'), 'Список корня проекта: 6 элементов'],
  [step('list_files', 'Listed 1 entries under src/app'), 'Список src/app: 1 элемент'],
  [step('list_files', 'Listed 22 entries under my dir'), 'Список my dir: 22 элемента'],
  [step('read_file', 'Read a.py lines 1-120'), 'Прочитан файл a.py: 120 строк (1–120)'],
  [step('read_file', 'Read docs/my notes.md lines 10-30'), 'Прочитан файл docs/my notes.md: 21 строка (10–30)'],
  [step('read_file', 'Read a.py lines 7-7'), 'Прочитан файл a.py: строка 7'],
  [step('search_files', "Found 3 matches for 'def main'", { query: 'def main' }),
    'Поиск по файлам «def main»: 3 совпадения'],
  [step('search_files', 'Found 0 matches for "it\'s"'), 'Поиск по файлам "it\'s": 0 совпадений'],
  [step('web_search', "Found 1 web results for 'preact hooks'", { query: 'preact hooks' }),
    'Поиск в интернете «preact hooks»: 1 результат'],
  [step('web_search', "Found 11 web results for 'x'", { query: 'x' }), 'Поиск в интернете «x»: 11 результатов'],
  [step('write_file', 'Wrote calc.py (1 bytes)'), 'Записан файл calc.py (1 байт)'],
  [step('write_file', 'Wrote a (b).txt (1234 bytes)'), 'Записан файл a (b).txt (1234 байта)'],
  [step('patch_file', 'Patched calc.py'), 'Исправлен файл calc.py'],
  [step('run_command', 'Ran command with exit code 0 in 0.53s'), 'Команда выполнена за 0,53 с'],
  [step('run_command', 'Ran command with exit code 2 in 12s'), 'Команда завершилась с кодом 2 за 12 с'],
  [step('run_command', 'Command timed out after 30s'), 'Команда остановлена: не завершилась за 30 с'],
  [step('analyze_image', 'Analyzed image shot.png with qwen2.5vl:7b'), 'Изображение shot.png разобрано моделью qwen2.5vl:7b'],
  [step('analyze_image', 'Analyzed image shot.png with llava on CPU'),
    'Изображение shot.png разобрано моделью llava на процессоре'],
  [step('read_file', 'read_file failed: Path not found: b.py', {}, false), 'Ошибка: путь b.py не найден'],
  [step('run_command', 'run_command failed: Command execution is disabled. Enable Full access to allow shell commands.', {}, false),
    'Ошибка: команды запрещены на уровне доступа «Только проект». Выберите «Проект и команды» в заголовке чата.'],
  [step('read_file', 'read_file failed: Permission denied', {}, false), 'Ошибка: Permission denied'],
  [step('list_files', 'list_files completed'), 'Выполнено'],
  // What is not known is shown as it is.
  [step('read_file', 'Something new happened'), 'Something new happened'],
  [step('mcp_tool', 'Listed 6 entries under .'), 'Listed 6 entries under .'],
  [step('patch_file', 'Мой итог'), 'Мой итог'],
  [step('write_file', null), ''],
  [{ summary: 'Patched x' }, 'Patched x'],
];

describe('the Russian line of a tool step', () => {
  for (const [given, shown] of cases) {
    test(`${given.tool}: ${given.summary}`, () => assert.equal(toolSummary(given), shown));
  }
});

test('plural forms follow the count', () => {
  const forms = ['файл', 'файла', 'файлов'];
  const table = [[0, 'файлов'], [1, 'файл'], [2, 'файла'], [4, 'файла'], [5, 'файлов'], [11, 'файлов'],
    [12, 'файлов'], [14, 'файлов'], [21, 'файл'], [22, 'файла'], [25, 'файлов'], [101, 'файл'],
    [111, 'файлов'], [1002, 'файла']];
  assert.deepEqual(table.map(([n]) => [n, plural(n, forms)]), table);
});
