/*
 * Holds the list of the program's tools and answers what is asked of it: lookup by name, the tools
 * and schemas a request may use, and the page's catalogue. A request's scope is reduced to a
 * number from 0 to 3, which picks one of four schema lists built in the constructor. The free
 * functions go through tool_registry(), which returns an installed test registry if there is one
 * and the program's own otherwise. function_schema is the helper the tool files use to write their
 * schema entries.
 */
#include "agent/tools/registry.h"

#include <atomic>

#include "core/settings.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

// 0 to 3: which of the four offers a request gets.
int offer_of(const RequestScope& rq) {
  bool full_access = rq.full_access();
  bool project = full_access || has_workspace(rq);
  bool commands = full_access || rq.commands_allowed();
  // Two bits in one number: project adds 2 and commands adds 1. A request with only a workspace
  // gets 2; full access gives 3. offered_in decodes it the same way, and offers_ is indexed by it.
  return (project ? 2 : 0) + (commands ? 1 : 0);
}

// Keeps the order of the given list; a tool offered always passes both tests.
std::vector<const ToolSpec*> offered_in(const std::vector<const ToolSpec*>& tools, int offer) {
  bool project = offer >= 2;
  bool commands = offer % 2 == 1;
  std::vector<const ToolSpec*> out;
  for (const ToolSpec* t : tools) {
    if ((t->offer == ToolOffer::with_project && !project) || (t->offer == ToolOffer::with_commands && !commands))
      continue;
    out.push_back(t);
  }
  return out;
}

// Built on the first call, and C++ makes that initialisation safe between threads. The order here
// is the order in which the model sees the tools.
const ToolRegistry& program_registry() {
  static const ToolRegistry registry({
      &WEB_SEARCH_TOOL, &LIST_FILES_TOOL, &ANALYZE_IMAGE_TOOL, &READ_FILE_TOOL,
      &SEARCH_FILES_TOOL, &WRITE_FILE_TOOL, &PATCH_FILE_TOOL, &RUN_COMMAND_TOOL,
  });
  return registry;
}

// Not owned; null means the program's registry is in use.
std::atomic<const ToolRegistry*> installed{nullptr};

}  // namespace

ToolRegistry::ToolRegistry(std::vector<const ToolSpec*> tools) : tools_(std::move(tools)) {
  // The schemas never change while the program runs: made once for each of
  // the four offers and shared by every turn.
  for (int offer = 0; offer < 4; ++offer) {
    offers_[offer] = Json::array();
    for (const ToolSpec* t : offered_in(tools_, offer)) offers_[offer].push_back(t->schema());
  }
}

// If two tools shared a name, the first in the list would be found.
const ToolSpec* ToolRegistry::find(std::string_view name) const {
  for (const ToolSpec* t : tools_)
    if (name == t->name) return t;
  return nullptr;
}

std::vector<const ToolSpec*> ToolRegistry::offered(const RequestScope& rq) const {
  return offered_in(tools_, offer_of(rq));
}

// A reference into the registry, valid only as long as the registry lives.
const Json& ToolRegistry::schemas(const RequestScope& rq) const { return offers_[offer_of(rq)]; }

Json ToolRegistry::catalog() const {
  Json out = Json::array();
  for (const ToolSpec* t : tools_) {
    Json entry = Json::object();
    entry["name"] = t->name;
    entry["label"] = t->label;
    entry["writes"] = t->writes;
    // A tool that never asks appears with a JSON null.
    entry["approval"] = t->approval ? Json(t->approval) : Json();
    out.push_back(std::move(entry));
  }
  return out;
}

const ToolRegistry& tool_registry() {
  const ToolRegistry* test_registry = installed.load();
  return test_registry ? *test_registry : program_registry();
}

// Remembers what was installed before, so nested scopes must end in reverse order. The registry
// must outlive this object, as only its address is kept.
ScopedToolRegistry::ScopedToolRegistry(const ToolRegistry& registry) : previous_(installed.exchange(&registry)) {}
ScopedToolRegistry::~ScopedToolRegistry() { installed.store(previous_); }

const ToolSpec* find_tool(std::string_view name) { return tool_registry().find(name); }
std::vector<const ToolSpec*> tools_offered(const RequestScope& rq) { return tool_registry().offered(rq); }
const Json& tool_schemas(const RequestScope& rq) { return tool_registry().schemas(rq); }
Json tool_catalog() { return tool_registry().catalog(); }

Json function_schema(const char* name, const char* description, std::initializer_list<ToolParam> params,
                     std::initializer_list<const char*> required) {
  Json properties = Json::object();
  for (const ToolParam& p : params) {
    Json prop = Json::object();
    prop["type"] = p.type;
    // Left out altogether when null, rather than sent as an empty value.
    if (p.description) prop["description"] = p.description;
    properties[p.name] = std::move(prop);
  }
  // Starts as an array, so a tool without required parameters still gets "required": [].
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
