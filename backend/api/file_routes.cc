#include "api/file_routes.h"

#include "api/request_body.h"
#include "agent/tools/registry.h"
#include "core/app_error.h"
#include "core/digest.h"
#include "core/text.h"
#include "common/hex.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

// The digest a save expects the file on disk to have: absent or null for a
// save without the check, else 64 hexadecimal digits (compared in lower case).
std::optional<std::string> expected_digest(const Json& body) {
  if (!body.is_object() || !body.contains("expected_sha256") || body.at("expected_sha256").is_null())
    return std::nullopt;
  const Json& v = body.at("expected_sha256");
  std::string hex = v.is_string() ? v.get<std::string>() : std::string();
  if (!is_hex(hex, 64, 64, HexLetters::any_case))
    throw AppError("expected_sha256 must be a SHA-256 in hexadecimal (64 digits)", 400);
  return ascii_lower(hex);
}

}  // namespace

void get_file_route(Handler& h, RequestScope& rq) {
  fs::path path = resolve_user_path(rq, h.query().get_or("path", ""));
  std::uintmax_t size = 0;
  std::string sha256;
  std::string content = read_text_file(rq, path, &size, &sha256);
  // The content may be megabytes: it is written into the answer once.
  std::string body;
  body.reserve(content.size() + content.size() / 16 + 256);
  body += "{\"path\":";
  body += json_dumps(Json(to_rel(rq, path)));
  body += ",\"content\":";
  append_json_string(body, content);
  body += ",\"size\":";
  body += std::to_string(size);
  body += ",\"sha256\":\"";  // of the bytes on disk, before decoding: what a save may expect
  body += sha256;
  body += "\"}";
  h.send_json_text(body);
}

void post_file_route(Handler& h, RequestScope& rq) {
  const Json& body = h.body();
  fs::path path = resolve_user_path(rq, body_text(body, "path"));
  std::optional<std::string> expected = expected_digest(body);
  std::string content = body_text(body, "content");
  Json result;
  try {
    result = write_text_file(rq, path, content, true, Reach::access_mode, expected);
  } catch (const WriteConflict& conflict) {
    Json answer = {{"ok", false}, {"error", conflict.what()}};
    answer["current_sha256"] = conflict.current_sha256 ? Json(*conflict.current_sha256) : Json(nullptr);
    return h.send_json(answer, conflict.status());
  }
  // What the next save of the same text may expect.
  result["sha256"] = sha256_hex(content);
  h.send_json(result);
}

void get_tree_route(Handler& h, RequestScope& rq) {
  Json args = Json::object();
  args["path"] = h.query().get_or("path", ".");
  if (auto depth = h.query().get("depth")) args["depth"] = *depth;
  args["include_hidden"] = false;
  h.send_json(LIST_FILES_TOOL.run(ToolContext{rq}, args));
}

void get_search_route(Handler& h, RequestScope& rq) {
  Json args = Json::object();
  args["query"] = h.query().get_or("query", "");
  args["path"] = h.query().get_or("path", ".");
  args["glob"] = h.query().get_or("glob", "*");
  args["max_results"] = 120;
  h.send_json(SEARCH_FILES_TOOL.run(ToolContext{rq}, args));
}

}  // namespace halvane
