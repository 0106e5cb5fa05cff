#include "workspace/shell_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/app_error.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "workspace/sandbox.h"

extern char** environ;

namespace halvane {

namespace {

constexpr std::size_t MAX_COMMAND_OUTPUT_CHARS = 30000;
// Bytes of each output stream kept in memory; the rest is only counted.
constexpr std::size_t COMMAND_CAPTURE_LIMIT_BYTES = 8 * 1024 * 1024;

double round2(double value) { return std::round(value * 100.0) / 100.0; }

// Command output as text: UTF-8 required, CR LF and lone CR become LF.
std::string decode_output(const std::string& bytes, const char* stream) {
  if (!utf8_valid(bytes)) {
    throw std::runtime_error(std::string("the command's ") + stream + " is not valid UTF-8 text");
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

// The output as the result shows it: decoded and cut to 30000 characters.
// Bytes beyond the capture limit count as one character each in the marker.
std::string command_output(const std::string& kept, std::size_t dropped, const char* stream) {
  std::string_view view = kept;
  if (dropped > 0) {
    // The limit may have split a character: leave its first bytes out too.
    for (int i = 0; i < 3 && !view.empty() && !utf8_valid(view); ++i) {
      view.remove_suffix(1);
      ++dropped;
    }
  }
  std::string text = decode_output(std::string(view), stream);
  if (dropped == 0) return truncate(text, MAX_COMMAND_OUTPUT_CHARS);
  std::size_t length = utf8_length(text);
  std::size_t cut = length > MAX_COMMAND_OUTPUT_CHARS ? length - MAX_COMMAND_OUTPUT_CHARS : 0;
  return utf8_prefix(text, MAX_COMMAND_OUTPUT_CHARS) + "\n\n[truncated " + std::to_string(cut + dropped) + " chars]";
}

// Secrets shorter than this are removed only where a value is exactly them;
// longer ones also where a value holds them ("Bearer {key}").
constexpr std::size_t MIN_EMBEDDED_SECRET = 8;

const char* const SECRET_VARIABLES[] = {"MORVA_LITE_MODEL_API_KEY", "WEB_SEARCH_API_KEY", "SERPER_API_KEY",
                                        "MORVA_LITE_SSH_PASSWORD"};

bool carries_secret(const std::string& value, const std::vector<std::string>& secrets) {
  std::string bare = trim(value);
  for (const auto& secret : secrets) {
    if (value == secret || bare == secret) return true;
    if (secret.size() >= MIN_EMBEDDED_SECRET && value.find(secret) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> shell_argv(const std::string& command) {
  if (current_platform() == Platform::Windows) {
    const char* comspec = std::getenv("COMSPEC");
    return {comspec && *comspec ? comspec : "cmd.exe", "/c", command};
  }
  return {"/bin/sh", "-c", command};
}



}  // namespace

std::map<std::string, std::string> command_environment(char** environment) {
  std::vector<std::string> secrets;
  for (const std::string& value : {settings().initial_model_api_key, model_api_key(), settings().search_api_key,
                                   settings().remote_ssh_password}) {
    std::string bare = trim(value);
    if (!bare.empty()) secrets.push_back(bare);
    if (!value.empty() && value != bare) secrets.push_back(value);
  }
  std::map<std::string, std::string> env;
  for (char** e = environment; e && *e; ++e) {
    std::string item = *e;
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    bool secret_name = false;
    for (const char* s : SECRET_VARIABLES) secret_name = secret_name || name == s;
    if (secret_name || carries_secret(value, secrets)) continue;
    env.emplace(std::move(name), std::move(value));
  }
  return env;
}

std::int64_t clamp_command_timeout(std::int64_t requested, bool full_access) {
  return std::clamp<std::int64_t>(requested, 1, full_access ? 300 : 120);
}

std::string format_seconds(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", round2(seconds));
  std::string text = buf;
  while (text.size() > 1 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  return text;
}

Json run_project_command(const RequestScope& rq, const std::string& command, std::int64_t timeout,
                         const std::string& cwd) {
  bool full = rq.full_access();
  if (!settings().allow_commands && !full) {
    throw AppError("Command execution is disabled. Enable Full access to allow shell commands.", 403);
  }
  if (!full && !has_workspace(rq)) {
    throw AppError("Проект не выбран, поэтому команды недоступны без Full Access.", 409);
  }
  if (trim(command).empty()) throw AppError("command is required", 400);
  timeout = clamp_command_timeout(timeout, full);

  fs::path workdir = resolve_user_path(rq, cwd.empty() ? std::string(".") : cwd, full);
  std::error_code ec;
  if (!fs::is_directory(workdir, ec)) throw AppError("Command cwd is not a directory: " + to_rel(rq, workdir), 400);

  ProcessOptions options;
  options.argv = shell_argv(command);
  options.cwd = workdir;
  // The command sees the backend's environment without its secrets.
  options.env = command_environment(environ);
  options.capture_limit_bytes = COMMAND_CAPTURE_LIMIT_BYTES;
  ProcessResult run = run_process(options, static_cast<double>(timeout));

  std::string out = command_output(run.stdout_text, run.stdout_dropped_bytes, "standard output");
  std::string err = command_output(run.stderr_text, run.stderr_dropped_bytes, "standard error");
  Json result = Json::object();
  result["command"] = command;
  result["cwd"] = to_rel(rq, workdir);
  if (run.timed_out) {
    result["timeout_seconds"] = timeout;
    result["stdout"] = std::move(out);
    result["stderr"] = std::move(err);
    result["summary"] = "Command timed out after " + std::to_string(timeout) + "s";
    return result;
  }
  double elapsed = round2(run.elapsed_seconds);
  result["exit_code"] = run.exit_code;
  result["elapsed_seconds"] = elapsed;
  result["stdout"] = std::move(out);
  result["stderr"] = std::move(err);
  result["summary"] =
      "Ran command with exit code " + std::to_string(run.exit_code) + " in " + format_seconds(elapsed) + "s";
  return result;
}

}  // namespace halvane
