// One chat turn of the agent: the user's message goes into the chat, the
// model is asked with the tools offered, the tools it calls are run, and so
// on until it answers without a call or the step limit asks for a final
// answer; the chat record is then saved. The request is read once for every
// way in (agent/turn_request.h): a new message, an edited one, or going on
// with an answer that ended early. `chat_agent` answers whole;
// `chat_agent_stream` streams the model's words and reports every step as an
// event. Both run the same turn, take the one-turn-per-chat guard and can be
// stopped.
//
// The model and the settings come in as TurnServices: the routes pass the
// model server and the process-wide settings, tests a fake model and values
// of their own.
#pragma once

#include "agent/agent_settings.h"
#include "agent/turn_channel.h"
#include "core/json.h"
#include "model/chat_model.h"
#include "workspace/request_scope.h"

namespace halvane {

inline constexpr const char* FINAL_ANSWER_FALLBACK =
    "I could not produce a final answer from the collected tool context.";
inline constexpr const char* STREAM_FINAL_ANSWER_FALLBACK =
    "Не смог собрать финальный ответ из уже полученного контекста.";

// What a turn works with. Keeps a reference to the model, which outlives
// every turn.
struct TurnServices {
  ChatModel& model;
  AgentSettings settings;
};
// The model server and the settings as they are now.
TurnServices live_turn_services();

// POST /api/chat: the whole turn; the response body
// {session_id, chat, model, answer, steps, workspace, timestamp}, or
// {chat, ended: "stopped"} when the user stopped it.
Json chat_agent(RequestScope& rq, const Json& body, const TurnServices& services = live_turn_services());

// POST /api/chat/stream: the same turn with events chat, status, token,
// reasoning, tool_delta, replace, tool_start, tool_end, step_limit and done;
// returns the done body. One turn at a time per chat (AppError 409 while
// another runs, for either way in).
//
// A turn that ends early keeps what the model wrote: the user's Stop
// (request_turn_stop) saves the answer so far marked `ended` "stopped" and
// sends `stopped` {chat, ended} as the last event; a client that left
// (asked while the model is silent, and found by every event written) or a
// failure after some text or a tool step saves it marked "interrupted" (a
// failure with its `error`). Tool calls that did not run get a result that
// says so. With `continue` true and the chat's `session_id`, the chat's last
// answer, which ended early, is taken up again: the model is asked to go on,
// and the new text is added to the old, in the same visible message; the
// `chat` event then carries `continued` {content, steps, thoughts}.
//
// A tool call of a category the user asks to approve (GET/POST
// /api/approvals) first sends `approval` {id, step, tool, args, preview} and
// waits for POST /api/chat/approve (or Stop, or 30 minutes, which count as
// declined), then `approval_end` {id, approved, outcome}; a declined call does
// not run and its result starts "Пользователь отклонил". From that wait on, a
// departed client no longer stops the turn. The whole answer (chat_agent)
// cannot ask: such a call does not run and its result says why.
Json chat_agent_stream(RequestScope& rq, const Json& body, TurnChannel& channel,
                       const TurnServices& services = live_turn_services());

}  // namespace halvane
