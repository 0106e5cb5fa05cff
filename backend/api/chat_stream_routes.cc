#include "api/chat_stream_routes.h"

#include <iostream>

#include "agent/chat_turn.h"
#include "agent/running_turns.h"
#include "common/utf8.h"
#include "core/app_error.h"
#include "core/router.h"
#include "core/text.h"
#include "workspace/chat_store.h"

namespace halvane {

void post_chat_route(Handler& h, RequestScope& rq) { h.send_json(chat_agent(rq, h.body())); }

void stream_chat(Handler& h, RequestScope& rq) {
  h.start_response(200, {{"Content-Type", "text/event-stream; charset=utf-8"},
                         {"Cache-Control", "no-store"},
                         {"Connection", "close"}});
  EmitFn emit = [&h](const std::string& event, const Json& data) {
    std::string frame;
    frame.reserve(32 + event.size());
    frame += "event: ";
    frame += event;
    frame += "\ndata: ";
    frame += json_dumps(data);
    frame += "\n\n";
    h.write_raw(frame);
  };
  auto send_error = [&](int status, const std::string& message) {
    try {
      emit("error", Json::object({{"status", status}, {"error", message}}));
    } catch (const ClientDisconnected&) {
      // the client left: nothing more to say
    }
  };
  try {
    TurnChannel channel(emit, [&h] { return h.client_left(); });
    chat_agent_stream(rq, h.body(), channel);
  } catch (const ClientDisconnected&) {
    // The turn has ended here and saved what the model wrote so far.
    std::cerr << "halvane-backend: the client left the chat stream; the turn was stopped" << std::endl;
    return;
  } catch (const AppError& e) {
    send_error(e.status(), e.what());
  } catch (const std::exception& e) {
    // As in the request frame: the path's own fault is the client's error;
    // anything else is told without this machine's folders (the log has them).
    if (auto* system = dynamic_cast<const std::system_error*>(&e))
      if (std::optional<AppError> client = path_client_error(*system)) return send_error(client->status(), client->what());
    std::cerr << "halvane-backend: chat stream failed: " << utf8_escape_invalid(e.what()) << std::endl;
    send_error(500, hide_absolute_paths(e.what()));
  }
}

// {session_id, project_path?}: the chat of the request's project (the
// body's own, else the user's saved one), as the turn was started.
void post_chat_stop_route(Handler& h, RequestScope& rq) {
  std::string id = trim(json_member_text(h.body(), "session_id"));
  if (id.empty()) throw AppError("session_id is required", 400);
  check_chat_id(id);
  rq.apply_payload_workspace(h.body());
  h.send_json(Json::object({{"ok", true}, {"stopping", request_turn_stop(turn_key(rq, id))}}));
}

}  // namespace halvane
