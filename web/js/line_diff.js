// A line diff for showing what an edit changed: the shortest edit script of
// two texts by lines (Myers' algorithm, after cutting the common head and
// tail), and its grouping into hunks with a few lines of context. Pure: no
// page or library needed, so it is tested in plain node.

// The lines of a text; a final line feed does not start another line.
export function splitLines(text) {
  const s = String(text ?? '');
  if (s === '') return [];
  const lines = s.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

// The shortest edit script of the middle parts a[lo..ahi) and b[lo..bhi),
// or null when it needs more than `limit` changes.
function myers(a, b, limit) {
  const n = a.length;
  const m = b.length;
  const max = n + m;
  const offset = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace = [];
  for (let d = 0; d <= Math.min(max, limit); d++) {
    trace.push(v.slice(offset - d - 1, offset + d + 2));
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1])
        ? v[offset + k + 1]
        : v[offset + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) { x++; y++; }
      v[offset + k] = x;
      if (x >= n && y >= m) return backtrack(a, b, trace);
    }
  }
  return null;
}

function backtrack(a, b, trace) {
  const ops = [];
  let x = a.length;
  let y = b.length;
  for (let d = trace.length - 1; d >= 0; d--) {
    const w = trace[d];
    const at = (k) => w[k + d + 1];
    const k = x - y;
    const prevK = k === -d || (k !== d && at(k - 1) < at(k + 1)) ? k + 1 : k - 1;
    const prevX = at(prevK);
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      ops.push({ type: 'same', text: a[x - 1] });
      x--; y--;
    }
    if (d > 0) {
      if (x === prevX) ops.push({ type: 'add', text: b[y - 1] });
      else ops.push({ type: 'del', text: a[x - 1] });
    }
    x = prevX;
    y = prevY;
  }
  return ops.reverse();
}

// [{type: 'same' | 'del' | 'add', text}] turning `before` into `after`.
// Beyond `limit` changes the middle is shown as removed and then added.
export function diffLines(before, after, { limit = 2000 } = {}) {
  const a = splitLines(before);
  const b = splitLines(after);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head &&
         a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const midA = a.slice(head, a.length - tail);
  const midB = b.slice(head, b.length - tail);
  const middle = myers(midA, midB, limit) ||
    [...midA.map((text) => ({ type: 'del', text })), ...midB.map((text) => ({ type: 'add', text }))];
  return [
    ...a.slice(0, head).map((text) => ({ type: 'same', text })),
    ...middle,
    ...a.slice(a.length - tail).map((text) => ({ type: 'same', text })),
  ];
}

// The changes with `context` unchanged lines around each, as hunks
// {oldStart, newStart, lines: [{type, text, oldNo, newNo}]}; line numbers
// count from 1 (0 where a line is absent on that side).
export function diffHunks(ops, context = 3) {
  const numbered = [];
  let oldNo = 0;
  let newNo = 0;
  for (const op of ops) {
    if (op.type !== 'add') oldNo++;
    if (op.type !== 'del') newNo++;
    numbered.push({ ...op, oldNo: op.type === 'add' ? 0 : oldNo, newNo: op.type === 'del' ? 0 : newNo });
  }
  const hunks = [];
  let current = null;
  let lastChange = -Infinity;
  numbered.forEach((line, i) => {
    if (line.type === 'same') return;
    const from = Math.max(0, i - context);
    if (current && from <= lastChange + context + 1) {
      for (let j = lastChange + 1; j <= i; j++) current.lines.push(numbered[j]);
    } else {
      if (current) current.lines.push(...numbered.slice(lastChange + 1, Math.min(numbered.length, lastChange + 1 + context)));
      current = { lines: numbered.slice(from, i + 1) };
      hunks.push(current);
    }
    lastChange = i;
  });
  if (current) current.lines.push(...numbered.slice(lastChange + 1, Math.min(numbered.length, lastChange + 1 + context)));
  for (const h of hunks) {
    const before = numbered.slice(0, numbered.indexOf(h.lines[0]));
    h.oldStart = before.filter((l) => l.type !== 'add').length + 1;
    h.newStart = before.filter((l) => l.type !== 'del').length + 1;
  }
  return hunks;
}

// Counts of added and removed lines.
export function diffStats(ops) {
  let added = 0;
  let removed = 0;
  for (const op of ops) {
    if (op.type === 'add') added++;
    else if (op.type === 'del') removed++;
  }
  return { added, removed };
}
