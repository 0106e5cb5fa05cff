// run_command: a shell command in a project folder with a time limit.
#include "agent/tools/registry.h"
#include "agent/tools/tool_args.h"
#include "workspace/shell_commands.h"

namespace halvane {

Json run_command_schema() {
  return function_schema("run_command",
              "Run a shell command in the workspace. Use only when needed for verification or explicit user "
              "requests.",
              {{"command", "string", nullptr},
               {"timeout_seconds", "integer", nullptr},
               {"cwd", "string", "Working directory. Full access may use paths outside the project."}},
              {"command"});
}

// command, timeout_seconds (30), cwd (the project) -> see run_project_command
Json run_command_tool(const ToolContext& ctx, const Json& args) {
  ToolArgs a("run_command", args, {"command", "timeout_seconds", "cwd"});
  std::string command = a.required_text("command");
  std::int64_t timeout = a.whole("timeout_seconds", 30, 30);
  std::string cwd = a.text("cwd", "");
  return run_project_command(ctx.request, command, timeout, cwd);
}

}  // namespace halvane
