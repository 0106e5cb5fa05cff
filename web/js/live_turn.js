// The live turn as a small store outside the page's state: every event goes
// through turnReducer into `latest` at once, so the stream never reads a
// stale turn, and the store tells its subscribers at most once per animation
// frame, however fast tokens arrive. A turn that starts or goes away is told
// at once. A component subscribes to the part of the turn it shows
// (useTurn's select) and renders again only when that part changed: the
// page follows the turn's outline (whether there is one, its steps, its
// failure), the message list the whole turn, so a token renders the list and
// its answer, not the rest of the page.
import { useCallback, useEffect, useRef, useState } from '../vendor/libs.js';
import { turnReducer } from './turn_reducer.js';

export function createTurnStore() {
  const latest = { current: null };
  const listeners = new Set();
  let shown = null;
  let frame = 0;
  const publish = () => {
    frame = 0;
    shown = latest.current;
    for (const listener of [...listeners]) listener(shown);
  };
  return {
    latest,
    // The turn as last told to subscribers.
    get: () => shown,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dispatch(event) {
      const next = turnReducer(latest.current, event);
      if (next === latest.current) return;
      latest.current = next;
      if (!next || event.type === 'start') {
        cancelAnimationFrame(frame);
        publish();
        return;
      }
      if (frame) return;
      frame = requestAnimationFrame(() => {
        if (latest.current) publish(); else frame = 0;
      });
    },
  };
}

const whole = (turn) => turn;

// Objects are the same when their fields are (one level deep).
function same(a, b) {
  if (a === b) return true;
  if (!a || !b || typeof a !== 'object' || typeof b !== 'object') return false;
  for (const key in a) if (a[key] !== b[key]) return false;
  for (const key in b) if (!(key in a)) return false;
  return true;
}

// select(turn) of the store's turn; the component renders again when it
// changes. `select` must be the same function for the component's life.
export function useTurn(store, select = whole) {
  const [, bump] = useState(0);
  const selected = select(store.get());
  const current = useRef(selected);
  current.current = selected;
  useEffect(() => {
    const check = (turn) => {
      if (!same(select(turn), current.current)) bump((n) => n + 1);
    };
    check(store.get());
    return store.subscribe(check);
  }, [store]);
  return selected;
}

// What the page itself shows of the turn (see App): null without one.
const outline = (turn) => turn && { steps: turn.steps, error: turn.error };

// Answers [outline, dispatch, latest, store]: the turn's outline for the
// page, the one function that changes the turn (the same for the page's
// whole life), a ref to the turn as of the last event, and the store the
// message list subscribes to.
export function useLiveTurn() {
  const store = useRef(null);
  if (!store.current) store.current = createTurnStore();
  const shown = useTurn(store.current, outline);
  const dispatch = useCallback((event) => store.current.dispatch(event), []);
  return [shown, dispatch, store.current.latest, store.current];
}
