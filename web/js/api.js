// The JSON API client: every call answers the parsed body or throws ApiError
// with the backend's own message (and its whole answer in `data`); without
// one, with the page's own Russian message of what failed and what to do.
// Every request carries the session token (js/session_token.js).
import { tokenHeaders } from './session_token.js';

export const NO_SERVER = 'Сервер Halvane не отвечает. Проверьте, что Halvane запущен, и повторите действие.';

// The message of an answer that failed without the backend's own.
export function httpFailure(status) {
  return `Сервер Halvane ответил ошибкой ${status}. Повторите действие; если ошибка не уходит, перезапустите Halvane.`;
}

export class ApiError extends Error {
  constructor(message, status, data = null) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

async function call(method, path, body) {
  const init = { method, headers: tokenHeaders() };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    throw new ApiError(NO_SERVER, 0);
  }
  let data = null;
  try {
    data = await response.json();
  } catch (e) {
    data = null;
  }
  if (!response.ok) throw new ApiError((data && data.error) || httpFailure(response.status), response.status, data);
  return data;
}

export const api = {
  get: (path) => call('GET', path),
  post: (path, body = {}) => call('POST', path, body),
  del: (path) => call('DELETE', path),
};

export const q = (value) => encodeURIComponent(value);
