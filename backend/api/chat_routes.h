// HTTP routes of the chat store: list, create, open, rename and delete chats,
// and the reset of the current chat.
#pragma once

#include "core/http_server.h"
#include "workspace/request_scope.h"

namespace halvane {

void get_chats_route(Handler& h, RequestScope& rq);
void post_chats_route(Handler& h, RequestScope& rq);
void get_chat_route(Handler& h, RequestScope& rq);
void post_rename_chat_route(Handler& h, RequestScope& rq);
void delete_chat_route(Handler& h, RequestScope& rq);
void post_reset_route(Handler& h, RequestScope& rq);

}  // namespace halvane
