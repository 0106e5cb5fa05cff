// The route table. Paths are matched exactly as they stand in the request
// line, first match wins; GET paths without a route are web files. GET
// routes that reach another server or write a file are registered as
// effectful: pages of other sites may not start them (core/router.h).
// Routes that change what the agent may do, where the model is and with
// which key, or what runs as the program are privileged: they need the
// session token (core/session_token.h), which only the user's own page and
// scripts know; raising access does too (post_access).
#include "api/routes.h"

#include "model/model_client.h"
#include "api/approval_routes.h"
#include "api/chat_routes.h"
#include "api/chat_stream_routes.h"
#include "api/dashboard_routes.h"
#include "api/edit_routes.h"
#include "api/file_routes.h"
#include "api/project_routes.h"
#include "api/settings_routes.h"
#include "api/update_routes.h"
#include "agent/tools/registry.h"
#include "core/app_error.h"
#include "core/app_version.h"
#include "core/session_token.h"
#include "core/settings.h"
#include "core/users.h"
#include "workspace/request_scope.h"
#include "workspace/chat_store.h"
#include "workspace/command_sandbox.h"
#include "workspace/projects.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

// A route that only the user's own page and scripts may call: refused
// (403) without the session token, before the route sees the request.
RouteFn privileged(RouteFn fn) {
  return [fn = std::move(fn)](Handler& h) {
    require_session_token(h);
    fn(h);
  };
}

// A route that acts for the user who asks: the request's scope is built
// here, once per request, from the user headers, and handed down.
using ScopedRouteFn = void (*)(Handler& h, RequestScope& rq);

RouteFn scoped(ScopedRouteFn fn) {
  return [fn](Handler& h) {
    RequestScope rq = RequestScope::from_headers(h.header(USER_HEADER), h.header(LEGACY_USER_HEADER));
    fn(h, rq);
  };
}

void get_config(Handler& h, RequestScope& rq) {
  Json out = Json::object();
  add_project_keys(rq, out);
  out["projects"] = list_projects_with_chats(rq);
  out["recent_projects"] = load_recent_projects(rq);
  add_setup_keys(rq, out);
  out["chat_store"] = chat_dir(rq).string();
  out["user"] = Json::object({{"id", rq.user_id()}});
  out["tools"] = tool_catalog();
  h.send_json(out);
}

// commands_confined: commands without full access run in the sandbox (the
// kernel offers Landlock); without it they are refused. command_isolation:
// how the sandbox holds on this kernel.
void get_access(Handler& h, RequestScope& rq) {
  Isolation isolation = command_isolation();
  h.send_json({{"full_access", rq.full_access()},
               {"allow_commands", rq.commands_allowed()},
               {"commands_confined", isolation.landlock_abi > 0},
               {"command_network", settings().command_network},
               {"command_isolation",
                {{"landlock_abi", isolation.landlock_abi},
                 {"namespaces", isolation.namespaces},
                 {"network", settings().command_network ? "open" : isolation.network},
                 {"processes", isolation.processes}}}});
}

// The access level: "full_access" as before (absent counts as off), and the
// user's own "allow_commands" when the body has it (commands confined to the
// project without full access). Raising either needs the session token;
// lowering does not.
void post_access(Handler& h, RequestScope& rq) {
  const Json& body = h.body();
  if (body.contains("allow_commands") && !body.at("allow_commands").is_boolean())
    throw AppError("allow_commands должен быть true или false.", 400);
  bool raises = (body.contains("full_access") && json_truthy(body.at("full_access"))) ||
                (body.contains("allow_commands") && body.at("allow_commands").get<bool>());
  if (raises) require_session_token(h);
  Json state = rq.state();
  state["full_access"] = json_truthy(body.contains("full_access") ? body.at("full_access") : Json());
  if (body.contains("allow_commands")) state["allow_commands"] = body.at("allow_commands");
  rq.save_state(std::move(state));
  bool full = rq.full_access();
  h.send_json({{"full_access", full}, {"allow_commands", rq.commands_allowed() || full}});
}

}  // namespace

Router build_routes() {
  Router r;
  // GET
  r.add("GET", "/api/config", scoped(get_config));
  r.add("GET", "/api/health", scoped(get_health_route), RouteKind::Effectful);  // the model server
  r.add_quick("/api/settings", get_settings_route);
  r.add("GET", "/api/models", [](Handler& h) { h.send_json(get_models()); },
        RouteKind::Effectful);  // the model server
  r.add_quick("/api/access", scoped(get_access));
  r.add_quick("/api/approvals", scoped(get_approvals_route));
  r.add("GET", "/api/projects", scoped(get_projects_route));
  r.add("GET", "/api/projects/browse", scoped(get_browse_route));
  r.add("GET", "/api/chats", scoped(get_chats_route));
  r.add_prefix("GET", "/api/chats/", scoped(get_chat_edits_route), "/edits");
  r.add_prefix("GET", "/api/chats/", scoped(get_chat_route));
  r.add("GET", "/api/edits/backup", scoped(get_edit_backup_route));
  r.add("GET", "/api/tree", scoped(get_tree_route));
  r.add("GET", "/api/file", scoped(get_file_route));
  r.add("GET", "/api/search", scoped(get_search_route));
  // The GPU host (or the model relay) and the model server.
  r.add("GET", "/api/dashboard", scoped(get_dashboard_route), RouteKind::Effectful);
  // The update server; the download also writes the file it hands out.
  r.add("GET", "/api/update", get_update_route, RouteKind::Effectful);
  r.add("GET", "/api/update/download", get_update_download_route, RouteKind::Effectful);
  // POST
  r.add("POST", "/api/chat", scoped(post_chat_route));
  r.add("POST", "/api/chat/stream", scoped(stream_chat));
  r.add("POST", "/api/chat/stop", scoped(post_chat_stop_route));
  r.add("POST", "/api/chat/approve", privileged(scoped(post_chat_approve_route)));
  r.add("POST", "/api/approvals", privileged(scoped(post_approvals_route)));
  r.add("POST", "/api/settings", privileged(post_settings_route));
  r.add("POST", "/api/settings/check", post_settings_check_route);  // only tries an address
  r.add("POST", "/api/projects/open", scoped(post_open_project_route));
  r.add("POST", "/api/projects/pick", scoped(post_pick_project_route));
  r.add("POST", "/api/files/pick", scoped(post_pick_file_route));
  r.add("POST", "/api/access", scoped(post_access));
  r.add("POST", "/api/chats", scoped(post_chats_route));
  r.add_prefix("POST", "/api/chats/", scoped(post_rename_chat_route), "/rename");
  r.add("POST", "/api/file", scoped(post_file_route));
  r.add("POST", "/api/reset", scoped(post_reset_route));
  r.add("POST", "/api/edits/revert", scoped(post_edit_revert_route));
  r.add("POST", "/api/update/install", privileged(post_update_install_route));
  // DELETE
  r.add_prefix("DELETE", "/api/chats/", scoped(delete_chat_route));
  r.add("DELETE", "/api/projects", scoped(delete_project_route));
  return r;
}

}  // namespace halvane
