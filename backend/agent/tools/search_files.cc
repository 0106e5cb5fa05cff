// search_files: text in the project's files, with a glob for names.
#include <algorithm>

#include "agent/tools/registry.h"
#include "agent/tools/tool_args.h"
#include "core/app_error.h"
#include "core/text.h"
#include "workspace/file_search.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {
// Searches project files for a text and returns the matches with a one-line summary. The tool
// binds the arguments, resolves the path within the request, checks that it exists, and only then
// fills a SearchRequest for find_in_files. The facts function later reduces that result to the
// query and a match count.
constexpr std::int64_t MAX_SEARCH_RESULTS = 200;
}

namespace {

Json search_files_schema() {
  return function_schema("search_files", "Search text files in the workspace.",
                       {{"query", "string", nullptr},
                        {"path", "string", nullptr},
                        {"glob", "string", "Filename or relative path glob, for example *.py."},
                        {"max_results", "integer", nullptr}},
                       {"query"});
}

// query, path ("."), glob ("*"), max_results (80) -> query, path, results,
// truncated, summary
Json search_files_tool(const ToolContext& ctx, const Json& args) {
  ToolArgs a("search_files", args, {"query", "path", "glob", "max_results"});
  // A null query passes required(), which checks presence alone, and becomes "", which the check
  // below turns into a 400.
  std::string query = json_text(a.required("query"));
  std::string path = a.text("path", ".");
  std::string glob = a.text("glob", "*");
  // The fallback comes before the clamp: 0 gives 80 rather than 1, while 500 gives 200 and -5
  // gives 1.
  std::int64_t max_results = std::clamp<std::int64_t>(a.whole("max_results", 80, 80), 1, MAX_SEARCH_RESULTS);
  if (query.empty()) throw AppError("Search query is required", 400);

  const RequestScope& rq = ctx.request;
  fs::path target = resolve_user_path(rq, path);
  // The error quotes the path as the caller wrote it, not the resolved one.
  if (!project_path_status(rq, target)) throw AppError("Search path not found: " + path, 404);

  // The search runs on two threads: it gets the project and the access mode
  // as values, never the request's scope.
  SearchRequest req;
  req.query = query;
  // The default in text() covers an absent glob only; an explicit null or "" arrives here empty
  // and must also mean all names.
  req.glob = glob.empty() ? "*" : glob;
  req.max_results = static_cast<std::size_t>(max_results);
  req.root = rq.workspace();
  req.full_access = rq.full_access();
  Json results = find_in_files(target, req);

  // Counted before the array is moved into the result below; afterwards results no longer holds
  // the matches.
  std::size_t n = results.size();
  Json result = Json::object();
  result["query"] = query;
  result["path"] = display_path(target, req.root);
  result["results"] = std::move(results);
  result["truncated"] = n >= req.max_results;
  result["summary"] = "Found " + std::to_string(n) + " matches for " + quoted_form(query);
  return result;
}

Json search_files_facts(const Json& result) {
  Json facts = Json::object({{"kind", "searched"}});
  facts["query"] = result.value("query", Json(""));
  // Falls back to 0 when the list is missing or is not an array.
  facts["matches"] = result.contains("results") && result["results"].is_array() ? result["results"].size() : 0;
  return facts;
}

}  // namespace

const ToolSpec SEARCH_FILES_TOOL = {
    "search_files", ToolOffer::with_project, search_files_schema, search_files_tool, nullptr, false, "Поиск по файлам",
    "- search_files ищет текст в файлах проекта.",
    search_files_facts,
};

}  // namespace halvane
