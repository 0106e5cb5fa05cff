#include "workspace/shell_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/app_error.h"
#include "core/environment_secrets.h"
#include "core/process.h"
#include "core/session_token.h"
#include "core/settings.h"
#include "core/text.h"
#include "workspace/command_sandbox.h"
#include "workspace/command_temp_dir.h"
#include "workspace/project_paths.h"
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

// The folders of the home folder where programs keep keys, tokens and
// settings that act for the user.
const char* const PRIVATE_HOME_FOLDERS[] = {".ssh", ".gnupg", ".aws", ".azure", ".config", ".local", ".kube",
                                            ".docker", ".password-store", ".mozilla", ".pki", ".netrc"};

// A project that holds the home folder or Halvane's own folders would hand
// a confined command the user's keys along with the project; one inside
// Halvane's data folder would let it change the backend's own state
// (state.json holds the access level), one inside Halvane's program folder
// the program, and one inside a private folder of the home the keys kept
// there. Such a project gets no confined commands.
void refuse_project_near_private_folders(const fs::path& project) {
  const Folders& dirs = settings().dirs;
  auto real = [](const fs::path& folder) -> std::optional<fs::path> {
    if (folder.empty()) return std::nullopt;
    return resolve_real_path(folder);
  };
  for (const fs::path& folder : {home_dir(), dirs.user_data_dir, dirs.app_state_dir, dirs.app_root}) {
    std::optional<fs::path> r = real(folder);
    if (r && path_is_within(*r, project)) {
      throw AppError(
          "Папка проекта содержит домашнюю папку или папку Halvane, поэтому команда в песочнице получила бы "
          "доступ к ключам и личным файлам. Откройте папку самого проекта или включите «Полный доступ к "
          "компьютеру» в настройках.",
          403);
    }
  }
  std::vector<fs::path> inside = {dirs.user_data_dir, dirs.app_state_dir, dirs.app_root};
  fs::path home = home_dir();
  if (!home.empty())
    for (const char* name : PRIVATE_HOME_FOLDERS) inside.push_back(home / name);
  for (const fs::path& folder : inside) {
    std::optional<fs::path> r = real(folder);
    if (r && path_is_within(project, *r)) {
      throw AppError(
          "Папка проекта лежит внутри папки Halvane или личной папки с ключами (" + folder.filename().string() +
              "), поэтому команды в песочнице могли бы изменить настройки Halvane или прочитать ключи. Откройте "
              "проект в другой папке или включите «Полный доступ к компьютеру» в настройках.",
          403);
    }
  }
}

// The environment of a confined command: its temporary folder is its
// TMPDIR, TMP, TEMP and HOME (tools keep their caches and settings there
// instead of failing on the real home folder, which it cannot reach), and
// the per-user folders under the real home are left for it to derive anew.
void confine_environment(std::map<std::string, std::string>& env, const fs::path& temp) {
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
    env.erase(name);
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "HOME"}) env[name] = temp.string();
}

}  // namespace

std::map<std::string, std::string> command_environment(char** environment) {
  std::vector<std::string> secrets;
  for (const std::string& value : {settings().initial_model_api_key, model_api_key(), settings().search_api_key,
                                   settings().remote_ssh_password, session_token()}) {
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
    for (const char* s : SECRET_ENVIRONMENT_VARIABLES) secret_name = secret_name || name == s;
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
  if (!rq.commands_allowed() && !full) {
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

  // Without full access the command runs in the sandbox: the project and a
  // temporary folder of its own, removed when it ends however it ended.
  // Without Landlock it does not run at all.
  std::optional<CommandTempDir> temp;
  std::optional<CommandSandbox> sandbox;
  if (!full) {
    if (landlock_abi() == 0) throw AppError(LANDLOCK_MISSING_MESSAGE, 403);
    fs::path project = fs::canonical(*workspace_root(rq));
    refuse_project_near_private_folders(project);
    temp.emplace();
    SandboxRules rules;
    rules.writable = {project, temp->path()};
    rules.network = settings().command_network;
    // Halvane's own folder (halvane.desktop.json may hold a relay key) and
    // the user's folders stay out even when installed under /opt or /usr.
    const Folders& dirs = settings().dirs;
    rules.hidden = {dirs.app_root, dirs.user_data_dir, dirs.app_state_dir, home_dir()};
    sandbox.emplace(rules);
    confine_environment(*options.env, temp->path());
    // No terminal: nothing to read from, nothing to push input into.
    options.stdin_null = true;
    options.new_session = true;
    // Nothing it starts outlives it: in a PID namespace of its own where the
    // kernel allows one, else under a warden that kills what is left.
    sandbox->confine(options);
  }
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
  } else {
    double elapsed = round2(run.elapsed_seconds);
    result["exit_code"] = run.exit_code;
    result["elapsed_seconds"] = elapsed;
    result["stdout"] = std::move(out);
    result["stderr"] = std::move(err);
    result["summary"] =
        "Ran command with exit code " + std::to_string(run.exit_code) + " in " + format_seconds(elapsed) + "s";
  }
  result["confined"] = sandbox.has_value();
  return result;
}

}  // namespace halvane
