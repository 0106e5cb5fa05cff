// patch_file: replaces exact text in one project file, backed up and
// journaled under the running turn.
#include "agent/tools/registry.h"
#include "agent/tools/tool_args.h"
#include "core/app_error.h"
#include "workspace/edit_journal.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

Json patch_file_schema() {
  return function_schema("patch_file",
                       "Replace exact text inside one UTF-8 file. Prefer this over write_file for small edits.",
                       {{"path", "string", nullptr},
                        {"find", "string", nullptr},
                        {"replace", "string", nullptr},
                        {"count", "integer", "Number of replacements. Use -1 for all."}},
                       {"path", "find", "replace"});
}

// path, find, replace, count (1) -> path, bytes, backup, summary (changed)
// or path, summary (unchanged)
Json patch_file_tool(const ToolContext& ctx, const Json& args) {
  ToolArgs a("patch_file", args, {"path", "find", "replace", "count"});
  std::string path = a.required_text("path");
  std::string find = json_text(a.required("find"));
  const Json& replace_value = a.required("replace");
  std::int64_t count = a.whole("count", 1, 1);
  // An empty find would match at pos without moving it forward, so a negative count would never
  // leave the loop below.
  if (find.empty()) throw AppError("find must be a non-empty string", 400);
  // May be empty, in which case the found text is simply removed.
  std::string replace = json_text(replace_value);

  const RequestScope& rq = ctx.request;
  fs::path target = resolve_user_path(rq, path);
  std::string old_text = read_text_file(rq, target);
  // Tested before the loop so that missing text is a 404 and not mistaken for an unchanged file.
  if (old_text.find(find) == std::string::npos)
    throw AppError("Text to replace was not found in " + to_rel(rq, target), 404);

  std::string new_text;
  new_text.reserve(old_text.size());
  std::size_t pos = 0;
  std::int64_t done = 0;
  // A negative count replaces every match. Searching runs over old_text only, so inserted text is
  // not matched again: replacing "a" with "aa" ends. With "aXbXc", find "X", replace "Y" and count
  // 1, the result is "aYbXc".
  while (count < 0 || done < count) {
    std::size_t at = old_text.find(find, pos);
    if (at == std::string::npos) break;
    new_text.append(old_text, pos, at - pos);
    new_text += replace;
    pos = at + find.size();
    ++done;
  }
  // Copies the rest after the last replacement, "bXc" in that example.
  new_text.append(old_text, pos, std::string::npos);

  // Replacing text with itself skips the write and the journal, so this result has no bytes or
  // backup.
  if (new_text == old_text) {
    std::string shown = to_rel(rq, target);
    Json result = Json::object();
    result["path"] = shown;
    result["summary"] = "Patched " + shown;
    return result;
  }
  Json result = write_text_file(rq, target, new_text, false);
  result["summary"] = "Patched " + result["path"].get<std::string>();
  // Journaled only after write_text_file has returned, because the entry is made from its result.
  if (ctx.turn) journal_tool_write(rq, *ctx.turn, "patch_file", result, new_text);
  return result;
}

Json patch_file_facts(const Json& result) {
  Json facts = Json::object({{"kind", "patched"}});
  facts["path"] = result.value("path", Json(""));
  return facts;
}

}  // namespace

// Belongs to the "writes" approval category, and true marks it as a tool that changes project
// files.
const ToolSpec PATCH_FILE_TOOL = {
    "patch_file", ToolOffer::with_project, patch_file_schema, patch_file_tool, "writes", true, "Правка файла",
    "- patch_file заменяет найденный фрагмент текста в файле проекта.",
    patch_file_facts,
};

}  // namespace halvane
