// HTTP routes of the user's approvals: which categories of the agent's
// actions wait for the user (GET and POST /api/approvals, kept in the user's
// state) and the decision on a step a running turn waits on
// (POST /api/chat/approve).
#pragma once

#include "core/http_server.h"
#include "workspace/request_scope.h"

namespace halvane {

void get_approvals_route(Handler& h, RequestScope& rq);
void post_approvals_route(Handler& h, RequestScope& rq);
void post_chat_approve_route(Handler& h, RequestScope& rq);

}  // namespace halvane
