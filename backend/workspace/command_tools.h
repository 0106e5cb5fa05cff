// The two tools that reach beyond the project's files: run_command runs a
// shell command in a project folder with a time limit, web_search asks the
// configured search service of the Serper kind. Each takes the call's argument
// object (unknown or missing arguments fail with std::invalid_argument) and
// returns its result object; expected refusals are AppError.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"

namespace halvane {

// command, timeout_seconds (30), cwd (the project) -> command, cwd, exit_code,
// elapsed_seconds, stdout, stderr, summary; or, when the time limit passed,
// command, cwd, timeout_seconds, stdout, stderr, summary. The command gets
// command_environment(environ).
Json run_command_tool(const Json& args);

// The environment a command starts with: `environment` ("NAME=value"
// entries) without the secret settings, that is without the model key, the
// web-search key and the SSH password under their own names, and without any
// variable whose value is one of them (or, for secrets of 8 characters or
// more, holds one).
std::map<std::string, std::string> command_environment(char** environment);

// query, num_results (8), gl ("us"), hl ("ru") -> query, results, news,
// answer_box, knowledge_graph, people_also_ask, summary.
Json web_search_tool(const Json& args);

// The time limit a command gets: 1 to 300 seconds with full access, 1 to 120
// without.
std::int64_t clamp_command_timeout(std::int64_t requested, bool full_access);

// Seconds rounded to two decimals in their shortest form with at least one
// digit after the point ("2.0", "1.5", "0.05").
std::string format_seconds(double seconds);

}  // namespace halvane
