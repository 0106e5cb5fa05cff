// The texts the backend composes for the model: the system prompt (who the
// model is, where the project is, which tools it has, which language to
// answer in), the task modes chosen by the user with their instructions and
// temperatures, the attached files' contents, the assembled user message and
// the prompt asking for a final answer once the tool steps are used up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

// The system prompt for the current request (its project, its access mode
// and the tools it may use now, each with its descriptor's line).
std::string system_prompt(const RequestScope& rq, const AgentSettings& s = agent_settings());

struct TaskTag {
  const char* id;
  const char* label;
  const char* instruction;
  double temperature;
};
// The eight task modes, in their fixed order.
extern const std::vector<TaskTag> TASK_TAGS;

extern const char* const FINAL_ANSWER_PROMPT;
// Asks the model to go on with its answer that was cut off (the
// conversation's last assistant message).
extern const char* const CONTINUE_ANSWER_PROMPT;
// The user's turn that gives an agent which used every step fresh ones.
extern const char* const CONTINUE_WORK_PROMPT;

// Known mode ids of a request value, in order of first appearance, once each;
// anything but a list gives none.
Json normalize_task_tags(const Json& raw);
// "Режимы задачи:" and one line per mode, or "" for none.
std::string task_tags_summary(const Json& tags);
// The largest temperature of the modes; 0.15 without modes.
double task_temperature(const Json& tags);

// Attachment records {path, name, relative_path} of the first 8 elements:
// resolved through the sandbox, existing regular files, once each (paths
// compared in lower case). Elements that fail are skipped silently.
Json normalize_attachments(const RequestScope& rq, const Json& raw);
// "Прикреплённые файлы:" and each file's text, sharing one budget of 45000
// characters; "" without attachments.
std::string attachment_context(const RequestScope& rq, const Json& attachments);

// The text of the user's model message: the message, the modes block, the
// attachments block and the current-file line, empty parts left out.
std::string build_user_content(const RequestScope& rq, const std::string& message, const Json& tags = Json(),
                               const Json& attachments = Json(),
                               const std::optional<std::string>& current_file = std::nullopt);

}  // namespace halvane
