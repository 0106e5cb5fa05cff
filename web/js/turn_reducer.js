// The live turn of a chat as the answer streams in: the text so far, the
// tool steps, the drafts the model replaced ("thoughts"), whether it is
// still thinking, and how it ended. turnReducer is pure: it answers the next
// turn for one event and never touches the page; what else an event means
// (the chat record, files the agent wrote) is done by whoever dispatches it.
//
// Events: { type, data, at } where type is a stream event of /api/chat/stream
// ("chat", "status", "token", "reasoning", "replace", "tool_start",
// "tool_end", "step_limit", "approval", "approval_end", "error", "done",
// "stopped"; others leave the turn
// as it is) or one of the page's own: "start" (a new answer begins), "stop"
// (the user stopped it) and "clear" (another chat or a new one is shown).
// `at` is the moment the page got the event (milliseconds, any clock that
// only goes forward); the figures are measured with it. With no live turn,
// stream events change nothing.

export function newTurn(at = 0) {
  return {
    text: '', reasoning: '', steps: [], thoughts: [], thinking: true, error: '', stopped: false, finished: false,
    // Steps that asked for the user's approval: { question, outcome } (outcome
    // null while undecided, else "approved", "declined", "timed_out" or "stopped").
    approvals: [],
    startedAt: at, step: 0, maxSteps: 0, contextTokens: 0, contextLength: null, stepLimit: 0,
    // Streamed pieces (a piece of an Ollama stream is one token) and the time
    // between the pieces of one step, which tool runs and waits do not enter.
    pieces: 0, intervals: 0, streamMs: 0, lastPieceAt: 0, inStep: false,
  };
}

// The turn's figures after `n` more streamed pieces at `at` (the backend
// joins the pieces of one read from the model server into one event).
function piece(turn, at, n) {
  const timed = turn.inStep && at > 0 && turn.lastPieceAt > 0;
  n = Number.isInteger(n) && n > 1 ? n : 1;
  return {
    pieces: turn.pieces + n,
    intervals: turn.intervals + (timed ? n : n - 1),
    streamMs: turn.streamMs + (timed ? at - turn.lastPieceAt : 0),
    lastPieceAt: at,
    inStep: true,
  };
}

// Tokens per second so far; null until enough pieces were timed to say
// (a handful that arrived together says nothing about speed).
export function tokensPerSecond(turn) {
  if (!turn || turn.intervals < 5 || turn.streamMs < 200) return null;
  return turn.intervals / (turn.streamMs / 1000);
}

const ended = (turn, error) => ({ ...turn, error, thinking: false, finished: true });

export function turnReducer(turn, { type, data = {}, at = 0 }) {
  if (type === 'start') return newTurn(at);
  // The saved answer (whole, or stopped by the user) takes the turn's place.
  if (type === 'clear' || type === 'done' || type === 'stopped') return null;
  if (!turn) return turn;
  switch (type) {
    case 'chat': {
      // Going on with an answer that was cut off: it goes on in the live turn.
      const c = data.continued;
      if (!c) return turn;
      return { ...turn, text: c.content || '', steps: Array.isArray(c.steps) ? c.steps : [],
               thoughts: Array.isArray(c.thoughts) ? c.thoughts : [], reasoning: c.reasoning || '' };
    }
    case 'status':
      return {
        ...turn, thinking: true, inStep: false,
        step: data.step || turn.step, maxSteps: data.max_steps || turn.maxSteps,
        contextTokens: data.context_tokens ?? turn.contextTokens,
        contextLength: data.context_length ?? turn.contextLength,
      };
    case 'token':
      return { ...turn, ...piece(turn, at, data.pieces), text: turn.text + data.content, thinking: false };
    case 'reasoning':
      return { ...turn, ...piece(turn, at, data.pieces), reasoning: turn.reasoning + data.content };
    case 'step_limit':
      return { ...turn, stepLimit: data.max_steps || turn.maxSteps };
    case 'replace': {
      // The text shown so far was a draft: it is kept folded, the new text
      // takes its place.
      const draft = turn.text.trim();
      return { ...turn, thoughts: draft ? [...turn.thoughts, { kind: 'draft', content: draft }] : turn.thoughts,
               text: data.content || '', inStep: false };
    }
    case 'tool_start':
      return { ...turn, steps: [...turn.steps, { tool: data.tool, args: data.args }], thinking: false };
    case 'tool_end': {
      // The result takes the place of the first open call of that tool.
      const steps = [...turn.steps];
      const i = steps.findIndex((s) => s.ok === undefined && s.tool === data.tool);
      if (i >= 0) steps[i] = data; else steps.push(data);
      return { ...turn, steps };
    }
    case 'approval':
      return { ...turn, approvals: [...turn.approvals, { question: data, outcome: null }], thinking: false, inStep: false };
    case 'approval_end':
      return { ...turn, approvals: turn.approvals.map((a) => (a.question.id === data.id
        ? { ...a, outcome: data.outcome || (data.approved ? 'approved' : 'declined') } : a)) };
    case 'error':
      return ended(turn, data.error);
    case 'stop':
      // The user's own choice, not a failure: shown as a plain note.
      return { ...ended(turn, ''), stopped: true };
    default:
      return turn;
  }
}
