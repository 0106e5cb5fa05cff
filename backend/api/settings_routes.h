// HTTP routes of the backend's own state: health (configuration, project and
// a probe of the model server), the public settings, the model key and the
// model server address the user chooses, and trying a model server address.
#pragma once

#include "core/http_server.h"
#include "workspace/request_scope.h"

namespace halvane {

Json public_settings();
// The keys the configuration and the health answers share, in their order:
// the current project (project_name, workspace, project), and the set-up
// (default_model ... full_access).
void add_project_keys(const RequestScope& rq, Json& out);
void add_setup_keys(const RequestScope& rq, Json& out);
Json get_health(const RequestScope& rq);

void get_health_route(Handler& h, RequestScope& rq);
void get_settings_route(Handler& h);
void post_settings_route(Handler& h);
void post_settings_check_route(Handler& h);

}  // namespace halvane
