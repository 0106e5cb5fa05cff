// write_file: creates or replaces a project text file, backed up and
// journaled under the running turn.
#include "agent/tools/registry.h"
#include "agent/tools/tool_args.h"
#include "core/app_error.h"
#include "workspace/edit_journal.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

// Writes a whole text file into the project and records the change. The tool binds the arguments,
// resolves the path in the request's scope and lets write_text_file do the work, then journals the
// outcome if a turn is running. The facts function reports the path and byte count from that same
// result.
Json write_file_schema() {
  return function_schema("write_file",
                       "Create or overwrite a UTF-8 text file in the workspace. Use only when the user asked for "
                       "edits.",
                       {{"path", "string", nullptr},
                        {"content", "string", nullptr},
                        {"create_dirs", "boolean", nullptr}},
                       {"path", "content"});
}

// path, content, create_dirs (true) -> path, bytes, backup, summary
Json write_file_tool(const ToolContext& ctx, const Json& args) {
  ToolArgs a("write_file", args, {"path", "content", "create_dirs"});
  std::string path = a.required_text("path");
  const Json& content = a.required("content");
  bool create_dirs = a.flag("create_dirs", true);
  // json_text would turn null into "" and the file would be emptied. An explicit "" is accepted
  // and does write an empty file.
  if (content.is_null()) throw AppError("content is required", 400);
  fs::path target = resolve_user_path(ctx.request, path);
  std::string text = json_text(content);
  Json result = write_text_file(ctx.request, target, text, create_dirs);
  // Comes after the write because the journal entry takes its result; a write that throws leaves
  // no entry. Without a turn there is nothing to journal under.
  if (ctx.turn) journal_tool_write(ctx.request, *ctx.turn, "write_file", result, text);
  return result;
}

Json write_file_facts(const Json& result) {
  Json facts = Json::object({{"kind", "wrote"}});
  facts["path"] = result.value("path", Json(""));
  facts["bytes"] = result.value("bytes", Json(0));
  return facts;
}

}  // namespace

const ToolSpec WRITE_FILE_TOOL = {
    "write_file", ToolOffer::with_project, write_file_schema, write_file_tool, "writes", true, "Запись файла",
    "- write_file создаёт файл проекта или перезаписывает его целиком.",
    write_file_facts,
};

}  // namespace halvane
