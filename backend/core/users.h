// Users and the per-request context: the safe user id taken from the request
// header, the one-request workspace override, each user's "state.json"
// (chosen project, access mode) and the access-mode question.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace halvane {

namespace fs = std::filesystem;

inline constexpr const char* USER_HEADER = "X-Halvane-User";
inline constexpr const char* LEGACY_USER_HEADER = "X-Morva-User";

// 1 to 80 characters of [A-Za-z0-9_.@-], never starting or ending with "." or
// "-"; else the configured default user id.
std::string safe_user_id(const std::optional<std::string>& value);

// The per-thread request context. A thread that never prepared one reads as
// the default user without an override. A prepared context also keeps the
// user's state as read once for the request (project and access mode), so
// the many questions one request asks do not read the state file each time;
// the request's own saves update it.
struct RequestContext {
  std::optional<std::string> user_id;
  bool workspace_override_set = false;
  std::optional<fs::path> workspace_override;
  bool keeps_state = false;
  std::optional<Json> state;
};
RequestContext& request_context();

std::string current_user_id();
void set_current_user(const std::optional<std::string>& value);
// Sets the user from the two header values and clears the override.
void prepare_request_context(const std::optional<std::string>& user_header,
                             const std::optional<std::string>& legacy_header);

fs::path user_state_dir(const std::optional<std::string>& user = std::nullopt);
fs::path user_state_file(const std::optional<std::string>& user = std::nullopt);
fs::path recent_projects_file(const std::optional<std::string>& user = std::nullopt);
fs::path general_chat_dir(const std::optional<std::string>& user = std::nullopt);

Json load_user_state(const std::optional<std::string>& user = std::nullopt);
void save_user_state(Json state, const std::optional<std::string>& user = std::nullopt);

std::optional<fs::path> get_user_workspace(const std::optional<std::string>& user = std::nullopt);
void set_user_workspace(const std::optional<fs::path>& folder,
                        const std::optional<std::string>& user = std::nullopt);

void set_workspace_override(const std::optional<fs::path>& folder);
// Applies a chat request's "project_path" to this request only; fails with
// 404 "Project folder not found: {path}" when it names no existing folder.
void apply_payload_workspace(const Json& payload);

// The user's saved "full_access" truth, else the FULL_ACCESS_ENABLED setting.
bool has_full_access();

// Reads the user's access mode from disk again for the rest of this
// request. A chat turn is one long request while the user may switch full
// access off in the middle of it: the turn calls this before every model
// request and every tool call, so each one sees the mode as it is now.
// The rest of the kept state (the project) stays as the turn began.
void reread_access_mode();

}  // namespace halvane
