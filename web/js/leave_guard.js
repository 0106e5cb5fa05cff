// Leaving the page (closing the window, reloading it) asks first while
// something would be lost: the browser's own question, through the page's
// beforeunload. ask() is read at that moment, so it may change at any time
// without a render.
import { useEffect, useRef } from '../vendor/libs.js';

export function useLeaveGuard(ask) {
  const latest = useRef(ask);
  latest.current = ask;
  useEffect(() => {
    const onUnload = (e) => { if (latest.current()) { e.preventDefault(); e.returnValue = ''; } };
    window.addEventListener('beforeunload', onUnload);
    return () => window.removeEventListener('beforeunload', onUnload);
  }, []);
}
