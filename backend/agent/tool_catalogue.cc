/*
 * Builds the list of tool descriptions offered to the model, in the function-calling JSON format.
 * tool_schemas starts with web search and adds the project tools and the command tool according to
 * the workspace, Full Access and settings. The entries all go through one builder, so they share
 * one shape. This code describes the tools and runs none of them.
 */
#include "agent/tool_catalogue.h"

#include <initializer_list>

#include "core/settings.h"
#include "core/users.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

struct Param {
  const char* name;
  const char* type;
  const char* description;  // nullptr: none
};

// Turns compact literals into one entry: "type" is "function", and "function" holds the name, the
// description and a JSON Schema object for the arguments. The names in required must repeat names
// from params, as nothing here compares the two lists.
Json tool(const char* name, const char* description, std::initializer_list<Param> params,
          std::initializer_list<const char*> required) {
  Json properties = Json::object();
  for (const Param& p : params) {
    Json prop = Json::object();
    prop["type"] = p.type;
    // The key is left out for a null description, not written as null, so the schema keeps
    // descriptions as text.
    if (p.description) prop["description"] = p.description;
    properties[p.name] = std::move(prop);
  }
  // Written even when empty, as for list_files, where the model may call the tool with no
  // arguments at all.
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

Json web_search_schema() {
  // The range of num_results stands only in its description. The schema has no minimum or maximum,
  // so it guides the model without ruling out other values.
  return tool("web_search",
              "Search the internet through the configured search provider for current or external information. "
              "Use this for news, fresh facts, library/product info, docs discovery, or anything outside the local "
              "project. Return links in the final answer when you use it.",
              {{"query", "string", nullptr},
               {"num_results", "integer", "1 to 20 results."},
               {"gl", "string", "Google country code, for example us, ru, de."},
               {"hl", "string", "Interface language, for example ru or en."}},
              {"query"});
}

// Adds to the caller's array in place, so these entries follow whatever it already holds.
void append_project_tools(Json& tools) {
  tools.push_back(tool("list_files", "List files and folders inside the local workspace.",
                       {{"path", "string", "Relative path inside the workspace."},
                        {"depth", "integer", "Directory recursion depth from 0 to 6."},
                        {"include_hidden", "boolean", "Include dotfiles and dotfolders."}},
                       {}));
  // The wording is fixed, so it mentions absolute paths under Full Access even when that mode is
  // off.
  tools.push_back(tool(
      "analyze_image",
      "Analyze a local image file with an Ollama vision model. Use when the user asks about a screenshot, photo, "
      "diagram, UI mockup, chart, or image file in the project. If GPU memory is insufficient, the server retries "
      "on CPU.",
      {{"path", "string", "Image path in the workspace, or an absolute path when Full Access is enabled."},
       {"prompt", "string",
        "What to inspect or answer about the image. Ask in Russian unless the user requested another language."},
       {"model", "string", "Optional Ollama vision model override."}},
      {"path"}));
  // Only the path is required; a call may leave out the line range, so the tool has to cope with
  // its absence.
  tools.push_back(tool("read_file", "Read a text file from the workspace with line numbers.",
                       {{"path", "string", nullptr},
                        {"start_line", "integer", nullptr},
                        {"max_lines", "integer", nullptr}},
                       {"path"}));
  tools.push_back(tool("search_files", "Search text files in the workspace.",
                       {{"query", "string", nullptr},
                        {"path", "string", nullptr},
                        {"glob", "string", "Filename or relative path glob, for example *.py."},
                        {"max_results", "integer", nullptr}},
                       {"query"}));
  // Both this description and that of patch_file steer the model towards patching for small edits;
  // a change to one should keep the two in agreement.
  tools.push_back(tool("write_file",
                       "Create or overwrite a UTF-8 text file in the workspace. Use only when the user asked for "
                       "edits.",
                       {{"path", "string", nullptr},
                        {"content", "string", nullptr},
                        {"create_dirs", "boolean", nullptr}},
                       {"path", "content"}));
  // count is optional, and its meaning for -1 is told to the model only through this text.
  tools.push_back(tool("patch_file",
                       "Replace exact text inside one UTF-8 file. Prefer this over write_file for small edits.",
                       {{"path", "string", nullptr},
                        {"find", "string", nullptr},
                        {"replace", "string", nullptr},
                        {"count", "integer", "Number of replacements. Use -1 for all."}},
                       {"path", "find", "replace"}));
}

// Kept apart from the project tools because it is offered under a different condition.
Json run_command_schema() {
  return tool("run_command",
              "Run a shell command in the workspace. Use only when needed for verification or explicit user "
              "requests.",
              {{"command", "string", nullptr},
               {"timeout_seconds", "integer", nullptr},
               {"cwd", "string", "Working directory. Full access may use paths outside the project."}},
              {"command"});
}

}  // namespace

Json tool_schemas() {
  Json tools = Json::array();
  tools.push_back(web_search_schema());
  // Read once, so both conditions below work from the same answer.
  bool full_access = has_full_access();
  // Full Access offers the file tools even with no workspace chosen.
  if (has_workspace() || full_access) append_project_tools(tools);
  // This test does not look at the workspace: with commands allowed in the settings, run_command
  // is offered without a project. With no workspace, no Full Access and commands off, the list
  // holds web_search alone; with Full Access it holds all eight tools.
  if (settings().allow_commands || full_access) tools.push_back(run_command_schema());
  return tools;
}

}  // namespace halvane
