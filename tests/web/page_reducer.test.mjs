// The page's state of the web interface in plain node: a table of a state,
// one action and the state it must give, over every action pageReducer
// knows (a case of the reducer missing from the table fails here); then the
// properties the page relies on (inputs never change, an action that
// changes nothing answers the very same state) and the side panel's health
// line.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { failure, healthLine, initialPageState, pageReducer } from '../../web/js/page_reducer.js';

// Frozen all the way down: a reducer that writes into its input throws.
function deepFreeze(value) {
  if (value && typeof value === 'object' && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}

const page = (fields = {}) => ({ ...initialPageState, ...fields });

const projA = { name: 'a', path: '/home/u/a', current: true, chats: [{ id: 'c1', title: 'Один' }, { id: 'c2', title: 'Два' }] };
const general = { name: 'Без проекта', path: '', no_project: true, current: false, chats: [{ id: 'g1', title: 'Общий' }] };
const projB = { name: 'b', path: '/home/u/b', current: true, chats: [] };
const currentA = { name: 'a', path: '/home/u/a' };
const currentB = { name: 'b', path: '/home/u/b' };
const noProject = { name: 'Без проекта', path: '', no_project: true };

const chat1 = { id: 'c1', title: 'Один', model: 'qwen', messages: [
  { role: 'user', content: 'вопрос', timestamp: 1 }, { role: 'assistant', content: 'ответ' },
  { role: 'user', content: 'ещё', timestamp: 2 }, { role: 'assistant', content: 'и ещё' }] };
const question = { id: 'approval_1', tool: 'write_file', args: { path: 'a.txt' } };
const running = { ...chat1, running: true, pending_approval: null };
const asking = { ...chat1, running: true, pending_approval: question };

const tools = [{ name: 'list_files', label: 'Список файлов', writes: false, approval: null },
  { name: 'write_file', label: 'Запись файла', writes: true, approval: 'writes' }];
const file = (path) => ({ path, name: path.split('/').pop() });
const serverOk = { ok: true, error: '', endpoint: 'http://127.0.0.1:11434', keyConfigured: false, requiresKey: false, version: '1.2.0' };
const models = [{ name: 'qwen' }, { name: 'llama' }];
const missing = (wanted, chosen) => `Модели «${wanted}» нет на сервере моделей, выбрана «${chosen}». `
  + `Чтобы вернуть её, выполните на сервере: ollama pull ${wanted}`;

// [name, state, action, expected]; expected 'same' means the very same state object.
const cases = [
  ['the configuration brings the projects, the open one and the default model',
    page(), { type: 'config', config: { default_model: 'qwen', projects: [general, projA], project: currentA } },
    page({ defaultModel: 'qwen', projects: [general, projA], current: currentA })],
  ['the configuration brings the backend\'s tools',
    page(), { type: 'config', config: { default_model: 'qwen', projects: [], project: noProject, tools } },
    page({ defaultModel: 'qwen', current: noProject, tools })],
  ['a configuration without a default model keeps the one known',
    page({ defaultModel: 'qwen' }), { type: 'config', config: { projects: [], project: noProject } },
    page({ defaultModel: 'qwen', current: noProject })],

  ['the list of the project shown keeps the open chat',
    page({ projects: [projA], current: currentA, chat: chat1 }),
    { type: 'projects', projects: [general, projA], current: currentA },
    page({ projects: [general, projA], current: currentA, chat: chat1 })],
  ['the first list keeps a chat opened before it came',
    page({ chat: chat1 }), { type: 'projects', projects: [projA], current: currentA },
    page({ projects: [projA], current: currentA, chat: chat1 })],
  ['a list for another project than the one shown closes the open chat',
    page({ projects: [projA], current: currentA, chat: chat1 }),
    { type: 'projects', projects: [projB], current: currentB },
    page({ projects: [projB], current: currentB })],
  ['a list for the chats without a project closes a project\'s chat',
    page({ projects: [projA], current: currentA, chat: chat1 }),
    { type: 'projects', projects: [general], current: noProject },
    page({ projects: [general], current: noProject })],
  ['a list for another project keeps the chat of the answer running on this page',
    page({ projects: [projA], current: currentA, chat: chat1, busy: true }),
    { type: 'projects', projects: [projB], current: currentB },
    page({ projects: [projB], current: currentB, chat: chat1, busy: true })],

  ['a chat record is shown', page({ chat: null }), { type: 'chat', chat: chat1 }, page({ chat: chat1 })],
  ['a new chat closes the open one', page({ chat: chat1 }), { type: 'chat', chat: null }, page()],
  ['the same record again changes nothing', page({ chat: chat1 }), { type: 'chat', chat: chat1 }, 'same'],

  ['a record read again replaces the open chat', page({ chat: running }), { type: 'chatRecord', record: chat1 },
    page({ chat: chat1 })],
  ['a record of a chat no longer open is dropped', page({ chat: { id: 'c2', messages: [] } }),
    { type: 'chatRecord', record: chat1 }, 'same'],
  ['a record read again with no chat open is dropped', page(), { type: 'chatRecord', record: chat1 }, 'same'],

  ['an awaited answer, saved, is shown', page({ chat: running }), { type: 'chatPolled', record: chat1 }, page({ chat: chat1 })],
  ['an answer still written with the same question shown changes nothing', page({ chat: asking }),
    { type: 'chatPolled', record: { ...asking, messages: [] } }, 'same'],
  ['an answer still written with no question before and none now changes nothing', page({ chat: running }),
    { type: 'chatPolled', record: { ...running } }, 'same'],
  ['a step that now waits for approval is shown', page({ chat: running }), { type: 'chatPolled', record: asking },
    page({ chat: asking })],
  ['a question decided elsewhere goes away', page({ chat: asking }), { type: 'chatPolled', record: running },
    page({ chat: running })],
  ['the awaited chat, once another is open, changes nothing', page({ chat: { id: 'c2', messages: [] } }),
    { type: 'chatPolled', record: chat1 }, 'same'],

  ['renaming the open chat shows its new title', page({ chat: chat1 }),
    { type: 'chatRenamed', record: { ...chat1, title: 'Новое' } }, page({ chat: { ...chat1, title: 'Новое' } })],
  ['renaming another chat leaves the open one', page({ chat: chat1 }),
    { type: 'chatRenamed', record: { id: 'c2', title: 'Новое', messages: [] } }, 'same'],

  ['deleting the open chat shows a new one and drops it from the list',
    page({ projects: [general, projA], current: currentA, chat: chat1 }), { type: 'chatDeleted', id: 'c1' },
    page({ projects: [general, { ...projA, chats: [{ id: 'c2', title: 'Два' }] }], current: currentA })],
  ['deleting another chat keeps the open one',
    page({ projects: [general, projA], current: currentA, chat: chat1 }), { type: 'chatDeleted', id: 'g1' },
    page({ projects: [{ ...general, chats: [] }, projA], current: currentA, chat: chat1 })],

  ['editing a message drops it and what follows', page({ chat: chat1 }), { type: 'editFrom', index: 2 },
    page({ chat: { ...chat1, messages: chat1.messages.slice(0, 2) } })],
  ['editing with no chat open changes nothing', page(), { type: 'editFrom', index: 0 }, 'same'],

  ['a decision on the open chat\'s question is shown at once', page({ chat: asking }),
    { type: 'approvalDecided', chatId: 'c1', question, approve: true },
    page({ chat: { ...asking, pending_approval: null, decided_approval: { question, outcome: 'approved' } } })],
  ['a decline is shown as declined', page({ chat: asking }),
    { type: 'approvalDecided', chatId: 'c1', question, approve: false },
    page({ chat: { ...asking, pending_approval: null, decided_approval: { question, outcome: 'declined' } } })],
  ['a decision that comes back after another chat was opened changes nothing', page({ chat: { id: 'c2', messages: [] } }),
    { type: 'approvalDecided', chatId: 'c1', question, approve: true }, 'same'],

  ['a message leaves with its files', page({ attachments: [file('a.c')] }), { type: 'sending' }, page()],
  ['an answer starts: busy, the old failure and the unsent mark go', page({ notice: 'Ошибка', unsent: true }),
    { type: 'answerStarted' }, page({ busy: true })],
  ['an answer ends', page({ busy: true }), { type: 'answerEnded' }, page()],
  ['an answer that ends twice changes nothing the second time', page(), { type: 'answerEnded' }, 'same'],
  ['a message the backend took stays sent', page({ unsent: true }),
    { type: 'sent', accepted: true, attachments: [file('a.c')] }, page()],
  ['a message the backend never got gets its files back', page(),
    { type: 'sent', accepted: false, attachments: [file('a.c')] }, page({ unsent: true, attachments: [file('a.c')] })],
  ['files attached meanwhile are kept in place of the unsent message\'s', page({ attachments: [file('b.c')] }),
    { type: 'sent', accepted: false, attachments: [file('a.c')] }, page({ unsent: true, attachments: [file('b.c')] })],

  ['a failure is shown', page(), { type: 'notice', text: 'Не вышло' }, page({ notice: 'Не вышло' })],
  ['a failure is dismissed', page({ notice: 'Не вышло' }), { type: 'notice', text: '' }, page()],
  ['no failure to dismiss changes nothing', page(), { type: 'notice', text: '' }, 'same'],

  ['a health check that answered', page(), { type: 'health', server: serverOk }, page({ server: serverOk })],
  ['the model server stops answering', page({ server: serverOk }),
    { type: 'health', server: { ...serverOk, ok: false, error: 'connection refused' } },
    page({ server: { ...serverOk, ok: false, error: 'connection refused' } })],
  ['the backend itself did not answer: nothing is known', page({ server: serverOk }), { type: 'health', server: null }, page()],

  ['the model server on this computer is offered', page(), { type: 'offer', offer: { endpoint: 'http://127.0.0.1:11434', models: 3 } },
    page({ offer: { endpoint: 'http://127.0.0.1:11434', models: 3 } })],
  ['the offer goes', page({ offer: { endpoint: 'x', models: 1 } }), { type: 'offer', offer: null }, page()],
  ['no offer and none again changes nothing', page(), { type: 'offer', offer: null }, 'same'],

  ['the list keeps a model the server has', page({ model: 'llama', defaultModel: 'qwen' }),
    { type: 'models', models, saved: 'qwen' },
    page({ model: 'llama', defaultModel: 'qwen', models, installed: ['qwen', 'llama'] })],
  ['the list takes the saved choice when none is in the composer', page({ defaultModel: 'qwen' }),
    { type: 'models', models, saved: 'llama' },
    page({ model: 'llama', defaultModel: 'qwen', models, installed: ['qwen', 'llama'] })],
  ['a model the server lacks gives way to the default, and the composer says so', page({ model: 'mistral', defaultModel: 'llama' }),
    { type: 'models', models, saved: '' },
    page({ model: 'llama', defaultModel: 'llama', models, installed: ['qwen', 'llama'], modelsError: missing('mistral', 'llama') })],
  ['the list\'s own default counts', page({ model: 'mistral', defaultModel: 'other' }),
    { type: 'models', models, defaultModel: 'llama', saved: '' },
    page({ model: 'llama', defaultModel: 'llama', models, installed: ['qwen', 'llama'], modelsError: missing('mistral', 'llama') })],
  ['a list read again clears the failure it replaces', page({ model: 'qwen', modelsError: 'Список моделей недоступен.' }),
    { type: 'models', models, saved: '' }, page({ model: 'qwen', models, installed: ['qwen', 'llama'] })],
  ['a list that cannot be read says so and forgets the names, keeping the models shown',
    page({ model: 'qwen', models, installed: ['qwen', 'llama'] }), { type: 'modelsFailed', error: 'Список моделей недоступен.' },
    page({ model: 'qwen', models, modelsError: 'Список моделей недоступен.' })],

  ['an opened chat\'s model is taken when the server has it', page({ model: 'qwen', installed: ['qwen', 'llama'] }),
    { type: 'chooseModel', candidates: ['llama', 'qwen'] }, page({ model: 'llama', installed: ['qwen', 'llama'] })],
  ['an opened chat\'s missing model gives way, and the composer says so', page({ installed: ['qwen', 'llama'], defaultModel: 'qwen' }),
    { type: 'chooseModel', candidates: ['mistral', 'llama'] },
    page({ model: 'qwen', installed: ['qwen', 'llama'], defaultModel: 'qwen', modelsError: missing('mistral', 'qwen') })],
  ['while the names are unknown the first candidate stands', page({ defaultModel: 'qwen' }),
    { type: 'chooseModel', candidates: ['', 'mistral'] }, page({ model: 'mistral', defaultModel: 'qwen' })],
  ['no candidate: the default', page({ defaultModel: 'qwen' }), { type: 'chooseModel', candidates: [''] },
    page({ model: 'qwen', defaultModel: 'qwen' })],
  ['the same choice again changes nothing', page({ model: 'qwen', installed: ['qwen'] }),
    { type: 'chooseModel', candidates: ['qwen'] }, 'same'],
  ['the user\'s own choice stands and clears what the composer said', page({ model: 'qwen', modelsError: missing('x', 'qwen') }),
    { type: 'pickModel', name: 'llama' }, page({ model: 'llama' })],

  ['the step limit', page(), { type: 'maxSteps', value: 12 }, page({ maxSteps: 12 })],
  ['a mode turns on', page({ tags: ['review'] }), { type: 'toggleTag', id: 'tests' }, page({ tags: ['review', 'tests'] })],
  ['a mode turns off', page({ tags: ['review', 'tests'] }), { type: 'toggleTag', id: 'review' }, page({ tags: ['tests'] })],
  ['a file is attached', page({ attachments: [file('a.c')] }), { type: 'attach', file: file('src/b.c') },
    page({ attachments: [file('a.c'), file('src/b.c')] })],
  ['a file attached again stays once', page({ attachments: [file('a.c')] }), { type: 'attach', file: file('a.c') }, 'same'],
  ['an attached file is removed by its place', page({ attachments: [file('a.c'), file('b.c'), file('c.c')] }),
    { type: 'unattach', index: 1 }, page({ attachments: [file('a.c'), file('c.c')] })],

  ['a dialog opens', page(), { type: 'dialog', name: 'settings' }, page({ dialog: { name: 'settings', note: '' } })],
  ['the folder browser opens with what it says first', page(), { type: 'dialog', name: 'browse', note: 'Диалог не открылся.' },
    page({ dialog: { name: 'browse', note: 'Диалог не открылся.' } })],
  ['a dialog closes', page({ dialog: { name: 'changes', note: '' } }), { type: 'closeDialog' }, page()],
  ['closing with none open changes nothing', page(), { type: 'closeDialog' }, 'same'],
  ['saved settings are counted', page({ settingsVersion: 2 }), { type: 'settingsChanged' }, page({ settingsVersion: 3 })],
  ['the project panel hides', page({ panelOpen: true }), { type: 'panel', open: false }, page({ panelOpen: false })],
  ['the project panel shown again changes nothing', page({ panelOpen: true }), { type: 'panel', open: true }, 'same'],
  ['the drawer opens', page(), { type: 'nav', open: true }, page({ navOpen: true })],
  ['the drawer closed again changes nothing', page(), { type: 'nav', open: false }, 'same'],

  ['an unknown action changes nothing', page({ chat: chat1 }), { type: 'ping' }, 'same'],
];

describe('pageReducer', () => {
  for (const [name, state, action, expected] of cases) {
    test(name, () => {
      const before = deepFreeze(state);
      const next = pageReducer(before, deepFreeze(action));
      if (expected === 'same') assert.equal(next, before);
      else assert.deepEqual(next, expected);
    });
  }

  test('every action the reducer knows is in the table', () => {
    const source = readFileSync(new URL('../../web/js/page_reducer.js', import.meta.url), 'utf8');
    const known = new Set([...source.matchAll(/^\s*case '([^']+)':/gm)].map((m) => m[1]));
    const tabled = new Set(cases.map(([, , action]) => action.type));
    assert.ok(known.size > 20, `the reducer's cases were not found (${known.size})`);
    assert.deepEqual([...known].filter((t) => !tabled.has(t)), []);
  });

  test('the state that starts the page renders nothing open', () => {
    const s = initialPageState;
    assert.deepEqual([s.chat, s.current, s.server, s.offer, s.dialog, s.installed], [null, null, null, null, null, null]);
    assert.deepEqual([s.busy, s.unsent, s.navOpen, s.maxSteps], [false, false, false, 8]);
  });

  test('a whole visit: start, open a chat, lose the model server, delete the chat', () => {
    const actions = [
      { type: 'config', config: { default_model: 'qwen', projects: [general, projA], project: currentA } },
      { type: 'chooseModel', candidates: [''] },
      { type: 'health', server: serverOk },
      { type: 'models', models, saved: '' },
      { type: 'chat', chat: chat1 },
      { type: 'chooseModel', candidates: [chat1.model, ''] },
      { type: 'health', server: { ...serverOk, ok: false, error: 'refused' } },
      { type: 'modelsFailed', error: 'Список моделей недоступен.' },
      { type: 'chatDeleted', id: 'c1' },
    ].map(deepFreeze);
    const end = actions.reduce(pageReducer, deepFreeze(page()));
    assert.equal(end.chat, null);
    assert.equal(end.model, 'qwen');
    assert.equal(end.modelsError, 'Список моделей недоступен.');
    assert.equal(healthLine(end), 'Сервер моделей не отвечает · v1.2.0');
    assert.deepEqual(end.projects[1].chats.map((c) => c.id), ['c2']);
  });
});

describe('healthLine and failure', () => {
  test('the side panel says whether the model answers, with the version', () => {
    assert.equal(healthLine(page({ server: serverOk })), 'Модель доступна · v1.2.0');
    assert.equal(healthLine(page({ server: { ...serverOk, ok: false } })), 'Сервер моделей не отвечает · v1.2.0');
    assert.equal(healthLine(page()), '', 'nothing while the backend does not answer');
  });

  test('a failure becomes the notice with its message', () => {
    assert.deepEqual(failure(new Error('Нет доступа')), { type: 'notice', text: 'Нет доступа' });
    assert.deepEqual(failure('сбой'), { type: 'notice', text: 'сбой' });
    assert.equal(pageReducer(page(), failure(new Error('x'))).notice, 'x');
  });
});
