#include "api/dashboard_routes.h"

#include "dashboard/dashboard_snapshot.h"

namespace halvane {

void get_dashboard_route(Handler& h, RequestScope& rq) {
  Json snapshot = get_dashboard_metrics();
  // The snapshot is shared by every user; the access mode shown is the
  // asking user's own.
  if (snapshot.is_object() && snapshot.contains("app") && snapshot["app"].is_object()) {
    try {
      snapshot["app"]["full_access"] = rq.full_access();
    } catch (const std::exception&) {
      // an unreadable state file leaves what the snapshot says
    }
  }
  h.send_json(snapshot);
}

}  // namespace halvane
