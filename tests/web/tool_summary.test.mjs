// The Russian lines of the tool steps in plain node: the facts each of the
// backend's tools gives for a step that ran, and the line the page shows for
// them; failures and steps without facts (chats stored before facts were
// kept, tools not known here); the Russian plural forms; and the tools'
// labels and writes as the backend's list of tools gives them.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { plural, toolSummary } from '../../web/js/tool_summary.js';
import { toolLabel, writesFiles } from '../../web/js/tools.js';

const ran = (tool, facts, summary = 'the backend\'s own words') => ({ tool, args: {}, ok: true, summary, facts });
const step = (tool, summary, ok = true) => ({ tool, args: {}, ok, summary });

const cases = [
  [ran('list_files', { kind: 'listed', path: '.', entries: 6 }), 'Список корня проекта: 6 элементов'],
  [ran('list_files', { kind: 'listed', path: 'src/app', entries: 1 }), 'Список src/app: 1 элемент'],
  [ran('list_files', { kind: 'listed', path: 'my dir', entries: 22 }), 'Список my dir: 22 элемента'],
  [ran('read_file', { kind: 'read', path: 'a.py', from: 1, to: 120 }), 'Прочитан файл a.py: 120 строк (1–120)'],
  [ran('read_file', { kind: 'read', path: 'docs/my notes.md', from: 10, to: 30 }),
    'Прочитан файл docs/my notes.md: 21 строка (10–30)'],
  [ran('read_file', { kind: 'read', path: 'a.py', from: 7, to: 7 }), 'Прочитан файл a.py: строка 7'],
  [ran('search_files', { kind: 'searched', query: 'def main', matches: 3 }), 'Поиск по файлам «def main»: 3 совпадения'],
  [ran('search_files', { kind: 'searched', query: 'it\'s', matches: 0 }), 'Поиск по файлам «it\'s»: 0 совпадений'],
  [ran('web_search', { kind: 'web_searched', query: 'preact hooks', results: 1 }),
    'Поиск в интернете «preact hooks»: 1 результат'],
  [ran('web_search', { kind: 'web_searched', query: 'x', results: 11 }), 'Поиск в интернете «x»: 11 результатов'],
  [ran('write_file', { kind: 'wrote', path: 'calc.py', bytes: 1 }), 'Записан файл calc.py (1 байт)'],
  [ran('write_file', { kind: 'wrote', path: 'a (b).txt', bytes: 1234 }), 'Записан файл a (b).txt (1234 байта)'],
  [ran('patch_file', { kind: 'patched', path: 'calc.py' }), 'Исправлен файл calc.py'],
  [ran('run_command', { kind: 'ran', exit_code: 0, seconds: '0.53' }), 'Команда выполнена за 0,53 с'],
  [ran('run_command', { kind: 'ran', exit_code: 2, seconds: '12' }), 'Команда завершилась с кодом 2 за 12 с'],
  [ran('run_command', { kind: 'ran', exit_code: -1, seconds: '0.5' }), 'Команда завершилась с кодом -1 за 0,5 с'],
  [ran('run_command', { kind: 'timed_out', seconds: '30' }), 'Команда остановлена: не завершилась за 30 с'],
  [ran('analyze_image', { kind: 'image_described', path: 'shot.png', model: 'qwen2.5vl:7b', on_cpu: false }),
    'Изображение shot.png разобрано моделью qwen2.5vl:7b'],
  [ran('analyze_image', { kind: 'image_described', path: 'shot.png', model: 'llava', on_cpu: true }),
    'Изображение shot.png разобрано моделью llava на процессоре'],
  // The facts alone make the line: the summary may be missing.
  [ran('patch_file', { kind: 'patched', path: 'x.c' }, undefined), 'Исправлен файл x.c'],
  // Failures say so, the tools' own refusals in Russian.
  [step('read_file', 'read_file failed: Path not found: b.py', false), 'Ошибка: путь b.py не найден'],
  [step('run_command', 'run_command failed: Command execution is disabled. Enable Full access to allow shell commands.', false),
    'Ошибка: команды запрещены на уровне доступа «Только проект». Выберите «Проект и команды» в заголовке чата.'],
  [step('run_command', 'run_command failed: Command cwd is not a directory: build', false),
    'Ошибка: папки build нет, команда не запущена'],
  [step('search_files', 'search_files failed: Search path not found: lib', false), 'Ошибка: путь поиска lib не найден'],
  [step('patch_file', 'patch_file failed: Text to replace was not found in a.c', false), 'Ошибка: в a.c нет заменяемого текста'],
  [step('read_file', 'read_file failed: Permission denied', false), 'Ошибка: Permission denied'],
  [{ ...step('write_file', 'write_file failed: Path not found: d/a', false), facts: { kind: 'wrote', path: 'd/a', bytes: 1 } },
    'Ошибка: путь d/a не найден'],
  [{ ...step('write_file', 'Пользователь отклонил запись', false), facts: { kind: 'wrote', path: 'a', bytes: 1 } },
    'Пользователь отклонил запись'],
  [step('list_files', 'list_files completed'), 'Выполнено'],
  // Without facts, or with facts not known here, the summary is shown as it is.
  [step('list_files', 'Listed 6 entries under .'), 'Listed 6 entries under .'],
  [step('read_file', 'Something new happened'), 'Something new happened'],
  [ran('mcp_tool', { kind: 'fetched', url: 'x' }, 'Fetched x'), 'Fetched x'],
  [ran('read_file', { kind: 'read', path: 'a.py', from: '1', to: 3 }, 'Read a.py lines 1-3'), 'Read a.py lines 1-3'],
  [ran('list_files', { kind: 'listed', path: '.' }, 'Listed under .'), 'Listed under .'],
  [ran('list_files', { kind: 'toString' }, 'odd'), 'odd'],
  [ran('list_files', 'listed', 'not an object'), 'not an object'],
  [step('patch_file', 'Мой итог'), 'Мой итог'],
  [step('write_file', null), ''],
  [{ summary: 'Patched x' }, 'Patched x'],
  [null, ''],
];

