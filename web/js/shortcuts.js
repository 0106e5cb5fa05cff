// Keyboard: Alt+N new chat, Ctrl+K the message box, Alt+Up/Down the
// neighbouring chat, Esc stops a running answer, Ctrl+B the project panel.
import { useEffect, useRef } from '../vendor/libs.js';

// keys: { running(), stop(), newChat(), focusInput(), togglePanel(),
// neighbourChat(step) (false when there is no chat to go to) }, read anew
// on every key.
export function useShortcuts(keys) {
  const latest = useRef(keys);
  latest.current = keys;
  useEffect(() => {
    const onKey = (e) => {
      const k = latest.current;
      if (e.key === 'Escape' && k.running()) { e.preventDefault(); k.stop(); return; }
      if (e.altKey && (e.key === 'n' || e.key === 'N' || e.code === 'KeyN')) { e.preventDefault(); k.newChat(); return; }
      if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.code === 'KeyK')) { e.preventDefault(); k.focusInput(); return; }
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && (e.key === 'b' || e.code === 'KeyB')) {
        e.preventDefault();
        k.togglePanel();
        return;
      }
      if (e.altKey && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
        if (k.neighbourChat(e.key === 'ArrowUp' ? -1 : 1)) e.preventDefault();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
