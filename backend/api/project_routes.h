// HTTP routes of projects: the project list, folder browsing, opening,
// forgetting, and the native folder and file pickers.
#pragma once

#include "core/http_server.h"
#include "workspace/request_scope.h"

namespace halvane {

void get_projects_route(Handler& h, RequestScope& rq);
void get_browse_route(Handler& h, RequestScope& rq);
void post_open_project_route(Handler& h, RequestScope& rq);
void delete_project_route(Handler& h, RequestScope& rq);
void post_pick_project_route(Handler& h, RequestScope& rq);
void post_pick_file_route(Handler& h, RequestScope& rq);

}  // namespace halvane
