/*
 * Answers who is asking, which project applies and what access they have, from a user id fixed at
 * construction and a state object loaded on first use. The project is derived from that state and
 * cached separately, so a save must drop the cached project. An override bypasses the saved
 * project without changing it.
 */
#include "workspace/request_scope.h"

#include <system_error>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"

namespace halvane {

RequestScope::RequestScope(const std::optional<std::string>& user) : user_id_(safe_user_id(user)) {}

RequestScope RequestScope::from_headers(const std::optional<std::string>& user_header,
                                        const std::optional<std::string>& legacy_header) {
  std::optional<std::string> value = user_header;
  if (!value || value->empty()) value = legacy_header;
  return RequestScope(value);
}

const Json& RequestScope::state() const {
  if (!state_) state_ = load_user_state(user_id_);
  return *state_;
}

// The kept state becomes what the save returned, so if the save throws, both the old state and the
// old project stay.
void RequestScope::save_state(Json state) {
  state_ = save_user_state(std::move(state), user_id_);
  saved_workspace_.reset();
}

std::optional<fs::path> RequestScope::saved_workspace() const {
  // Resolved once: every path a tool or route handles asks for the project.
  if (!saved_workspace_) saved_workspace_ = workspace_of_state(state());
  // The outer optional means "already resolved", the inner one "has a project", so having none is
  // cached too.
  return *saved_workspace_;
}

// Edits a copy, so a failed save leaves the kept state unchanged. An override already set still
// wins in workspace().
void RequestScope::set_saved_workspace(const std::optional<fs::path>& folder) {
  Json state = this->state();
  put_workspace(state, folder);
  save_state(std::move(state));
}

void RequestScope::override_workspace(const std::optional<fs::path>& folder) {
  // The flag tells an override of "no project" from no override at all.
  override_set_ = true;
  override_ = folder;
}

void RequestScope::apply_payload_workspace(const Json& payload) {
  // Without the key the saved project stays in force, while a value of "  " trims to empty and
  // turns the project off for this request.
  if (!payload.is_object() || !payload.contains("project_path")) return;
  std::string value = trim(json_text(payload.at("project_path")));
  if (value.empty()) {
    override_workspace(std::nullopt);
    return;
  }
  fs::path resolved = resolve_path(expand_user(value));
  std::error_code ec;
  // With the error code, a folder that cannot be examined gives the same 404 instead of a
  // filesystem exception.
  if (!fs::is_directory(resolved, ec)) throw AppError("Project folder not found: " + resolved.string(), 404);
  override_workspace(resolved);
}

std::optional<fs::path> RequestScope::workspace() const {
  std::optional<fs::path> root = override_set_ ? override_ : saved_workspace();
  if (root && root->empty()) root.reset();
  return root;
}

bool RequestScope::full_access() const { return full_access_of_state(state()); }

bool RequestScope::commands_allowed() const { return commands_allowed_of_state(state()); }

void RequestScope::reread_access_mode() {
  if (!state_) return;  // nothing kept yet: the next question reads the file
  // Loaded before anything is changed, so a throwing read leaves the previous mode whole.
  Json fresh = load_user_state(user_id_);
  for (const char* key : {"full_access", "allow_commands", "approvals"}) {
    // A key gone from the file is erased here too, otherwise its old value would outlive its
    // removal.
    if (fresh.contains(key))
      (*state_)[key] = fresh[key];
    else
      state_->erase(key);
  }
}

}  // namespace halvane
