/*
 * Turns a raw user name into an id fit for a folder name, and keeps that user's JSON state in the
 * folder. The path helpers clean the id again, which leaves a cleaned id unchanged. Changes go
 * through load, edit, save, so keys that an edit does not touch survive. The functions ending in
 * "_of_state" read an already loaded object, so one load can answer several questions.
 */
#include "core/users.h"

#include <system_error>

#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"

namespace halvane {

namespace {

bool allowed_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '@' || c == '-';
}

}  // namespace

// Each run of disallowed characters becomes a single "-": " a b//c. " is trimmed to "a b//c.",
// mapped to "a-b-c." and ends as "a-b-c".
std::string safe_user_id(const std::optional<std::string>& value) {
  std::string raw = trim(value.value_or(""));
  if (raw.empty()) raw = settings().default_user_id;
  std::string out;
  bool in_run = false;
  for (char c : raw) {
    if (allowed_char(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  // The cut comes before the ends are stripped, because cutting can leave a "." or "-" as the last
  // character.
  if (out.size() > 80) out.resize(80);
  std::size_t b = 0, e = out.size();
  while (b < e && (out[b] == '.' || out[b] == '-')) ++b;
  while (e > b && (out[e - 1] == '.' || out[e - 1] == '-')) --e;
  out = out.substr(b, e - b);
  // An id of dots alone, such as "..", is stripped to nothing and ends here, so it never becomes a
  // path component.
  if (out.empty()) return settings().default_user_id;
  return out;
}

fs::path user_state_dir(std::string_view user) { return settings().dirs.users_dir / safe_user_id(std::string(user)); }
fs::path user_state_file(std::string_view user) { return user_state_dir(user) / "state.json"; }
fs::path recent_projects_file(std::string_view user) { return user_state_dir(user) / "recent-projects.json"; }
fs::path general_chat_dir(std::string_view user) { return user_state_dir(user) / "general-chats"; }

Json load_user_state(std::string_view user) {
  std::string data;
  try {
    data = read_file(user_state_file(user));
  } catch (const std::system_error& e) {
    // Only a missing file means a new user. Passing other read errors on stops set_user_workspace
    // before it saves over a state it could not read.
    if (e.code() == std::errc::no_such_file_or_directory) return Json::object();
    throw;
  }
  Json parsed = Json::parse(data, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

Json save_user_state(Json state, std::string_view user) {
  std::string id = safe_user_id(std::string(user));
  fs::create_directories(user_state_dir(id));
  state["user_id"] = id;
  state["updated_at"] = now_iso();
  // Replaced in one step, so a reader never sees a half-written state.
  write_file_atomic(user_state_file(id), json_pretty(state), 0644, "state");
  return state;
}

std::optional<fs::path> workspace_of_state(const Json& state) {
  if (!state.contains("workspace")) return std::nullopt;
  std::string value = json_text(state["workspace"]);
  if (value.empty()) return std::nullopt;
  try {
    return resolve_path(expand_user(value));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool full_access_of_state(const Json& state) {
  if (state.contains("full_access")) return json_truthy(state["full_access"]);
  return settings().full_access_enabled;
}

bool commands_allowed_of_state(const Json& state) {
  // Only a real boolean counts here; a number or a string falls through to the setting, unlike
  // "full_access", which goes by truthiness.
  if (state.contains("allow_commands") && state["allow_commands"].is_boolean()) return state["allow_commands"].get<bool>();
  return settings().allow_commands;
}

std::optional<fs::path> get_user_workspace(std::string_view user) { return workspace_of_state(load_user_state(user)); }

void put_workspace(Json& state, const std::optional<fs::path>& folder) {
  if (!folder)
    state.erase("workspace");
  else
    state["workspace"] = resolve_path(expand_user(folder->string())).string();
}

void set_user_workspace(const std::optional<fs::path>& folder, std::string_view user) {
  Json state = load_user_state(user);
  put_workspace(state, folder);
  save_user_state(std::move(state), user);
}

}  // namespace halvane
