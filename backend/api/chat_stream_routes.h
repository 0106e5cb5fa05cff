// HTTP routes of the conversation: one answer (POST /api/chat) and the
// streamed turn as server-sent events (POST /api/chat/stream).
#pragma once

#include "core/http_server.h"
#include "workspace/request_scope.h"

namespace halvane {

void post_chat_route(Handler& h, RequestScope& rq);
// Writes the event stream: "event: <name>", "data: <compact JSON>", an empty
// line; each event is sent at once. A failed turn ends with one "error" event.
void stream_chat(Handler& h, RequestScope& rq);
// POST /api/chat/stop {session_id}: asks the chat's running turn to stop; it
// saves what it has and ends its stream with "stopped". Answers {ok,
// stopping} (false when no turn of that chat runs).
void post_chat_stop_route(Handler& h, RequestScope& rq);

}  // namespace halvane
