// One chat turn of the agent: the user's message goes into the chat, the
// model is asked with the tools offered, the tools it calls are run, and so
// on until it answers without a call or the step limit asks for a final
// answer; the chat record is then saved. `chat_agent` answers once;
// `chat_agent_stream` reports every step through an event writer and can
// replace an earlier user message of the chat (edit and continue). Both run
// the same loop; the whole answer's observer does nothing, the stream's
// writes each step as an event.
#pragma once

#include <functional>

#include "core/json.h"
#include "model/model_client.h"
#include "workspace/request_scope.h"

namespace halvane {

inline constexpr const char* FINAL_ANSWER_FALLBACK =
    "I could not produce a final answer from the collected tool context.";
inline constexpr const char* STREAM_FINAL_ANSWER_FALLBACK =
    "Не смог собрать финальный ответ из уже полученного контекста.";

// The conversation cut to MAX_SESSION_MESSAGES entries: the system message
// and the latest others.
Json trim_session(const Json& messages);
// A fresh model conversation rebuilt from the visible messages (user and
// assistant texts only; attachments read anew).
Json llm_messages_from_visible(const RequestScope& rq, const Json& visible);

// POST /api/chat: the whole turn; the response body
// {session_id, chat, model, answer, steps, workspace, timestamp}.
Json chat_agent(RequestScope& rq, const Json& body);
// POST /api/chat/stream: the same turn with events chat, status, token,
// tool_delta, replace, tool_start, tool_end and done; returns the done body.
// One turn at a time per chat (AppError 409 while another runs).
//
// A turn that ends early keeps what the model wrote: the user's Stop
// (request_turn_stop) saves the answer so far marked `ended` "stopped" and
// sends `stopped` {chat, ended} as the last event; a client that left
// (`client_left`, asked at every event and while the model is silent) or a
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
Json chat_agent_stream(RequestScope& rq, const Json& body, const EmitFn& emit,
                       const std::function<bool()>& client_left = {});

}  // namespace halvane
