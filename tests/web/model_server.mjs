// A scripted Ollama-compatible model server for the browser tests: answers
// are queued by the test and streamed as server-sent-event chunks, the way
// a real server sends them; every chat request is recorded, and the path of
// every request of any kind. Switches make it fail the way real servers do:
// `refuseKey` answers every request 401 (a key it does not take), `chatError`
// ({ status, body }) answers chat requests so (a model it lacks: 404), and
// `silent` takes requests and never answers them.
import http from 'node:http';

export class ModelServer {
  constructor() {
    this.turns = [];
    this.requests = [];
    this.paths = [];
    this.running = [];
    this.models = ['coder:7b'];
    this.refuseKey = false;
    this.chatError = null;
    this.silent = false;
    this.contextLength = 32768;  // what "/api/show" says of every model
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  // On a free port, or on `port` (a test that starts the server late).
  async start(port = 0) {
    await new Promise((resolve) => this.server.listen(port, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
  }

  stop() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(resolve));
  }

  // { pieces: [...texts], toolCalls: [{ name, arguments }], delayMs, hold }: with
  // hold (a promise), the answer stays open after its last piece until it settles.
  push(turn) {
    this.turns.push(turn);
  }

  handle(req, res) {
    this.paths.push(req.url);
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (this.silent) return;  // the connection stays open until the client gives up or stop()
      if (this.refuseKey) return this.json(res, { error: 'unauthorized' }, 401);
      if (req.url === '/api/tags') {
        return this.json(res, { models: this.models.map((name) => ({ name, size: 1, modified_at: '2026-12-01T00:00:00Z' })) });
      }
      if (req.url === '/api/version') return this.json(res, { version: '0.13.0' });
      if (req.url === '/api/ps') return this.json(res, { models: this.running });
      if (req.url === '/api/show') return this.json(res, { model_info: { 'test.context_length': this.contextLength } });
      if (req.url !== '/v1/chat/completions') return this.json(res, {}, 404);
      const request = JSON.parse(body);
      this.requests.push(request);
      if (this.chatError) return this.json(res, this.chatError.body, this.chatError.status);
      const turn = this.turns.shift() || { pieces: ['ok'] };
      if (!request.stream) {
        const message = { role: 'assistant', content: (turn.pieces || []).join('') };
        return this.json(res, { choices: [{ index: 0, message, finish_reason: 'stop' }] });
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const chunks = [];
      for (const piece of turn.pieces || []) chunks.push({ content: piece });
      (turn.toolCalls || []).forEach((call, index) => chunks.push({
        tool_calls: [{ index, id: `call_${index}`, type: 'function', function: { name: call.name, arguments: call.arguments } }],
      }));
      let i = 0;
      const next = () => {
        if (res.destroyed) return;
        if (i >= chunks.length) {
          const finish = () => {
            if (res.destroyed) return;
            res.write(`data: ${JSON.stringify({ id: 'x', object: 'chat.completion.chunk', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
            res.end('data: [DONE]\n\n');
          };
          if (turn.hold) turn.hold.then(finish); else finish();
          return;
        }
        const delta = { role: 'assistant', ...chunks[i++] };
        res.write(`data: ${JSON.stringify({ id: 'x', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: null }] })}\n\n`);
        if (turn.delayMs) setTimeout(next, turn.delayMs); else setImmediate(next);
      };
      next();
    });
  }

  json(res, value, status = 200) {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(value));
  }
}
