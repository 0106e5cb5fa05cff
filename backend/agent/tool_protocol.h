// The contract between the model and the tools: argument normalisation, tool
// calls written in answer text (bare JSON, fenced blocks, <tool_call> tags),
// dispatch through the tool registry (agent/tools/registry.h) with failures
// captured as outcomes, and the step record and tool message that report one call.
#pragma once

#include <string>
#include <string_view>

#include "agent/tools/registry.h"
#include "core/json.h"
#include "model/chat_model.h"

namespace halvane {

// null, "" -> {}; an object as is; a string holding a JSON object -> that
// object; anything else -> {}.
Json normalize_tool_arguments(const Json& raw);

// Tool calls written in the text: the whole text, then each ``` fenced block,
// then each <tool_call> block (any letter case), each parsed as JSON (a list
// gives its elements). Only registry tools; repeats (same name and arguments,
// key order ignored) are dropped. Ids are "text_call_" plus 10 hex digits.
Json extract_text_tool_calls(std::string_view text);

// Runs one tool and returns its outcome; never throws. Outcome keys:
// ok, tool, args, [status], elapsed_seconds, [result], [error], summary.
// `name` may be null or not a text (an unknown tool, status 400).
Json execute_tool(const ToolContext& ctx, const Json& name, const Json& args);

// {tool, args, ok, summary}: the short public form of one executed call.
Json step_record(const Json& name, const Json& args, const Json& outcome);

// The "tool" message answering `call`: role, tool_call_id (the call's id or a
// fresh "call_" id), name, content (the outcome as spaced JSON, cut to
// MAX_TOOL_CHARS).
ModelMessage tool_message(const ToolCall& call, const Json& name, const Json& outcome);

// One call as the agent loops run it: the function's name and normalised
// arguments, executed; the step record (with "result": the start of what
// the model was given, for the page to open) and the tool message to append.
struct ToolCallRun {
  Json name;
  Json args;
  Json outcome;
  Json step;
  ModelMessage message;
};
ToolCallRun run_tool_call(const ToolContext& ctx, const ToolCall& call);

}  // namespace halvane
