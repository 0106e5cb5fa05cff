// run_command: a shell command in a project folder with a time limit.
#include "agent/tools/registry.h"
#include "agent/tools/tool_args.h"
#include "workspace/shell_commands.h"

namespace halvane {

namespace {

// Lets the model run a shell command and reports how it went. The schema describes the arguments;
// the tool binds them and hands the call to run_project_command with the request's scope; the
// facts function turns the result into a short record, either "timed_out" or "ran".
// RUN_COMMAND_TOOL ties these together for the registry.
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
  // Absent, null, "" and 0 each give 30 seconds, so no spelling of "nothing" reaches the runner as
  // a zero limit.
  std::int64_t timeout = a.whole("timeout_seconds", 30, 30);
  std::string cwd = a.text("cwd", "");
  return run_project_command(ctx.request, command, timeout, cwd);
}

Json run_command_facts(const Json& result) {
  // The presence of this key alone marks a timeout, so it must stay out of the result of a
  // finished command.
  if (result.contains("timeout_seconds")) {
    Json facts = Json::object({{"kind", "timed_out"}});
    facts["seconds"] = json_text(result["timeout_seconds"]);
    return facts;
  }
  Json facts = Json::object({{"kind", "ran"}});
  facts["exit_code"] = result.value("exit_code", Json(0));
  // The type check matters: get<double>() throws on a text or null, and facts should still come
  // out, with 0.0.
  double seconds = result.contains("elapsed_seconds") && result["elapsed_seconds"].is_number()
                       ? result["elapsed_seconds"].get<double>() : 0.0;
  facts["seconds"] = format_seconds(seconds);
  return facts;
}

}  // namespace

const ToolSpec RUN_COMMAND_TOOL = {
    "run_command", ToolOffer::with_commands, run_command_schema, run_command_tool, "commands", false, "Команда",
    "- run_command запускает команду оболочки в папке проекта с ограничением по времени; только когда это "
    "нужно для проверки или об этом просит пользователь.",
    run_command_facts,
};

}  // namespace halvane
