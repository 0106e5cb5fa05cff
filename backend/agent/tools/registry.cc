#include "agent/tools/registry.h"

#include "core/settings.h"
#include "workspace/sandbox.h"

namespace halvane {

const std::vector<ToolSpec>& tool_registry() {
  static const std::vector<ToolSpec> tools = {
      {"web_search", ToolOffer::always, web_search_schema, web_search_tool},
      {"list_files", ToolOffer::with_project, list_files_schema, list_files_tool},
      {"analyze_image", ToolOffer::with_project, analyze_image_schema, analyze_image_tool},
      {"read_file", ToolOffer::with_project, read_file_schema, read_file_tool},
      {"search_files", ToolOffer::with_project, search_files_schema, search_files_tool},
      {"write_file", ToolOffer::with_project, write_file_schema, write_file_tool},
      {"patch_file", ToolOffer::with_project, patch_file_schema, patch_file_tool},
      {"run_command", ToolOffer::with_commands, run_command_schema, run_command_tool},
  };
  return tools;
}

const ToolSpec* find_tool(std::string_view name) {
  for (const ToolSpec& t : tool_registry())
    if (name == t.name) return &t;
  return nullptr;
}

namespace {

Json schemas_offered(bool project, bool commands) {
  Json tools = Json::array();
  for (const ToolSpec& t : tool_registry()) {
    if ((t.offer == ToolOffer::with_project && !project) || (t.offer == ToolOffer::with_commands && !commands))
      continue;
    tools.push_back(t.schema());
  }
  return tools;
}

}  // namespace

const Json& tool_schemas(const RequestScope& rq) {
  bool full_access = rq.full_access();
  bool project = full_access || has_workspace(rq);
  bool commands = full_access || rq.commands_allowed();
  // The schemas never change while the program runs: made once for each of
  // the four offers and shared by every turn.
  static const Json offers[4] = {schemas_offered(false, false), schemas_offered(false, true),
                                 schemas_offered(true, false), schemas_offered(true, true)};
  return offers[(project ? 2 : 0) + (commands ? 1 : 0)];
}

Json function_schema(const char* name, const char* description, std::initializer_list<ToolParam> params,
                     std::initializer_list<const char*> required) {
  Json properties = Json::object();
  for (const ToolParam& p : params) {
    Json prop = Json::object();
    prop["type"] = p.type;
    if (p.description) prop["description"] = p.description;
    properties[p.name] = std::move(prop);
  }
  Json req = Json::array();
  for (const char* r : required) req.push_back(r);
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(req);
  Json function = Json::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = std::move(parameters);
  Json entry = Json::object();
  entry["type"] = "function";
  entry["function"] = std::move(function);
  return entry;
}

}  // namespace halvane
