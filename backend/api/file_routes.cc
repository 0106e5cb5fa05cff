#include "api/file_routes.h"

#include "api/request_body.h"
#include "workspace/file_tools.h"
#include "workspace/sandbox.h"

namespace halvane {

void get_file_route(Handler& h) {
  fs::path path = resolve_user_path(h.query().get_or("path", ""));
  std::uintmax_t size = 0;
  std::string content = read_text_file(path, &size);
  Json result = Json::object();
  result["path"] = to_rel(path);
  result["content"] = std::move(content);
  result["size"] = size;
  h.send_json(result);
}

void post_file_route(Handler& h) {
  const Json& body = h.body();
  fs::path path = resolve_user_path(body_text(body, "path"));
  h.send_json(write_text_file(path, body_text(body, "content"), true));
}

void get_tree_route(Handler& h) {
  Json args = Json::object();
  args["path"] = h.query().get_or("path", ".");
  if (auto depth = h.query().get("depth")) args["depth"] = *depth;
  args["include_hidden"] = false;
  h.send_json(list_files_tool(args));
}

void get_search_route(Handler& h) {
  Json args = Json::object();
  args["query"] = h.query().get_or("query", "");
  args["path"] = h.query().get_or("path", ".");
  args["glob"] = h.query().get_or("glob", "*");
  args["max_results"] = 120;
  h.send_json(search_files_tool(args));
}

}  // namespace halvane
