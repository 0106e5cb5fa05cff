// read_file: a window of a project text file with line numbers.
#include <algorithm>

#include "agent/tools/registry.h"
#include "agent/tools/tool_args.h"
#include "workspace/sandbox.h"
#include "workspace/text_codec.h"

namespace halvane {

namespace {
constexpr std::int64_t MAX_READ_LINES = 1200;
}

namespace {

Json read_file_schema() {
  return function_schema("read_file", "Read a text file from the workspace with line numbers.",
                       {{"path", "string", nullptr},
                        {"start_line", "integer", nullptr},
                        {"max_lines", "integer", nullptr}},
                       {"path"});
}

// path, start_line (1), max_lines (400) -> path, start_line, end_line,
// total_lines, truncated, content, summary
Json read_file_tool(const ToolContext& ctx, const Json& args) {
  ToolArgs a("read_file", args, {"path", "start_line", "max_lines"});
  std::string path = a.required_text("path");
  // Lines are numbered from 1, so zero and negative starts become 1.
  std::int64_t start = std::max<std::int64_t>(1, a.whole("start_line", 1, 1));
  // Kept between 1 and MAX_READ_LINES, so a request for 5000 lines gives at most 1200.
  std::int64_t max_lines = std::clamp<std::int64_t>(a.whole("max_lines", 400, 400), 1, MAX_READ_LINES);

  const RequestScope& rq = ctx.request;
  fs::path target = resolve_user_path(rq, path);
  std::string text = read_text_file(rq, target);
  // The lines are views into text, which must stay alive and unchanged until content is built.
  std::vector<std::string_view> lines = split_text_lines(text);
  auto total = static_cast<std::int64_t>(lines.size());

  std::string content;
  std::int64_t taken = 0;
  for (std::int64_t i = start; i <= total && taken < max_lines; ++i, ++taken) {
    if (taken) content += '\n';
    content += std::to_string(i);
    content += ": ";
    content.append(lines[static_cast<std::size_t>(i - 1)]);
  }
  // A start past the end takes nothing and makes end equal start: 20 in a 10-line file gives end
  // 20, empty content and truncated false.
  std::int64_t end = taken ? start + taken - 1 : start;
  std::string shown = to_rel(rq, target);
  Json result = Json::object();
  result["path"] = shown;
  result["start_line"] = start;
  result["end_line"] = end;
  result["total_lines"] = total;
  // Tells only of lines left after the window, not of those skipped before start.
  result["truncated"] = end < total;
  result["content"] = std::move(content);
  result["summary"] = "Read " + shown + " lines " + std::to_string(start) + "-" + std::to_string(end);
  return result;
}

// Carries the line range but not the content.
Json read_file_facts(const Json& result) {
  Json facts = Json::object({{"kind", "read"}});
  facts["path"] = result.value("path", Json(""));
  facts["from"] = result.value("start_line", Json(1));
  facts["to"] = result.value("end_line", Json(1));
  return facts;
}

}  // namespace

// Reading asks for no approval and marks no file as changed.
const ToolSpec READ_FILE_TOOL = {
    "read_file", ToolOffer::with_project, read_file_schema, read_file_tool, nullptr, false, "Чтение файла",
    "- read_file читает текстовый файл проекта, целиком или по строкам.",
    read_file_facts,
};

}  // namespace halvane
