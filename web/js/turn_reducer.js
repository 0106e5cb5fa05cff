// The live turn of a chat as the answer streams in: the text so far, the
// tool steps, the drafts the model replaced ("thoughts"), whether it is
// still thinking, and how it ended. turnReducer is pure: it answers the next
// turn for one event and never touches the page; what else an event means
// (the chat record, files the agent wrote) is done by whoever dispatches it.
//
// Events: { type, data } where type is a stream event of /api/chat/stream
// ("chat", "status", "token", "replace", "tool_start", "tool_end", "error",
// "done", "stopped"; others leave the turn as it is) or one of the page's own:
// "start" (a new answer begins), "stop" (the user stopped it) and "clear"
// (another chat or a new one is shown). With no live turn, stream events
// change nothing.

export function newTurn() {
  return { text: '', steps: [], thoughts: [], thinking: true, error: '', stopped: false, finished: false };
}

const ended = (turn, error) => ({ ...turn, error, thinking: false, finished: true });

export function turnReducer(turn, { type, data = {} }) {
  if (type === 'start') return newTurn();
  // The saved answer (whole, or stopped by the user) takes the turn's place.
  if (type === 'clear' || type === 'done' || type === 'stopped') return null;
  if (!turn) return turn;
  switch (type) {
    case 'chat': {
      // Going on with an answer that was cut off: it goes on in the live turn.
      const c = data.continued;
      if (!c) return turn;
      return { ...turn, text: c.content || '', steps: Array.isArray(c.steps) ? c.steps : [],
               thoughts: Array.isArray(c.thoughts) ? c.thoughts : [] };
    }
    case 'status':
      return { ...turn, thinking: true };
    case 'token':
      return { ...turn, text: turn.text + data.content, thinking: false };
    case 'replace': {
      // The text shown so far was a draft: it is kept folded, the new text
      // takes its place.
      const draft = turn.text.trim();
      return { ...turn, thoughts: draft ? [...turn.thoughts, { kind: 'draft', content: draft }] : turn.thoughts,
               text: data.content || '' };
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
    case 'error':
      return ended(turn, data.error);
    case 'stop':
      // The user's own choice, not a failure: shown as a plain note.
      return { ...ended(turn, ''), stopped: true };
    default:
      return turn;
  }
}
