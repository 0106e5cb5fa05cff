// The agent's tools. Each lives in a file of its own in this folder, holding
// its schema, the binding of its arguments (agent/tools/tool_args.h) and its
// function; this registry lists them once, and both the dispatch of a call
// and the tool list offered to the model come from it.
//
// A tool runs for one request: its ToolContext names the request's scope
// (user, project, access mode) and the chat turn its file writes are
// journaled under. Both are owned by the caller and outlive the call.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "workspace/edit_journal.h"
#include "workspace/request_scope.h"

namespace halvane {

struct ToolContext {
  const RequestScope& request;
  const EditTurn* turn = nullptr;  // nullptr: writes are not journaled
};

// A tool operation: takes the argument object (bound by name inside), returns
// the tool's result object; throws AppError or any other error on failure.
using ToolFunction = Json (*)(const ToolContext& ctx, const Json& args);

// When a tool is offered to the model: always, with a project open or full
// access, with commands allowed or full access.
enum class ToolOffer { always, with_project, with_commands };

struct ToolSpec {
  const char* name;
  ToolOffer offer;
  Json (*schema)();  // the OpenAI "tools" entry
  ToolFunction run;
};

// All eight tools in the order they are offered.
const std::vector<ToolSpec>& tool_registry();
// The tool of that name, or nullptr.
const ToolSpec* find_tool(std::string_view name);

// The tool descriptions for a request (its project and access mode as they
// are now), in the OpenAI "tools" format: web search always, the six project
// tools when the request has a project or full access, and run_command when
// commands are allowed or full access is on.
const Json& tool_schemas(const RequestScope& rq);

// One parameter of a tool's schema.
struct ToolParam {
  const char* name;
  const char* type;
  const char* description;  // nullptr: none
};
// A "function" entry of the "tools" list.
Json function_schema(const char* name, const char* description, std::initializer_list<ToolParam> params,
                     std::initializer_list<const char*> required);

// The tools, one file each.
Json web_search_schema();
Json web_search_tool(const ToolContext& ctx, const Json& args);
Json list_files_schema();
Json list_files_tool(const ToolContext& ctx, const Json& args);
Json analyze_image_schema();
Json analyze_image_tool(const ToolContext& ctx, const Json& args);
Json read_file_schema();
Json read_file_tool(const ToolContext& ctx, const Json& args);
Json search_files_schema();
Json search_files_tool(const ToolContext& ctx, const Json& args);
Json write_file_schema();
Json write_file_tool(const ToolContext& ctx, const Json& args);
Json patch_file_schema();
Json patch_file_tool(const ToolContext& ctx, const Json& args);
Json run_command_schema();
Json run_command_tool(const ToolContext& ctx, const Json& args);

}  // namespace halvane
