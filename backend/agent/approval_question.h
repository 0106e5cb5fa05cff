// What the user is shown before a step that waits for approval: the
// question {id, step, tool, args, preview}, the preview being what the step
// would do (for write_file the file's current text next to the new one, for
// patch_file the text found and its replacement, for run_command the command
// and its folder, for web_search the query); and the tool results of a step
// that did not run because it was declined, its wait ran out, or it could
// not be asked. Current file texts are read through the sandbox, so nothing
// outside the project leaks into the question. Keeps no reference.
#pragma once

#include <cstdint>

#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

// The question for the call of `tool` with `args`, step `step` of the answer.
Json approval_question(const RequestScope& rq, const Json& tool, const Json& args, std::int64_t step);

// Why a step did not run.
enum class NotApproved { declined, timed_out, cannot_ask };

// The tool result {ok: false, tool, args, error, summary} of a step that did
// not run; the error starts "Пользователь отклонил" for a declined step.
Json not_approved_outcome(const Json& tool, const Json& args, NotApproved why);

}  // namespace halvane
