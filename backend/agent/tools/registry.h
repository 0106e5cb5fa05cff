// The agent's tools. Each lives in a file of its own in this folder, holding
// its descriptor (ToolSpec): schema, the binding of its arguments
// (agent/tools/tool_args.h), function, approval category, prompt line, label
// and summary; this registry lists them once. The dispatch of a call, the
// tools offered to the model, the system prompt's tool list, the approval
// categories and the page's labels all come from it.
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

// Everything the program knows about one tool, kept in the tool's own file:
// the model's view (name, schema, its line in the system prompt), the
// function and its argument binding, when it is offered, which approval
// category asks before it runs, whether it writes project files, the page's
// Russian label, and the structured summary of a result that the page
// renders in its own words.
struct ToolSpec {
  const char* name;
  ToolOffer offer;
  Json (*schema)();  // the OpenAI "tools" entry
  ToolFunction run;
  // "writes", "commands" or "web_search" (agent/approval_settings.h);
  // nullptr: the tool never asks.
  const char* approval;
  bool writes;        // changes project files (the page marks them changed)
  const char* label;  // the page's name for it
  // Its line in the system prompt's tool list; "{vision_model}" stands for
  // the vision model's name.
  const char* prompt;
  // {"kind", and the paths and counts of that kind} of a successful result;
  // nullptr: none.
  Json (*facts)(const Json& result);
};

// A list of tools and what is made of it: lookup by name, the tools a
// request may use (web search always, the project tools when the request
// has a project or full access, run_command when commands are allowed or
// full access is on), their schemas, and the page's catalogue.
class ToolRegistry {
 public:
  // Keeps the pointers: the specs outlive the registry.
  explicit ToolRegistry(std::vector<const ToolSpec*> tools);
  const std::vector<const ToolSpec*>& tools() const { return tools_; }
  // The tool of that name, or nullptr.
  const ToolSpec* find(std::string_view name) const;
  std::vector<const ToolSpec*> offered(const RequestScope& rq) const;
  // The offered tools' descriptions in the OpenAI "tools" format (made once
  // for each of the four offers).
  const Json& schemas(const RequestScope& rq) const;
  // [{name, label, writes, approval}] of every tool, for the page.
  Json catalog() const;

 private:
  std::vector<const ToolSpec*> tools_;
  Json offers_[4];
};

// The registry in use: the program's tools, in the order they are offered,
// unless a test installed others.
const ToolRegistry& tool_registry();

// Puts `registry` in place of the program's until destroyed: for tests that
// add a tool of their own. Not for use while turns run.
class ScopedToolRegistry {
 public:
  explicit ScopedToolRegistry(const ToolRegistry& registry);
  ~ScopedToolRegistry();
  ScopedToolRegistry(const ScopedToolRegistry&) = delete;
  ScopedToolRegistry& operator=(const ScopedToolRegistry&) = delete;

 private:
  const ToolRegistry* previous_;
};

// Shorthands for the registry in use.
const ToolSpec* find_tool(std::string_view name);
std::vector<const ToolSpec*> tools_offered(const RequestScope& rq);
const Json& tool_schemas(const RequestScope& rq);
Json tool_catalog();

// One parameter of a tool's schema.
struct ToolParam {
  const char* name;
  const char* type;
  const char* description;  // nullptr: none
};
// A "function" entry of the "tools" list.
Json function_schema(const char* name, const char* description, std::initializer_list<ToolParam> params,
                     std::initializer_list<const char*> required);

// The program's tools, one file each, listed in registry.cc.
extern const ToolSpec WEB_SEARCH_TOOL;
extern const ToolSpec LIST_FILES_TOOL;
extern const ToolSpec ANALYZE_IMAGE_TOOL;
extern const ToolSpec READ_FILE_TOOL;
extern const ToolSpec SEARCH_FILES_TOOL;
extern const ToolSpec WRITE_FILE_TOOL;
extern const ToolSpec PATCH_FILE_TOOL;
extern const ToolSpec RUN_COMMAND_TOOL;

}  // namespace halvane