describe('the Russian line of a tool step', () => {
  for (const [given, shown] of cases) {
    const name = given ? `${given.tool}: ${JSON.stringify(given.facts) || given.summary}` : 'no step';
    test(name, () => assert.equal(toolSummary(given), shown));
  }
});

test('plural forms follow the count', () => {
  const forms = ['файл', 'файла', 'файлов'];
  const table = [[0, 'файлов'], [1, 'файл'], [2, 'файла'], [4, 'файла'], [5, 'файлов'], [11, 'файлов'],
    [12, 'файлов'], [14, 'файлов'], [21, 'файл'], [22, 'файла'], [25, 'файлов'], [101, 'файл'],
    [111, 'файлов'], [1002, 'файла']];
  assert.deepEqual(table.map(([n]) => [n, plural(n, forms)]), table);
});

describe('the tools as the backend lists them', () => {
  const tools = [
    { name: 'read_file', label: 'Чтение файла', writes: false, approval: null },
    { name: 'write_file', label: 'Запись файла', writes: true, approval: 'writes' },
    { name: 'run_command', label: 'Команда', writes: false, approval: 'commands' },
  ];
  test('a tool is shown by its label, else by its name', () => {
    assert.equal(toolLabel(tools, 'write_file'), 'Запись файла');
    assert.equal(toolLabel(tools, 'mcp_tool'), 'mcp_tool', 'a tool the list does not name');
    assert.equal(toolLabel([], 'write_file'), 'write_file', 'before the list arrived');
    assert.equal(toolLabel(undefined, 'write_file'), 'write_file');
    assert.equal(toolLabel([{ name: 'write_file', label: '' }], 'write_file'), 'write_file');
  });
  test('only the tools the list says write count as writing files', () => {
    assert.deepEqual(tools.map((t) => writesFiles(tools, t.name)), [false, true, false]);
    assert.equal(writesFiles([], 'write_file'), false, 'before the list arrived');
    assert.equal(writesFiles([{ name: 'write_file', writes: 'yes' }], 'write_file'), false);
    assert.equal(writesFiles(tools, 'patch_file'), false, 'a tool the list does not name');
  });
});
