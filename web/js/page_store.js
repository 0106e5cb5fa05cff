// The page's state as a small store: every action goes through pageReducer
// into the state at once, so an effect that dispatched reads the new state
// right after (getState), and the page renders once for the actions of one
// task. usePageStore gives App the state of its render and the store, the
// same for the page's whole life.
import { useEffect, useRef, useState } from '../vendor/libs.js';
import { pageReducer } from './page_reducer.js';

export function createPageStore(initial) {
  let state = initial;
  const listeners = new Set();
  return {
    getState: () => state,
    dispatch(action) {
      const next = pageReducer(state, action);
      if (next === state) return;
      state = next;
      for (const listener of [...listeners]) listener(state);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// init() gives the first state. Answers [state, store].
export function usePageStore(init) {
  const store = useRef(null);
  if (!store.current) store.current = createPageStore(init());
  const [state, setState] = useState(store.current.getState);
  useEffect(() => {
    // Actions dispatched before this effect ran are caught up on.
    setState(store.current.getState());
    return store.current.subscribe(setState);
  }, []);
  return [state, store.current];
}
