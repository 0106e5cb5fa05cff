// The route table. Paths are matched exactly as they stand in the request
// line, first match wins; GET paths without a route are web files.
#include "agent/model_client.h"
#include "api/routes.h"
#include "core/settings.h"
#include "core/users.h"
#include "api/file_routes.h"

namespace halvane {

namespace {

void get_access(Handler& h) {
  h.send_json({{"full_access", has_full_access()}, {"allow_commands", settings().allow_commands}});
}

void post_access(Handler& h) {
  const Json& body = h.body();
  Json state = load_user_state();
  state["full_access"] = json_truthy(body.contains("full_access") ? body.at("full_access") : Json());
  save_user_state(std::move(state));
  bool full = has_full_access();
  h.send_json({{"full_access", full}, {"allow_commands", settings().allow_commands || full}});
}

}  // namespace

Router build_routes() {
  Router r;
  // GET
  r.add("GET", "/api/models", [](Handler& h) { h.send_json(get_models()); });
  r.add("GET", "/api/access", get_access);
  r.add("GET", "/api/tree", get_tree_route);
  r.add("GET", "/api/file", get_file_route);
  r.add("GET", "/api/search", get_search_route);
  // POST
  r.add("POST", "/api/access", post_access);
  r.add("POST", "/api/file", post_file_route);
  // DELETE
  return r;
}

}  // namespace halvane
