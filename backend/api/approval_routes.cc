#include "api/approval_routes.h"

#include "agent/approval_settings.h"
#include "agent/running_turns.h"
#include "core/app_error.h"
#include "core/text.h"
#include "workspace/chat_store.h"

namespace halvane {

void get_approvals_route(Handler& h, RequestScope& rq) { h.send_json(approval_settings(rq.state())); }

// The change is checked whole before anything is written.
void post_approvals_route(Handler& h, RequestScope& rq) {
  Json next = with_approval_change(rq.state(), h.body());
  rq.save_state(next);
  h.send_json(approval_settings(rq.state()));
}

// {session_id, id, approve: true | false, project_path?} -> {ok, id, approved};
// the chat of the request's project (the body's own, else the user's saved
// one), as the turn was started.
void post_chat_approve_route(Handler& h, RequestScope& rq) {
  const Json& body = h.body();
  std::string chat_id = trim(json_member_text(body, "session_id"));
  if (chat_id.empty()) throw AppError("Не указан чат (session_id): решение не к чему отнести.", 400);
  check_chat_id(chat_id);
  std::string id = trim(json_member_text(body, "id"));
  if (id.empty()) throw AppError("Не указан запрос на подтверждение (id). Обновите страницу и ответьте ещё раз.", 400);
  if (!body.contains("approve") || !body.at("approve").is_boolean())
    throw AppError("Поле approve должно быть true (разрешить) или false (отклонить).", 400);
  bool approve = body.at("approve").get<bool>();
  rq.apply_payload_workspace(body);
  switch (decide_approval(turn_key(rq, chat_id), id, approve)) {
    case DecideResult::decided:
      break;
    case DecideResult::nothing_pending:
      throw AppError("Этот шаг уже не ждёт решения: на него уже ответили или ответ закончился. Обновите страницу.", 409);
    case DecideResult::unknown_id:
      throw AppError("Такого запроса на подтверждение нет: он устарел. Обновите страницу и ответьте на текущий.", 404);
  }
  h.send_json(Json::object({{"ok", true}, {"id", id}, {"approved", approve}}));
}

}  // namespace halvane
