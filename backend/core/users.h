// Users: the safe user id taken from the request header and each user's
// files, above all "state.json" (the chosen project, the access mode). What
// one request knows of its user is a value, workspace/request_scope.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace halvane {

namespace fs = std::filesystem;

inline constexpr const char* USER_HEADER = "X-Halvane-User";
inline constexpr const char* LEGACY_USER_HEADER = "X-Morva-User";

// 1 to 80 characters of [A-Za-z0-9_.@-], never starting or ending with "." or
// "-"; else the configured default user id.
std::string safe_user_id(const std::optional<std::string>& value);

// The files of one user (a safe user id) in the app's state folder.
fs::path user_state_dir(std::string_view user);
fs::path user_state_file(std::string_view user);
fs::path recent_projects_file(std::string_view user);
fs::path general_chat_dir(std::string_view user);

// The user's "state.json" as an object: a missing, broken or non-object file
// reads as {}; other failures (a folder in its place) pass on.
Json load_user_state(std::string_view user);
// Writes the state with "user_id" and "updated_at" set, replaced in one step;
// returns what was written.
Json save_user_state(Json state, std::string_view user);

// What a state says: the saved project (resolved, not checked for
// existence) and the access mode (its "full_access" truth, else the
// FULL_ACCESS_ENABLED setting).
std::optional<fs::path> workspace_of_state(const Json& state);
bool full_access_of_state(const Json& state);
// The user's saved "allow_commands" truth (their access level in the page),
// else the ALLOW_COMMANDS setting.
bool commands_allowed_of_state(const Json& state);
// Sets the saved project of a state (resolved), or removes it for nullopt.
void put_workspace(Json& state, const std::optional<fs::path>& folder);

// The saved project of a user, read from its state file.
std::optional<fs::path> get_user_workspace(std::string_view user);
void set_user_workspace(const std::optional<fs::path>& folder, std::string_view user);

}  // namespace halvane
