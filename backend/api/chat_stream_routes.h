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

}  // namespace halvane
