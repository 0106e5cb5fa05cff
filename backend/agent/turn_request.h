// What a chat turn is asked to do, read once from the request body for every
// way in: a new message (whole answer or stream), an edited earlier message
// ("edit_message_index": the chat goes back to it and the turn answers the
// new text), or going on with the chat's last answer that ended early
// ("continue": true). The body's project is applied to the request first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

enum class TurnWay { ask, edit, go_on };

// The steps a turn may take when the request names no number.
inline constexpr std::int64_t DEFAULT_MAX_STEPS = 8;

struct TurnRequest {
  TurnWay way = TurnWay::ask;
  // The user's message; for go_on it is read from the chat when it opens.
  std::string text;
  // The model asked; "" names none (the chat's for go_on, else the default).
  std::string model;
  std::string session_id;  // "" : a new chat
  std::int64_t max_steps = DEFAULT_MAX_STEPS;
  Json tags = Json::array();         // the task modes (agent/prompts.h)
  Json attachments = Json::array();  // resolved attachment records
  double temperature = 0.15;
  std::optional<std::string> current_file;  // the file open in the page
  std::int64_t edit_index = -1;             // the visible message edited (edit)
};

// AppError 400 for a missing message or session, an edit index that is not
// a whole number; std::invalid_argument for a max_steps that is not one.
// max_steps is clamped to 1..14; 0, null and "" mean 8.
TurnRequest read_turn_request(RequestScope& rq, const Json& body);

}  // namespace halvane
