// The five file tools the model uses on the project: list, read, search,
// write and patch. Each takes the call's argument object (unknown or missing
// arguments fail with std::invalid_argument) and returns its result object;
// expected refusals are AppError.
#pragma once

#include <string>

#include "core/json.h"

namespace halvane {

// path ("."), depth (2), include_hidden (false) -> root, entries, truncated, summary
Json list_files_tool(const Json& args);
// path, start_line (1), max_lines (400) -> path, start_line, end_line,
// total_lines, truncated, content, summary
Json read_file_tool(const Json& args);
// query, path ("."), glob ("*"), max_results (80) -> query, path, results,
// truncated, summary
Json search_files_tool(const Json& args);
// path, content, create_dirs (true) -> path, bytes, backup, summary
Json write_file_tool(const Json& args);
// path, find, replace, count (1) -> path, bytes, backup, summary (changed)
// or path, summary (unchanged)
Json patch_file_tool(const Json& args);

}  // namespace halvane
