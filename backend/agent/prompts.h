// The texts the backend composes for the model: the system prompt that tells
// the model who it is, where the project is, which tools it has and in which
// language to answer. It is built afresh from the request's workspace and
// access mode every time.
#pragma once

#include <string>

namespace halvane {

// The system prompt for the current request (its project and access mode).
std::string system_prompt();

}  // namespace halvane
