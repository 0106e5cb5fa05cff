// HTTP route of the dashboard page: the cached snapshot of the GPU host and
// the model server.
#pragma once

#include "core/http_server.h"
#include "workspace/request_scope.h"

namespace halvane {

// GET /api/dashboard: always 200; failures are inside the snapshot.
void get_dashboard_route(Handler& h, RequestScope& rq);

}  // namespace halvane
