// The live turn of the web interface in plain node: a table of event
// sequences, each folded through turnReducer from a fresh turn, and what the
// turn must be at the end; then the properties the page relies on (inputs
// never change, tokens keep the steps' identity, nothing lives on without a
// turn).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { newTurn, tokensPerSecond, turnReducer } from '../../web/js/turn_reducer.js';

const ev = (type, data) => (data === undefined ? { type } : { type, data });
const token = (content) => ev('token', { content });
const play = (events, from = newTurn()) => events.reduce(turnReducer, from);
const turn = (fields) => ({ ...newTurn(), ...fields });

// Frozen all the way down: a reducer that writes into its input throws.
function deepFreeze(value) {
  if (value && typeof value === 'object' && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}

const listArgs = { path: '.' };
const listDone = { tool: 'list_files', args: listArgs, ok: true, summary: '2 файла' };
const writeDone = { tool: 'write_file', args: { path: 'a.txt' }, ok: true, summary: 'Записан' };

const question = { id: 'approval_1', step: 0, tool: 'write_file', args: { path: 'a.txt' },
  preview: { path: 'a.txt', old: null, new: 'x' } };
const other = { ...question, id: 'approval_2', step: 1 };

const cases = [
  ['a step that asks for approval waits undecided', [token('Пишу'), ev('approval', question)],
    turn({ text: 'Пишу', thinking: false, approvals: [{ question, outcome: null }] })],
  ['its end decides only that question', [ev('approval', question), ev('approval', other),
    ev('approval_end', { id: 'approval_2', approved: false, outcome: 'declined' })],
    turn({ thinking: false, approvals: [{ question, outcome: null }, { question: other, outcome: 'declined' }] })],
  ['an end without an outcome is told by approved', [ev('approval', question), ev('approval_end', { id: 'approval_1', approved: true })],
    turn({ thinking: false, approvals: [{ question, outcome: 'approved' }] })],
  ['a fresh turn thinks', [], turn({})],
  ['start always gives a fresh turn', [token('old'), ev('start')], turn({})],
  ['tokens add up and end the thinking', [token('Привет'), token(', '), token('мир')],
    turn({ text: 'Привет, мир', thinking: false })],
  ['an empty token still ends the thinking', [token('')], turn({ thinking: false })],
  ['status thinks again after text', [token('a'), ev('status', { message: 'шаг 2' })], turn({ text: 'a', thinking: true })],
  ['a tool call adds an open step', [ev('tool_start', { tool: 'list_files', args: listArgs })],
    turn({ steps: [{ tool: 'list_files', args: listArgs }], thinking: false })],
  ['its result takes the open step\'s place', [ev('tool_start', { tool: 'list_files', args: listArgs }), ev('tool_end', listDone)],
    turn({ steps: [listDone], thinking: false })],
  ['a result fills the first open call of its own tool', [
    ev('tool_start', { tool: 'list_files', args: listArgs }),
    ev('tool_start', { tool: 'write_file', args: { path: 'a.txt' } }),
    ev('tool_start', { tool: 'list_files', args: { path: 'src' } }),
    ev('tool_end', writeDone),
    ev('tool_end', listDone),
  ], turn({ steps: [listDone, writeDone, { tool: 'list_files', args: { path: 'src' } }], thinking: false })],
  ['a result with no open call is added', [ev('tool_end', listDone), ev('tool_end', listDone)],
    turn({ steps: [listDone, listDone] })],
  ['a finished step is not filled again', [ev('tool_start', { tool: 'list_files', args: listArgs }),
    ev('tool_end', listDone), ev('tool_end', { ...listDone, summary: 'ещё' })],
  turn({ steps: [listDone, { ...listDone, summary: 'ещё' }], thinking: false })],
  ['replace keeps the trimmed draft and shows the new text', [token('  черновик \n'), ev('replace', { content: 'Итог' })],
    turn({ text: 'Итог', thoughts: [{ kind: 'draft', content: 'черновик' }], thinking: false })],
  ['replace over blank text keeps no draft', [token(' \n'), ev('replace', { content: 'Итог' })],
    turn({ text: 'Итог', thinking: false })],
  ['replace without content empties the text', [token('a'), ev('replace', {})],
    turn({ text: '', thoughts: [{ kind: 'draft', content: 'a' }], thinking: false })],
  ['drafts pile up in order', [token('один'), ev('replace', { content: 'два' }), ev('replace', { content: 'три' })],
    turn({ text: 'три', thoughts: [{ kind: 'draft', content: 'один' }, { kind: 'draft', content: 'два' }], thinking: false })],
  ['an error ends the turn and keeps the text', [token('начал'), ev('error', { error: 'Модель не отвечает', status: 502 })],
    turn({ text: 'начал', error: 'Модель не отвечает', thinking: false, finished: true })],
  ['stop ends the turn as stopped', [token('слово1 '), ev('stop')],
    turn({ text: 'слово1 ', stopped: true, thinking: false, finished: true })],
  ['done ends the live turn', [token('ответ'), ev('tool_end', listDone), ev('done', { chat: { id: 'c1' } })], null],
  ['clear drops the live turn', [token('ответ'), ev('clear')], null],
  ['the stopped answer, saved, takes the live turn\'s place', [token('ответ'), ev('stopped', { chat: { id: 'c1' } })], null],
  ['going on with a cut answer shows it, then adds to it', [
    ev('chat', { chat: { id: 'c1' }, continued: { content: 'Начало', steps: [listDone], thoughts: [{ kind: 'draft', content: 'д' }] } }),
    ev('status', {}), token(' и конец')],
  turn({ text: 'Начало и конец', steps: [listDone], thoughts: [{ kind: 'draft', content: 'д' }], thinking: false })],
  ['a cut answer without steps or thoughts lists gives empty ones', [
    ev('chat', { chat: { id: 'c1' }, continued: { content: 'Начало' } })], turn({ text: 'Начало' })],
  ['the chat record leaves the turn as it is', [token('a'), ev('chat', { chat: { id: 'c1' } })], turn({ text: 'a', thinking: false })],
  ['unknown events change nothing', [token('a'), ev('ping', {})], turn({ text: 'a', thinking: false })],
  ['without a turn, stream events change nothing', [ev('done', {}), token('a'), ev('tool_end', listDone),
    ev('error', { error: 'x' }), ev('stop'), ev('replace', { content: 'b' })], null],
  ['a whole answer: think, call a tool, replace the draft, answer', [
    ev('status', {}), token('Посмотрю файлы.'), ev('tool_start', { tool: 'list_files', args: listArgs }),
    ev('tool_end', listDone), ev('status', {}), ev('replace', { content: '' }), token('В проекте '), token('два файла.'),
  ], turn({ text: 'В проекте два файла.', steps: [listDone], thoughts: [{ kind: 'draft', content: 'Посмотрю файлы.' }], thinking: false })],
];

// The table checks what the turn shows; the timing of its pieces is checked
// on its own below.
const TIMING = new Set(['pieces', 'intervals', 'streamMs', 'lastPieceAt', 'inStep']);
const shown = (t) => t && Object.fromEntries(Object.entries(t).filter(([k]) => !TIMING.has(k)));

const at = (event, ms) => ({ ...event, at: ms });

describe('turnReducer', () => {
  for (const [name, events, expected] of cases) {
    test(name, () => {
      assert.deepEqual(shown(play(events.map(deepFreeze), deepFreeze(newTurn()))), shown(expected));
    });
  }

  test('reasoning streams apart from the text, and a continued answer brings its own back', () => {
    const t = play([ev('status', {}), ev('reasoning', { content: 'Сначала ' }), ev('reasoning', { content: 'подумаю' }),
      token('Ответ')]);
    assert.equal(t.reasoning, 'Сначала подумаю');
    assert.equal(t.text, 'Ответ');
    const c = play([ev('chat', { chat: { id: 'c1' }, continued: { content: 'x', reasoning: 'прежнее' } })]);
    assert.equal(c.reasoning, 'прежнее');
  });

  test('each step says which it is, of how many, and how full the context is; the limit is noted', () => {
    const t = play([ev('status', { step: 1, max_steps: 8, context_tokens: 900, context_length: 32768 }),
      token('a'), ev('status', { step: 2, max_steps: 8, context_tokens: 1500, context_length: null }),
      ev('step_limit', { max_steps: 8 })]);
    assert.deepEqual([t.step, t.maxSteps, t.contextTokens, t.contextLength, t.stepLimit], [2, 8, 1500, 32768, 8]);
  });

  test('tokens per second count the time between the pieces of a step, not tool runs or waits', () => {
    // 5 pieces 100 ms apart, a tool run of 10 s, then 3 pieces 50 ms apart:
    // 4 + 2 intervals in 400 + 100 ms.
    const events = [at(ev('start'), 0), at(ev('status', { step: 1 }), 10)];
    for (let k = 0; k < 5; k += 1) events.push(at(token('x'), 1000 + k * 100));
    events.push(at(ev('replace', { content: '' }), 1500), at(ev('status', { step: 2 }), 11500));
    for (let k = 0; k < 3; k += 1) events.push(at(ev('reasoning', { content: 'y' }), 12000 + k * 50));
    const t = events.reduce(turnReducer, null);
    assert.equal(t.pieces, 8);
    assert.equal(tokensPerSecond(t), 6 / 0.5);
    assert.equal(tokensPerSecond(play([token('one')])), null, 'one piece gives no rate');
    const burst = [at(ev('start'), 0), at(ev('status', { step: 1 }), 1)];
    for (let k = 0; k < 10; k += 1) burst.push(at(token('x'), 100 + k));
    assert.equal(tokensPerSecond(burst.reduce(turnReducer, null)), null, 'pieces that came together give no rate');
    assert.equal(tokensPerSecond(null), null);
  });

  test('an event that joins pieces counts each of them, as the same pieces one by one would', () => {
    // 2 pieces, then 3 that came in one read 100 ms later, then 1: as if six
    // pieces had come one by one, the three together at the same moment.
    const joined = [at(ev('start'), 0), at(ev('status', { step: 1 }), 1), at(token('a'), 100),
      at(token('b'), 200), at(ev('token', { content: 'cde', pieces: 3 }), 300), at(token('f'), 400)];
    const single = [at(ev('start'), 0), at(ev('status', { step: 1 }), 1), at(token('a'), 100), at(token('b'), 200),
      at(token('c'), 300), at(token('d'), 300), at(token('e'), 300), at(token('f'), 400)];
    const a = joined.reduce(turnReducer, null);
    const b = single.reduce(turnReducer, null);
    assert.equal(a.text, 'abcdef');
    assert.deepEqual([a.pieces, a.intervals, a.streamMs], [b.pieces, b.intervals, b.streamMs]);
    assert.deepEqual([a.pieces, a.intervals, a.streamMs], [6, 5, 300]);
    const first = [at(ev('start'), 0), at(ev('status', { step: 1 }), 1), at(ev('reasoning', { content: 'xy', pieces: 2 }), 50)];
    assert.deepEqual((({ pieces, intervals }) => [pieces, intervals])(first.reduce(turnReducer, null)), [2, 1]);
  });

  test('every event answers a new turn or the very same one, never a changed input', () => {
    let state = deepFreeze(newTurn());
    for (const [, events] of cases) {
      for (const event of events) {
        const next = turnReducer(state, deepFreeze(event));
        if (next !== state) deepFreeze(next);
        state = next || deepFreeze(newTurn());
      }
    }
  });

  test('tokens and status keep the steps and thoughts themselves, so what shows them need not change', () => {
    const before = play([ev('tool_start', { tool: 'list_files', args: listArgs }), ev('tool_end', listDone),
      token('a'), ev('replace', { content: 'b' })]);
    for (const event of [token('c'), ev('status', {}), ev('chat', { chat: { id: 'c1' } })]) {
      const after = turnReducer(before, event);
      assert.equal(after.steps, before.steps, event.type);
      assert.equal(after.thoughts, before.thoughts, event.type);
    }
    const stepped = turnReducer(before, ev('tool_start', { tool: 'read_file', args: { path: 'a' } }));
    assert.notEqual(stepped.steps, before.steps);
    assert.deepEqual(before.steps, [listDone]);
  });

  test('events that leave the turn alone answer the same object', () => {
    const live = play([token('a')]);
    for (const event of [ev('chat', { chat: { id: 'c1' } }), ev('ping')]) assert.equal(turnReducer(live, event), live);
  });
});
