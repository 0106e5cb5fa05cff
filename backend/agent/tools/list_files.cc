// list_files: the project's folders and files to a depth, for the model to
// find its way around.
#include <algorithm>

#include "agent/tools/registry.h"
#include "agent/tools/tool_args.h"
#include "core/app_error.h"
#include "workspace/file_listing.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {
// The schema text below also says 0 to 6, so the two must change together.
constexpr std::int64_t MAX_LIST_DEPTH = 6;
}

namespace {

Json list_files_schema() {
  return function_schema("list_files", "List files and folders inside the local workspace.",
                       {{"path", "string", "Relative path inside the workspace."},
                        {"depth", "integer", "Directory recursion depth from 0 to 6."},
                        {"include_hidden", "boolean", "Include dotfiles and dotfolders."}},
                       {});
}

// path ("."), depth (2), include_hidden (false) -> root, entries, truncated, summary
Json list_files_tool(const ToolContext& ctx, const Json& args) {
  ToolArgs a("list_files", args, {"path", "depth", "include_hidden"});
  std::string path = a.text("path", ".");
  std::int64_t depth = a.whole("depth", 2, 0);
  bool include_hidden = a.flag("include_hidden", false);

  const RequestScope& rq = ctx.request;
  fs::path target = resolve_user_path(rq, path);
  // Fetched once, then handed to list_entries along with the path; an empty status becomes the 404
  // below.
  std::optional<struct stat> st = project_path_status(rq, target);
  if (!st) throw AppError("Path not found: " + path, 404);
  // Out-of-range depths are pulled in rather than refused: 9 becomes 6 and -1 becomes 0.
  depth = std::clamp<std::int64_t>(depth, 0, MAX_LIST_DEPTH);
  Json entries = list_entries(rq, target, *st, depth, include_hidden);

  std::string shown = to_rel(rq, target);
  // Counted before entries is moved into the result, since both the truncated flag and the summary
  // need the number.
  std::size_t n = entries.size();
  Json result = Json::object();
  result["root"] = shown;
  result["entries"] = std::move(entries);
  // Inferred from the count reaching the limit, not from a signal given by list_entries.
  result["truncated"] = n >= MAX_LIST_ENTRIES;
  result["summary"] = "Listed " + std::to_string(n) + " entries under " + shown;
  return result;
}

// Passes on the number of entries, not the entries themselves; a missing or non-array list counts
// as 0.
Json list_files_facts(const Json& result) {
  Json facts = Json::object({{"kind", "listed"}});
  facts["path"] = result.value("root", Json("."));
  facts["entries"] = result.contains("entries") && result["entries"].is_array() ? result["entries"].size() : 0;
  return facts;
}

}  // namespace

// No approval category, as listing leaves the project unchanged.
const ToolSpec LIST_FILES_TOOL = {
    "list_files", ToolOffer::with_project, list_files_schema, list_files_tool, nullptr, false, "Список файлов",
    "- list_files показывает файлы и папки проекта до заданной глубины.",
    list_files_facts,
};

}  // namespace halvane
