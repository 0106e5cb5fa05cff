// The tool list offered to the model with every chat request that has tools:
// web search always, the six project tools when the request has a project or
// full access, and run_command when commands are allowed or full access is on.
#pragma once

#include "core/json.h"

namespace halvane {

// The tool descriptions for the current request (its workspace and access
// mode), in the OpenAI "tools" format; built afresh on every call.
Json tool_schemas();

}  // namespace halvane
