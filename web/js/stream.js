// Reads the chat event stream of POST /api/chat/stream: each
// "event: <name>" / "data: <json>" frame is handed to onEvent as it arrives.
// Aborting the signal closes the connection; the backend stops the turn at
// its next event. A backend that cannot be reached throws NOT_REACHED, a
// connection lost while the answer streams CUT_OFF. A read that brings many
// events is handed on in slices of at most SLICE_MS, the page getting its
// turn between them, so that a burst of tokens never holds a frame back; an
// onEvent that answers a promise is waited for before the next event.
import { httpFailure } from './api.js';
import { tokenHeaders } from './session_token.js';

export const NOT_REACHED = 'Сервер Halvane не отвечает, сообщение не отправлено. Запустите Halvane снова и '
  + 'отправьте ещё раз: текст остался в поле ввода.';
export const CUT_OFF = 'Связь с сервером Halvane прервалась посреди ответа. Проверьте, что Halvane запущен, '
  + 'и обновите страницу (F5).';

const SLICE_MS = 8;
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

export async function streamChat(body, onEvent, signal) {
  let response;
  try {
    response = await fetch('/api/chat/stream', {
      method: 'POST',
      headers: { ...tokenHeaders(), 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      signal,
    });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new Error(NOT_REACHED);
  }
  if (!response.ok || !response.body) {
    let message = httpFailure(response.status);
    try {
      message = (await response.json()).error || message;
    } catch (e) { /* not JSON */ }
    onEvent('error', { status: response.status, error: message });
    return;
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    let value;
    let done;
    try {
      ({ value, done } = await reader.read());
    } catch (e) {
      if (e.name === 'AbortError') throw e;
      throw new Error(CUT_OFF);
    }
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    // Frames are cut out by position and the buffer trimmed once per read,
    // so a read that brings thousands of tokens costs one copy, not one each.
    let start = 0;
    let end;
    let sliceStart = performance.now();
    while ((end = buffer.indexOf('\n\n', start)) >= 0) {
      if (performance.now() - sliceStart > SLICE_MS) {
        await nextTask();
        sliceStart = performance.now();
      }
      const frame = buffer.slice(start, end);
      start = end + 2;
      let name = 'message';
      let data = '';
      for (const line of frame.split('\n')) {
        if (line.startsWith('event: ')) name = line.slice(7);
        else if (line.startsWith('data: ')) data += line.slice(6);
      }
      let parsed = null;
      try {
        parsed = JSON.parse(data);
      } catch (e) {
        continue;
      }
      const handled = onEvent(name, parsed);
      if (handled) await handled;
    }
    if (start > 0) buffer = buffer.slice(start);
  }
}
