/*
 * Turns a chat request body into a TurnRequest, choosing between a new question, an edit and a
 * continuation. The project is applied first, then the common fields are read; a continuation
 * returns early, while the other two need a message and go on to tags, attachments and
 * temperature.
 */
#include "agent/turn_request.h"

#include <algorithm>
#include <stdexcept>

#include "agent/prompts.h"
#include "core/app_error.h"
#include "core/text.h"

namespace halvane {

namespace {

constexpr std::int64_t MAX_MAX_STEPS = 14;

std::int64_t read_max_steps(const Json& body) {
  if (!body.contains("max_steps")) return DEFAULT_MAX_STEPS;
  const Json& raw = body.at("max_steps");
  if (raw.is_null() || (raw.is_string() && trim(raw.get<std::string>()).empty())) return DEFAULT_MAX_STEPS;
  std::optional<std::int64_t> n = json_whole_number(raw);
  if (!n) throw std::invalid_argument("max_steps must be a whole number, not " + json_dumps(raw));
  // Must precede the clamp, which would make 0 a single step. Otherwise 50 becomes 14 and -3
  // becomes 1.
  if (*n == 0) return DEFAULT_MAX_STEPS;
  return std::clamp<std::int64_t>(*n, 1, MAX_MAX_STEPS);
}

bool present(const Json& body, const char* key) { return body.contains(key) && !body.at(key).is_null(); }

}  // namespace

TurnRequest read_turn_request(RequestScope& rq, const Json& body) {
  // Precedes normalize_attachments, which works with the same scope and so sees the body's
  // project.
  rq.apply_payload_workspace(body);
  TurnRequest r;
  r.model = trim(json_member_text(body, "model"));
  r.session_id = trim(json_member_text(body, "session_id"));
  if (present(body, "current_file")) r.current_file = json_text(body.at("current_file"));
  // A continuation ignores message, tags, attachments and edit index, leaving their defaults.
  if (body.is_object() && body.contains("continue") && json_truthy(body.at("continue"))) {
    r.way = TurnWay::go_on;
    if (r.session_id.empty()) throw AppError("session_id is required to continue an answer", 400);
    r.max_steps = read_max_steps(body);
    return r;
  }
  r.text = trim(json_member_text(body, "message"));
  if (r.text.empty()) throw AppError("message is required", 400);
  r.max_steps = read_max_steps(body);
  r.tags = normalize_task_tags(body.value("task_tags", Json()));
  r.attachments = normalize_attachments(rq, body.value("attachments", Json()));
  r.temperature = task_temperature(r.tags);
  // A null index counts as absent, so the turn stays a plain question.
  if (present(body, "edit_message_index")) {
    if (r.session_id.empty()) throw AppError("session_id is required for editing a message", 400);
    std::optional<std::int64_t> index = json_whole_number(body.at("edit_message_index"));
    if (!index) throw AppError("edit_message_index must be a number", 400);
    r.way = TurnWay::edit;
    r.edit_index = *index;
  }
  return r;
}

}  // namespace halvane
