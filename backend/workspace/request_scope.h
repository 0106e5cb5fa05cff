// One request's scope: who asks (the safe user id), which project the request
// works on (its own override, else the user's saved project) and the user's
// access mode. The routes build one per request and hand it down as a
// parameter to everything that acts for the user: the chat turn, the tools,
// the sandbox, the chat store and the edit journal.
//
// The user's "state.json" is read once, when first asked, and kept for the
// rest of the request; the request's own saves update it. A scope belongs to
// the request's thread: code that fans work out to other threads copies the
// values it needs first (the search takes the project and the access mode as
// plain values).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace halvane {

namespace fs = std::filesystem;

class RequestScope {
 public:
  // The request of `user` (any header value; made safe, blank or absent is
  // the configured default user).
  explicit RequestScope(const std::optional<std::string>& user = std::nullopt);
  // The user from the two user headers: the first when present and not
  // empty, else the legacy one.
  static RequestScope from_headers(const std::optional<std::string>& user_header,
                                   const std::optional<std::string>& legacy_header);

  const std::string& user_id() const { return user_id_; }

  // The user's state as read once for this request (an object).
  const Json& state() const;
  // Writes the user's state (adding "user_id" and "updated_at") and keeps it.
  void save_state(Json state);

  // The user's saved project (resolved, not checked for existence).
  std::optional<fs::path> saved_workspace() const;
  void set_saved_workspace(const std::optional<fs::path>& folder);

  // A project for this request only (nullopt: none, whatever is saved).
  void override_workspace(const std::optional<fs::path>& folder);
  // Applies a chat request's "project_path" to this request only; fails with
  // 404 "Project folder not found: {path}" when it names no existing folder.
  void apply_payload_workspace(const Json& payload);
  // The request's project: the override when set, else the saved project.
  std::optional<fs::path> workspace() const;

  // The user's saved "full_access" truth, else the FULL_ACCESS_ENABLED setting.
  bool full_access() const;
  // The user's saved "allow_commands", else the ALLOW_COMMANDS setting.
  bool commands_allowed() const;
  // Reads the access mode (and the approval choices) from disk again. A chat
  // turn is one long request while the user may switch full access off in
  // the middle of it: the turn calls this before every model request and
  // every tool call, so each one sees the mode as it is now. The rest of the kept state (the project)
  // stays as the turn began.
  void reread_access_mode();

 private:
  std::string user_id_;
  bool override_set_ = false;
  std::optional<fs::path> override_;
  mutable std::optional<Json> state_;
  mutable std::optional<std::optional<fs::path>> saved_workspace_;  // resolved from state_
};

}  // namespace halvane
