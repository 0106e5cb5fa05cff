// The line diff of the web interface in plain node: shortest scripts, the
// cut head and tail, the fallback beyond the limit, and hunks with context.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { diffHunks, diffLines, diffStats, splitLines } from '../../web/js/line_diff.js';

// Applying a script to `before` must give `after`, line for line.
function apply(ops) {
  return {
    before: ops.filter((o) => o.type !== 'add').map((o) => o.text),
    after: ops.filter((o) => o.type !== 'del').map((o) => o.text),
  };
}

test('splits lines without a phantom last line', () => {
  assert.deepEqual(splitLines(''), []);
  assert.deepEqual(splitLines('a'), ['a']);
  assert.deepEqual(splitLines('a\n'), ['a']);
  assert.deepEqual(splitLines('a\n\n'), ['a', '']);
  assert.deepEqual(splitLines(null), []);
});

test('finds the shortest script for a table of cases', () => {
  const cases = [
    ['', '', 0],
    ['', 'a\nb\n', 2],
    ['a\nb\n', '', 2],
    ['a\nb\nc\n', 'a\nb\nc\n', 0],
    ['a\nb\nc\n', 'a\nx\nc\n', 2],
    ['a\nb\nc\nd\n', 'b\nc\nd\ne\n', 2],
    ['x\na\nb\nc\n', 'a\nb\nc\ny\n', 2],
    ['a\nb\nc\na\nb\nb\na\n', 'c\nb\na\nb\na\nc\n', 5],
    ['int main() {\n  return 0;\n}\n', 'int main() {\n  puts("hi");\n  return 0;\n}\n', 1],
  ];
  for (const [before, after, changes] of cases) {
    const ops = diffLines(before, after);
    assert.deepEqual(apply(ops), { before: splitLines(before), after: splitLines(after) }, `${before} -> ${after}`);
    const { added, removed } = diffStats(ops);
    assert.equal(added + removed, changes, `${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
  }
});

function lcs(a, b) {
  const t = Array.from({ length: a.length + 1 }, () => new Array(b.length + 1).fill(0));
  for (let i = 1; i <= a.length; i++) {
    for (let j = 1; j <= b.length; j++) {
      t[i][j] = a[i - 1] === b[j - 1] ? t[i - 1][j - 1] + 1 : Math.max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[a.length][b.length];
}

test('random texts always round-trip', () => {
  let seed = 7;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  for (let i = 0; i < 300; i++) {
    const a = Array.from({ length: rnd(12) }, () => 'abc'[rnd(3)]);
    const b = Array.from({ length: rnd(12) }, () => 'abc'[rnd(3)]);
    const ops = diffLines(a.join('\n'), b.join('\n'));
    assert.deepEqual(apply(ops), { before: a, after: b });
    // As short as the longest common subsequence allows.
    const { added, removed } = diffStats(ops);
    assert.equal(added + removed, a.length + b.length - 2 * lcs(a, b), `${a} -> ${b}`);
  }
});

test('beyond the limit the middle is replaced whole, still correct', () => {
  const a = Array.from({ length: 50 }, (_, i) => `a${i}`).join('\n');
  const b = Array.from({ length: 50 }, (_, i) => `b${i}`).join('\n');
  const ops = diffLines(`same\n${a}\nend\n`, `same\n${b}\nend\n`, { limit: 10 });
  assert.equal(ops[0].type, 'same');
  assert.equal(ops[ops.length - 1].text, 'end');
  assert.deepEqual(diffStats(ops), { added: 50, removed: 50 });
});

test('a large file with one change is quick and exact', () => {
  const lines = Array.from({ length: 20000 }, (_, i) => `line ${i}`);
  const changed = [...lines];
  changed[10000] = 'changed';
  const ops = diffLines(lines.join('\n'), changed.join('\n'));
  assert.deepEqual(diffStats(ops), { added: 1, removed: 1 });
});

test('hunks keep three lines of context and merge close changes', () => {
  const before = Array.from({ length: 30 }, (_, i) => `l${i + 1}`);
  const after = [...before];
  after[4] = 'five';       // line 5
  after[10] = 'eleven';    // line 11: 5 unchanged lines apart, merged
  after[25] = 'twenty-six'; // line 26: far, a hunk of its own
  const hunks = diffHunks(diffLines(before.join('\n'), after.join('\n')));
  assert.equal(hunks.length, 2);
  assert.equal(hunks[0].oldStart, 2);
  assert.equal(hunks[0].newStart, 2);
  assert.deepEqual(hunks[0].lines.map((l) => l.text),
    ['l2', 'l3', 'l4', 'l5', 'five', 'l6', 'l7', 'l8', 'l9', 'l10', 'l11', 'eleven', 'l12', 'l13', 'l14']);
  assert.equal(hunks[1].oldStart, 23);
  assert.deepEqual(hunks[1].lines.map((l) => `${l.type}:${l.oldNo}:${l.newNo}`),
    ['same:23:23', 'same:24:24', 'same:25:25', 'del:26:0', 'add:0:26', 'same:27:27', 'same:28:28', 'same:29:29']);
  assert.deepEqual(diffHunks(diffLines('a\n', 'a\n')), []);
  const created = diffHunks(diffLines('', 'x\ny\n'));
  assert.equal(created.length, 1);
  assert.equal(created[0].oldStart, 1);
  assert.deepEqual(created[0].lines.map((l) => l.type), ['add', 'add']);
});

test('changes exactly twice the context apart share one hunk, one line more splits them', () => {
  const before = Array.from({ length: 30 }, (_, i) => `l${i + 1}`);
  for (const [second, hunks] of [[12, 1], [13, 2]]) {
    const after = [...before];
    after[4] = 'five'; // line 5
    after[second - 1] = `changed ${second}`; // 6 or 7 unchanged lines later
    const got = diffHunks(diffLines(before.join('\n'), after.join('\n')));
    assert.equal(got.length, hunks, `second change at line ${second}`);
    if (hunks === 1) {
      assert.deepEqual(got[0].lines.filter((l) => l.type === 'same').map((l) => l.text),
        ['l2', 'l3', 'l4', 'l6', 'l7', 'l8', 'l9', 'l10', 'l11', 'l13', 'l14', 'l15']);
    }
  }
});
