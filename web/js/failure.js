// What a failure to reach or use the model server means to the user: the
// backend's own text (kept as it is, also the English ones such as "Ollama
// endpoint is not reachable at …") is sorted into a kind, with a Russian
// title and the next step. Plain functions: no page state, no requests.
//
// Kinds: "unreachable" (no connection to the address), "timeout" (connected,
// no answer in time), "key_missing" / "key_refused" (the server wants a key:
// none is set / it refused the one set), "model_missing" (the server lacks
// the model), "other" (anything else: the backend's text is the title).

const KEY_REFUSED = 'Невалидный API-ключ';
const NOT_REACHABLE = /not reachable at (\S+?):\s/i;
const NOT_REACHED = /not reachable at/i;
// curl's texts of a connection that was never made.
const NO_CONNECTION = /could not resolve|couldn't resolve|resolving timed out|couldn't connect|failed to connect|connection refused|connection timed out/i;
const TIMED_OUT = /timed out|timeout was reached/i;
const HTTP_404 = /^Ollama HTTP 404:\s*/;

// The message inside a model server's error body: {"error": "…"} or
// {"error": {"message": "…"}}; the body itself when it is no such JSON.
function serverMessage(body) {
  try {
    const parsed = JSON.parse(body);
    const error = parsed && parsed.error;
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
  } catch (e) { /* not JSON */ }
  return body;
}

// The model a "not found" names: model 'x', model "x" (also JSON-escaped),
// model «x»; '' when it names none.
function namedModel(message) {
  const m = /model\s+\\?['"‘“«]([^'"’”»\\]+)\\?['"’”»]/i.exec(message);
  return m ? m[1].trim() : '';
}

// The host (with its port) of an address, for "Серверу моделей <host> …".
function hostOf(endpoint) {
  try {
    return new URL(endpoint).host || endpoint;
  } catch (e) {
    return endpoint || '';
  }
}

function kindOf(text, context) {
  if (text.includes(KEY_REFUSED)) return context.keyConfigured ? 'key_refused' : 'key_missing';
  if (HTTP_404.test(text)) {
    const body = text.replace(HTTP_404, '');
    if (/model/i.test(body) || (/not found/i.test(body) && !/page not found/i.test(body))) return 'model_missing';
    return 'other';
  }
  // A connection that was never made is "unreachable", however it ended
  // (refused, no such host, or a connect that timed out); one made that
  // then brought no answer in time is a "timeout" (the backend may still
  // say "not reachable" for it).
  if (NO_CONNECTION.test(text)) return 'unreachable';
  if (TIMED_OUT.test(text)) return 'timeout';
  if (NOT_REACHED.test(text)) return 'unreachable';
  return 'other';
}

// text: the backend's error text; status: its HTTP status (0 when none);
// context: { endpoint (the model server's address), keyConfigured, model
// (the model asked for) }. Answers { kind, title, next, command?, detail }:
// detail is the backend's text as it came; command, when present, a line
// the user can copy and run.
export function classifyFailure(text, status = 0, context = {}) {
  const detail = String(text || '').trim();
  const kind = kindOf(detail, context);
  const out = { kind, title: '', next: '', detail };
  switch (kind) {
    case 'unreachable': {
      const at = NOT_REACHABLE.exec(detail);
      const endpoint = (at && at[1]) || context.endpoint || '';
      out.title = endpoint ? `Сервер моделей по адресу ${endpoint} недоступен.` : 'Сервер моделей недоступен.';
      out.next = 'Запустите его (например, ollama serve) или укажите другой адрес в настройках.';
      break;
    }
    case 'timeout':
      out.title = 'Сервер моделей слишком долго не отвечает.';
      out.next = 'Модель может ещё загружаться в память. Подождите немного и повторите.';
      break;
    case 'key_missing': {
      const host = hostOf(context.endpoint || '');
      out.title = host ? `Серверу моделей ${host} нужен API-ключ.` : 'Серверу моделей нужен API-ключ.';
      out.next = 'Введите ключ в настройках или выберите сервер моделей на этом компьютере.';
      break;
    }
    case 'key_refused':
      out.title = 'Сервер моделей отклонил API-ключ.';
      out.next = 'Введите действующий ключ в настройках.';
      break;
    case 'model_missing': {
      const model = namedModel(serverMessage(detail.replace(HTTP_404, ''))) || context.model || '';
      if (model) {
        out.title = `Модель «${model}» не установлена на сервере моделей.`;
        out.next = 'Установите её командой ниже или выберите другую модель из установленных (под полем сообщения).';
        out.command = `ollama pull ${model}`;
      } else {
        out.title = 'Нужной модели нет на сервере моделей.';
        out.next = 'Выберите другую модель из установленных (под полем сообщения).';
      }
      break;
    }
    default:
      out.title = detail || `Сервер моделей ответил ошибкой${status ? ` ${status}` : ''}.`;
  }
  return out;
}
