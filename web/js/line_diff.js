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
  // Line numbers on both sides, and how many lines of each side come
  // before each position (where a hunk starting there starts).
  const numbered = [];
  let oldNo = 0;
  let newNo = 0;
  for (const op of ops) {
    const oldStart = oldNo + 1;
    const newStart = newNo + 1;
    if (op.type !== 'add') oldNo++;
    if (op.type !== 'del') newNo++;
    numbered.push({ type: op.type, text: op.text, oldNo: op.type === 'add' ? 0 : oldNo,
                    newNo: op.type === 'del' ? 0 : newNo, oldStart, newStart });
  }
  const line = ({ type, text, oldNo: o, newNo: n }) => ({ type, text, oldNo: o, newNo: n });
  const hunks = [];
  let current = null;
  let last = -1;  // index of the last change in the current hunk
  const close = () => {
    const end = Math.min(numbered.length, last + 1 + context);
    for (let j = last + 1; j < end; j++) current.lines.push(line(numbered[j]));
  };
  for (let i = 0; i < numbered.length; i++) {
    if (numbered[i].type === 'same') continue;
    if (current && i - last - 1 <= 2 * context) {
      for (let j = last + 1; j <= i; j++) current.lines.push(line(numbered[j]));
    } else {
      if (current) close();
      const from = Math.max(0, i - context);
      current = { oldStart: numbered[from].oldStart, newStart: numbered[from].newStart, lines: [] };
      for (let j = from; j <= i; j++) current.lines.push(line(numbered[j]));
      hunks.push(current);
    }
    last = i;
  }
  if (current) close();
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
