#include "api/chat_routes.h"

#include "agent/running_turns.h"

#include "agent/prompts.h"
#include "api/request_body.h"
#include "core/app_error.h"
#include "core/fs_util.h"
#include "workspace/chat_store.h"
#include "workspace/projects.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

// The text after the last "/" (the chat id of /api/chats/<id>).
std::string last_segment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The segment before the last one (the chat id of /api/chats/<id>/rename).
std::string second_to_last_segment(const std::string& path) {
  std::string head = path.substr(0, path.rfind('/'));
  return head.substr(head.rfind('/') + 1);
}

}  // namespace

void get_chats_route(Handler& h, RequestScope& rq) {
  Json out = Json::object();
  out["project_name"] = project_name(rq);
  auto root = rq.workspace();
  out["workspace"] = root ? root->string() : std::string();
  // The list goes in as text: thousands of summaries are not built as JSON
  // values only to be printed again.
  std::string text = json_dumps(out);
  text.pop_back();  // the closing brace
  text += ",\"chats\":";
  text += list_chat_records_text(rq);
  text += '}';
  h.send_json_text(text);
}

void post_chats_route(Handler& h, RequestScope& rq) {
  std::string title = body_text(h.body(), "title");
  Json record = create_chat_record(rq, title, system_prompt(rq));
  h.send_json(public_chat_record(record), 201);
}

void get_chat_route(Handler& h, RequestScope& rq) {
  Json chat = public_chat_record(load_chat_record(rq, last_segment(h.path()), system_prompt(rq)));
  // A chat opened again while its answer is still being written (after a
  // reload) says so: the page waits for the answer instead of showing the
  // question alone.
  TurnKey key = turn_key(rq, json_member_text(chat, "id"));
  chat["running"] = turn_running(key);
  // A step waiting for the user's approval is asked again by the reopened page.
  chat["pending_approval"] = pending_approval(key);
  h.send_json(chat);
}

void post_rename_chat_route(Handler& h, RequestScope& rq) {
  const Json& body = h.body();
  Json title = body.contains("title") ? body.at("title") : Json(nullptr);
  h.send_json(rename_chat_record(rq, second_to_last_segment(h.path()), title, system_prompt(rq)));
}

void delete_chat_route(Handler& h, RequestScope& rq) {
  std::string id = last_segment(h.path());
  std::optional<std::string> project_path = h.query().get("project_path");
  if (!project_path) {
    h.send_json(delete_chat_record(rq, id));
  } else if (project_path->empty()) {
    h.send_json(delete_chat_record(rq, id, std::nullopt, true));
  } else {
    fs::path folder = resolve_path(expand_user(*project_path));
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw AppError("Project folder not found: " + folder.string(), 404);
    h.send_json(delete_chat_record(rq, id, folder));
  }
}

void post_reset_route(Handler& h, RequestScope& rq) {
  const Json& body = h.body();
  std::string session = body.contains("session_id") ? json_text(body.at("session_id")) : "";
  if (!session.empty()) delete_chat_record(rq, session);
  Json out = Json::object();
  out["ok"] = true;
  out["session_id"] = nullptr;
  out["chats"] = list_chat_records(rq);
  h.send_json(out);
}

}  // namespace halvane
