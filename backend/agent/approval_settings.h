// Which of the agent's actions wait for the user's approval: three
// categories ("writes", "commands", "web_search"; each tool's descriptor
// names its own, agent/tools/registry.h), each "ask" or "allow", kept per user under
// "approvals" in the user's state.json. Anything missing or unknown there
// reads as "allow". Pure functions of a state object; keeps no reference.
#pragma once

#include <string_view>

#include "core/json.h"

namespace halvane {

// The category of a tool (from its descriptor), or nullptr for tools that
// never ask.
const char* approval_category(std::string_view tool);

// {"writes", "commands", "web_search"}, each "ask" or "allow".
Json approval_settings(const Json& state);

// Whether a call of `tool` waits for the user under `state`.
bool approval_asked(const Json& state, std::string_view tool);

// `state` with the change `body` applied: any of the three keys with "ask"
// or "allow". AppError 400 (in Russian) for anything else, `state` untouched.
Json with_approval_change(const Json& state, const Json& body);

}  // namespace halvane
