#include "core/users.h"

#include <system_error>

#include "core/app_error.h"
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
  if (out.size() > 80) out.resize(80);
  std::size_t b = 0, e = out.size();
  while (b < e && (out[b] == '.' || out[b] == '-')) ++b;
  while (e > b && (out[e - 1] == '.' || out[e - 1] == '-')) --e;
  out = out.substr(b, e - b);
  if (out.empty()) return settings().default_user_id;
  return out;
}

RequestContext& request_context() {
  thread_local RequestContext ctx;
  return ctx;
}

std::string current_user_id() {
  const auto& ctx = request_context();
  return safe_user_id(ctx.user_id ? ctx.user_id : std::optional<std::string>(settings().default_user_id));
}

void set_current_user(const std::optional<std::string>& value) {
  request_context().user_id = safe_user_id(value);
  request_context().state.reset();
}

void prepare_request_context(const std::optional<std::string>& user_header,
                             const std::optional<std::string>& legacy_header) {
  std::optional<std::string> value = user_header;
  if (!value || value->empty()) value = legacy_header;
  set_current_user(value);
  request_context().workspace_override_set = false;
  request_context().workspace_override.reset();
  request_context().keeps_state = true;
}

fs::path user_state_dir(const std::optional<std::string>& user) {
  return settings().dirs.users_dir / safe_user_id(user ? user : std::optional<std::string>(current_user_id()));
}
fs::path user_state_file(const std::optional<std::string>& user) { return user_state_dir(user) / "state.json"; }
fs::path recent_projects_file(const std::optional<std::string>& user) {
  return user_state_dir(user) / "recent-projects.json";
}
fs::path general_chat_dir(const std::optional<std::string>& user) { return user_state_dir(user) / "general-chats"; }

namespace {

// Whether `user` names the request's own user, whose state the context keeps.
bool kept_for(const std::optional<std::string>& user) {
  const RequestContext& ctx = request_context();
  return ctx.keeps_state && (!user || safe_user_id(user) == current_user_id());
}

Json read_user_state(const std::optional<std::string>& user) {
  std::string data;
  try {
    data = read_file(user_state_file(user));
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return Json::object();
    throw;
  }
  Json parsed = Json::parse(data, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

}  // namespace

Json load_user_state(const std::optional<std::string>& user) {
  if (!kept_for(user)) return read_user_state(user);
  RequestContext& ctx = request_context();
  if (!ctx.state) ctx.state = read_user_state(user);
  return *ctx.state;
}

void save_user_state(Json state, const std::optional<std::string>& user) {
  std::string id = safe_user_id(user ? user : std::optional<std::string>(current_user_id()));
  fs::create_directories(user_state_dir(id));
  state["user_id"] = id;
  state["updated_at"] = now_iso();
  // Replaced in one step, so a reader never sees a half-written state.
  write_file_atomic(user_state_file(id), json_pretty(state), 0644, "state");
  if (kept_for(id)) request_context().state = std::move(state);
}

std::optional<fs::path> get_user_workspace(const std::optional<std::string>& user) {
  Json state = load_user_state(user);
  if (!state.contains("workspace")) return std::nullopt;
  std::string value = json_text(state["workspace"]);
  if (value.empty()) return std::nullopt;
  try {
    return resolve_path(expand_user(value));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void set_user_workspace(const std::optional<fs::path>& folder, const std::optional<std::string>& user) {
  Json state = load_user_state(user);
  if (!folder)
    state.erase("workspace");
  else
    state["workspace"] = resolve_path(expand_user(folder->string())).string();
  save_user_state(std::move(state), user);
}

void set_workspace_override(const std::optional<fs::path>& folder) {
  request_context().workspace_override_set = true;
  request_context().workspace_override = folder;
}

void apply_payload_workspace(const Json& payload) {
  if (!payload.is_object() || !payload.contains("project_path")) return;
  std::string value = trim(json_text(payload.at("project_path")));
  if (value.empty()) {
    set_workspace_override(std::nullopt);
    return;
  }
  fs::path resolved = resolve_path(expand_user(value));
  std::error_code ec;
  if (!fs::is_directory(resolved, ec)) throw AppError("Project folder not found: " + resolved.string(), 404);
  set_workspace_override(resolved);
}

void reread_access_mode() {
  RequestContext& ctx = request_context();
  if (!ctx.keeps_state || !ctx.state) return;  // nothing kept: every question reads the file
  Json fresh = read_user_state(std::nullopt);
  if (fresh.contains("full_access"))
    (*ctx.state)["full_access"] = fresh["full_access"];
  else
    ctx.state->erase("full_access");
}

bool has_full_access() {
  Json state = load_user_state();
  if (state.contains("full_access")) return json_truthy(state["full_access"]);
  return settings().full_access_enabled;
}

}  // namespace halvane
