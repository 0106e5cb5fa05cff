#include "api/dashboard_routes.h"

#include "dashboard/dashboard_snapshot.h"

namespace halvane {

void get_dashboard_route(Handler& h) { h.send_json(get_dashboard_metrics()); }

}  // namespace halvane
