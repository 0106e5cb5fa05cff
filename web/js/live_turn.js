// The live turn as page state: every event goes through turnReducer into a
// ref at once, so the stream never reads a stale turn, and the page takes a
// fresh copy at most once per animation frame, however fast tokens arrive.
// A turn that starts or goes away shows at once.
import { useCallback, useRef, useState } from '../vendor/libs.js';
import { turnReducer } from './turn_reducer.js';

// Answers [turn, dispatch, latest]: the turn the page shows, the one
// function that changes it (the same for the page's whole life), and a ref
// to the turn as of the last event.
export function useLiveTurn() {
  const [turn, setTurn] = useState(null);
  const latest = useRef(null);
  const frame = useRef(0);
  const dispatch = useCallback((event) => {
    const next = turnReducer(latest.current, event);
    if (next === latest.current) return;
    latest.current = next;
    if (!next || event.type === 'start') {
      cancelAnimationFrame(frame.current);
      frame.current = 0;
      setTurn(next);
      return;
    }
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      if (latest.current) setTurn(latest.current);
    });
  }, []);
  return [turn, dispatch, latest];
}
