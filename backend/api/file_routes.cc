#include "api/file_routes.h"

#include "api/request_body.h"
#include "agent/tools/registry.h"
#include "workspace/sandbox.h"

namespace halvane {

void get_file_route(Handler& h, RequestScope& rq) {
  fs::path path = resolve_user_path(rq, h.query().get_or("path", ""));
  std::uintmax_t size = 0;
  std::string content = read_text_file(rq, path, &size);
  // The content may be megabytes: it is written into the answer once.
  std::string body;
  body.reserve(content.size() + content.size() / 16 + 256);
  body += "{\"path\":";
  body += json_dumps(Json(to_rel(rq, path)));
  body += ",\"content\":";
  append_json_string(body, content);
  body += ",\"size\":";
  body += std::to_string(size);
  body += '}';
  h.send_json_text(body);
}

void post_file_route(Handler& h, RequestScope& rq) {
  const Json& body = h.body();
  fs::path path = resolve_user_path(rq, body_text(body, "path"));
  h.send_json(write_text_file(rq, path, body_text(body, "content"), true));
}

void get_tree_route(Handler& h, RequestScope& rq) {
  Json args = Json::object();
  args["path"] = h.query().get_or("path", ".");
  if (auto depth = h.query().get("depth")) args["depth"] = *depth;
  args["include_hidden"] = false;
  h.send_json(list_files_tool(ToolContext{rq}, args));
}

void get_search_route(Handler& h, RequestScope& rq) {
  Json args = Json::object();
  args["query"] = h.query().get_or("query", "");
  args["path"] = h.query().get_or("path", ".");
  args["glob"] = h.query().get_or("glob", "*");
  args["max_results"] = 120;
  h.send_json(search_files_tool(ToolContext{rq}, args));
}

}  // namespace halvane
