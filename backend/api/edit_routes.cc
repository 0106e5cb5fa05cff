/*
 * Turns requests about a chat's edits into calls on the edit journal and sends back the JSON it
 * returns.
 */
#include "api/edit_routes.h"

#include "api/request_body.h"
#include "core/app_error.h"
#include "workspace/edit_journal.h"

namespace halvane {

namespace {

// The chat id of /api/chats/<id>/edits.
std::string chat_id_of(const std::string& path) {
  // For /api/chats/c1/edits the first cut leaves /api/chats/c1, and the text after its last slash
  // is c1.
  std::string head = path.substr(0, path.rfind('/'));
  return head.substr(head.rfind('/') + 1);
}

}  // namespace

void get_chat_edits_route(Handler& h, RequestScope& rq) { h.send_json(chat_edits(rq, chat_id_of(h.path()))); }

void get_edit_backup_route(Handler& h, RequestScope& rq) { h.send_json(edit_backup_text(rq, h.query().get_or("path", ""))); }

void post_edit_revert_route(Handler& h, RequestScope& rq) {
  const Json& body = h.body();
  std::string chat_id = body_text(body, "chat_id");
  std::string edit = body_text(body, "edit");
  std::string turn = body_text(body, "turn");
  if (!edit.empty() && !turn.empty()) throw AppError("Give either edit or turn, not both", 400);
  bool force = body.is_object() && body.contains("force") && json_truthy(body.at("force"));
  // Empty text becomes nullopt, so an id left out and an empty one look the same to the journal;
  // with both empty it gets two nullopts.
  h.send_json(revert_edits(rq, chat_id, edit.empty() ? std::nullopt : std::optional<std::string>(edit),
                           turn.empty() ? std::nullopt : std::optional<std::string>(turn), force));
}

}  // namespace halvane
