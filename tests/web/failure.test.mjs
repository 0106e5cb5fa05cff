// Failures to reach or use the model server, in plain node: a table of the
// backend's texts, the kind each must be sorted into, and what the Russian
// title and next step must say (the address, the host, the model, the
// "ollama pull" line); the backend's text always stays as the detail.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { classifyFailure } from '../../web/js/failure.js';

const KEY = 'Невалидный API-ключ. Требуется новый ключ в настройках.';
const LOCAL = 'http://127.0.0.1:11434';
const RELAY = 'https://relay.example.com:8443';
const remote = { endpoint: RELAY, keyConfigured: false, model: 'coder:7b' };
const local = { endpoint: LOCAL, keyConfigured: false, model: 'coder:7b' };

// [case, text, status, context, kind, title must match, next must match]
const cases = [
  ['a remote server without a key', KEY, 401, remote, 'key_missing',
    /^Серверу моделей relay\.example\.com:8443 нужен API-ключ\.$/, /Введите ключ в настройках.*на этом компьютере/],
  ['a key the server refused', KEY, 401, { ...remote, keyConfigured: true }, 'key_refused',
    /^Сервер моделей отклонил API-ключ\.$/, /действующий ключ в настройках/],
  ['a key asked for with no address known', KEY, 401, {}, 'key_missing', /^Серверу моделей нужен API-ключ\.$/, /настройках/],
  ['the connection refused', `Ollama endpoint is not reachable at http://127.0.0.1:1: Couldn't connect to server. Start Ollama or the SSH tunnel, then retry.`,
    502, local, 'unreachable', /^Сервер моделей по адресу http:\/\/127\.0\.0\.1:1 недоступен\.$/, /ollama serve.*другой адрес в настройках/],
  ['the address of the text before the context\'s', 'Ollama endpoint is not reachable at https://relay.invalid: Could not resolve host: relay.invalid',
    502, local, 'unreachable', /по адресу https:\/\/relay\.invalid недоступен/, /ollama serve/],
  ['a lost stream after reconnecting', 'Ollama endpoint is not reachable at http://10.0.0.5:11434: Failed to connect to 10.0.0.5 port 11434 after 3 ms: '
    + 'Couldn\'t connect to server. Auto-reconnect was attempted; check logs/local-morva-auto-tunnel.err.log.',
    502, local, 'unreachable', /10\.0\.0\.5:11434 недоступен/, /ollama serve/],
  ['a bare curl text, the context\'s address', 'Connection refused', 502, local, 'unreachable',
    /^Сервер моделей по адресу http:\/\/127\.0\.0\.1:11434 недоступен\.$/, /ollama serve/],
  ['a bare curl text, no address at all', 'Failed to connect to host', 0, {}, 'unreachable', /^Сервер моделей недоступен\.$/, /ollama serve/],
  ['a connect that timed out is no connection', 'Ollama endpoint is not reachable at http://10.1.1.1:11434: Connection timed out after 5001 milliseconds',
    502, local, 'unreachable', /10\.1\.1\.1:11434 недоступен/, /ollama serve/],
  ['no answer to a check of an address', 'Ollama endpoint is not reachable at http://127.0.0.1:9: Operation timed out after 5000 milliseconds with 0 bytes received',
    504, local, 'timeout', /^Сервер моделей слишком долго не отвечает\.$/, /загружаться в память/],
  ['a connection cut by the server', 'Ollama endpoint is not reachable at http://127.0.0.1:9: Recv failure: Connection reset by peer',
    504, local, 'unreachable', /127\.0\.0\.1:9 недоступен/, /ollama serve/],
  ['no answer to the probe', 'Operation timed out after 5001 milliseconds with 0 bytes received', 0, local, 'timeout',
    /^Сервер моделей слишком долго не отвечает\.$/, /загружаться в память.*повторите/],
  ['curl\'s other timeout text', 'Timeout was reached', 500, local, 'timeout', /слишком долго/, /Подождите/],
  ['a stream gone quiet', 'timed out after 900 seconds without data', 500, local, 'timeout', /слишком долго/, /Подождите/],
  ['a model the server lacks (Ollama\'s own JSON)', `Ollama HTTP 404: {"error":"model 'qwen2.5-coder:7b' not found"}`, 502, local,
    'model_missing', /^Модель «qwen2\.5-coder:7b» не установлена на сервере моделей\.$/, /другую модель/],
  ['a model the server lacks (OpenAI-style body)', 'Ollama HTTP 404: {"error":{"message":"model \\"llama3:70b\\" not found, try pulling it first","type":"api_error"}}',
    502, local, 'model_missing', /«llama3:70b»/, /другую модель/],
  ['a model named in plain text', 'Ollama HTTP 404: model "big:32b" not found', 502, local, 'model_missing', /«big:32b»/, /другую модель/],
  ['a "not found" that names no model takes the context\'s', 'Ollama HTTP 404: {"error":"not found"}', 502, local,
    'model_missing', /«coder:7b»/, /другую модель/],
  ['a missing model, no name anywhere', 'Ollama HTTP 404: {"error":"model not found"}', 502, {}, 'model_missing',
    /^Нужной модели нет на сервере моделей\.$/, /другую модель/],
  ['a 404 of a server that is no model server', 'Ollama HTTP 404: 404 page not found', 502, local, 'other',
    /^Ollama HTTP 404: 404 page not found$/, /^$/],
  ['a server error', 'Ollama HTTP 500: {"error":"out of memory"}', 502, local, 'other', /^Ollama HTTP 500: \{"error":"out of memory"\}$/, /^$/],
  ['the backend\'s own Russian text', 'Сервер моделей не отвечает', 502, local, 'other', /^Сервер моделей не отвечает$/, /^$/],
  ['no text at all', '', 502, local, 'other', /^Сервер моделей ответил ошибкой 502\.$/, /^$/],
];

describe('classifyFailure', () => {
  for (const [name, text, status, context, kind, title, next] of cases) {
    test(name, () => {
      const f = classifyFailure(text, status, context);
      assert.equal(f.kind, kind);
      assert.match(f.title, title);
      assert.match(f.next, next);
      assert.equal(f.detail, text.trim(), 'the backend\'s text is kept as the detail');
      if (kind !== 'model_missing') assert.equal(f.command, undefined);
    });
  }

  test('a missing model gives the line that installs it, and only a named one', () => {
    const named = classifyFailure(`Ollama HTTP 404: {"error":"model 'qwen2.5-coder:7b' not found"}`, 502, local);
    assert.equal(named.command, 'ollama pull qwen2.5-coder:7b');
    assert.match(named.next, /ниже/);
    const fromContext = classifyFailure('Ollama HTTP 404: {"error":"not found"}', 502, { model: 'mine:1b' });
    assert.equal(fromContext.command, 'ollama pull mine:1b');
    assert.equal(classifyFailure('Ollama HTTP 404: {"error":"model not found"}', 502, {}).command, undefined);
  });

  test('every kind but "other" says something of its own in Russian', () => {
    for (const [, text, status, context, kind] of cases) {
      const f = classifyFailure(text, status, context);
      if (kind === 'other') continue;
      assert.notEqual(f.title, f.detail);
      assert.match(f.title, /[а-яё]/i);
      assert.match(f.next, /[а-яё]/i);
    }
  });
});
