// One chat turn of the agent: the user's message goes into the chat, the
// model is asked with the tools offered, the tools it calls are run, and so
// on until it answers without a call or the step limit asks for a final
// answer; the chat record is then saved. `chat_agent` answers once;
// `chat_agent_stream` reports every step through an event writer and can
// replace an earlier user message of the chat (edit and continue). Both run
// the same loop; the whole answer's observer does nothing, the stream's
// writes each step as an event.
#pragma once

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
Json chat_agent_stream(RequestScope& rq, const Json& body, const EmitFn& emit);

}  // namespace halvane
