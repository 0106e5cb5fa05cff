/*
 * Answers project requests by calling the project store and the native pickers, then describing
 * the resulting state. Opening by path and picking a folder both end in project_answer, so a page
 * gets the project, the lists and the chats in one reply. Both pickers take their starting folder
 * from dialog_start.
 */
#include "api/project_routes.h"

#include "api/request_body.h"
#include "core/settings.h"
#include "workspace/chat_store.h"
#include "workspace/pickers.h"
#include "workspace/projects.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

// "project", then the project list twice ("projects", and "recent" unless
// left out), then the current chats.
Json project_answer(const RequestScope& rq, Json project, bool with_recent) {
  Json out = Json::object();
  out["project"] = std::move(project);
  Json projects = list_projects_with_chats(rq);
  // The list is built once: "projects" takes a copy and "recent" the original, so the move has to
  // come second.
  if (with_recent) {
    out["projects"] = projects;
    out["recent"] = std::move(projects);
  } else {
    out["projects"] = std::move(projects);
  }
  put_chat_list(out, [&] { return list_chat_records(rq); });
  return out;
}

// The folder a dialog starts in: the body's initial_path, else the open
// project, else the folder the server started in.
std::string dialog_start(const RequestScope& rq, const Json& body) {
  // A missing, null or empty initial_path reads as empty text here and falls through to the open
  // project.
  std::string initial = body_text(body, "initial_path");
  if (!initial.empty()) return initial;
  if (auto root = rq.workspace()) return root->string();
  return settings().cwd_workspace.string();
}

}  // namespace

void get_projects_route(Handler& h, RequestScope& rq) {
  Json out = Json::object();
  out["current"] = project_summary(rq);
  Json projects = list_projects_with_chats(rq);
  out["projects"] = projects;
  out["recent"] = std::move(projects);
  h.send_json(out);
}

void get_browse_route(Handler& h, RequestScope& rq) { h.send_json(browse_folders(rq, h.query().get_or("path", ""))); }

void post_open_project_route(Handler& h, RequestScope& rq) {
  // Opening comes before project_answer, which reads the project list and the chats through the
  // same rq.
  Json project = open_project(rq, body_text(h.body(), "path"));
  h.send_json(project_answer(rq, std::move(project), true));
}

void delete_project_route(Handler& h, RequestScope& rq) { h.send_json(forget_project(rq, h.query().get_or("path", ""))); }

void post_pick_project_route(Handler& h, RequestScope& rq) {
  std::optional<std::string> chosen = pick_folder_native(rq, dialog_start(rq, h.body()));
  Json out = Json::object();
  // A cancelled dialog opens nothing: the answer describes the project that is already current and
  // leaves out "recent".
  if (!chosen) {
    out["cancelled"] = true;
    out.update(project_answer(rq, project_summary(rq), false));
  } else {
    Json project = open_project(rq, *chosen);
    out["cancelled"] = false;
    // update merges the project keys into out, so "cancelled" set above stays in the answer.
    out.update(project_answer(rq, std::move(project), true));
  }
  h.send_json(out);
}

void post_pick_file_route(Handler& h, RequestScope& rq) {
  std::optional<Json> file = pick_file_native(rq, dialog_start(rq, h.body()));
  Json out = Json::object();
  out["cancelled"] = !file.has_value();
  out["file"] = file ? std::move(*file) : Json(nullptr);
  h.send_json(out);
}

}  // namespace halvane
