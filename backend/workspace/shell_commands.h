// Shell commands in a project folder, for the agent's run_command: the time
// limit, the environment without the backend's secrets, the sandbox a
// command runs in without full access, and the output cut to what a model
// can take. Expected refusals are AppError.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

// Runs `command` with /bin/sh in `cwd` (blank: the project) for at most
// `timeout` seconds (clamped) -> command, cwd, exit_code, elapsed_seconds,
// stdout, stderr, summary; or, when the time limit passed, command, cwd,
// timeout_seconds, stdout, stderr, summary; then confined (whether it ran in
// the sandbox) and, when the network was to be closed but the kernel cannot
// close it, a note saying so. The command gets command_environment(environ).
// Refused without full access unless commands are allowed and a project is
// open. Without full access it runs in the command sandbox
// (workspace/command_sandbox.h) with the project and a temporary folder of
// its own (its TMPDIR, TMP, TEMP and HOME, removed afterwards), its own
// session and no standard input; it is refused (AppError 403) when the
// kernel offers no Landlock or the project holds the home folder or
// Halvane's data.
Json run_project_command(const RequestScope& rq, const std::string& command, std::int64_t timeout,
                         const std::string& cwd);

// The environment a command starts with: `environment` ("NAME=value"
// entries) without the secret settings, that is without the model key, the
// web-search key, the SSH password and the session token under their own
// names (SECRET_ENVIRONMENT_VARIABLES), and without any variable whose value
// is one of them (or, for secrets of 8 characters or more, holds one).
std::map<std::string, std::string> command_environment(char** environment);

// The time limit a command gets: 1 to 300 seconds with full access, 1 to 120
// without.
std::int64_t clamp_command_timeout(std::int64_t requested, bool full_access);

// Seconds rounded to two decimals in their shortest form with at least one
// digit after the point ("2.0", "1.5", "0.05").
std::string format_seconds(double seconds);

}  // namespace halvane
