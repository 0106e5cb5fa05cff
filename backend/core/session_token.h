// The session token: a secret fixed at every start, without which no request
// may raise the agent's access, change the model server, its key or other
// settings, answer or change approvals, or install an update. Any local
// program can reach the server on loopback; only the user's own page (which
// the desktop window opens with the token in the address's fragment,
// "#token=…") and the user's own scripts (which read the token file, open to
// the user alone) know it. Requests carry it in X-Halvane-Token.
//
// Keeps the process's one token, fixed once at start (install_session_token)
// and read from any thread afterwards.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_handler.h"

namespace halvane {

namespace fs = std::filesystem;

inline constexpr const char* SESSION_TOKEN_HEADER = "X-Halvane-Token";
// The variable in which the desktop shell hands its token down.
inline constexpr const char* SESSION_TOKEN_VARIABLE = "HALVANE_API_TOKEN";
// The file, in the state folder (<user data folder>/runtime), a script of the
// user's reads the token from.
inline constexpr const char* SESSION_TOKEN_FILE_NAME = "api-token";

// 32 bytes of the kernel's random generator as 64 lowercase hex digits.
std::string make_session_token();

// Whether `token` may serve as a given token: 32 to 256 characters, each a
// letter, a digit, '-' or '_' (it travels in a header and in a URL fragment
// unescaped, and a short one could be guessed).
bool session_token_acceptable(std::string_view token);

// The token for this start: `given` (the value of HALVANE_API_TOKEN) when it
// is set and not empty, else a new one. A given token that is not acceptable
// throws SettingsError: the backend does not start with a weak secret.
std::string choose_session_token(const std::optional<std::string>& given);

// Fixes the process's token; called once at start, before requests run.
void install_session_token(std::string token);
// The installed token; empty before install_session_token.
const std::string& session_token();

// Whether `presented` is the installed token, compared in time that does
// not depend on where the two differ. False while no token is installed.
bool session_token_matches(std::string_view presented);

// Throws AppError 403 (with what to do, in Russian) unless the request
// carries X-Halvane-Token exactly once and it is the installed token.
void require_session_token(const Handler& h);

// <state folder>/api-token.
fs::path session_token_file(const fs::path& state_dir);

// Writes `token` to `file` (its folder made when missing), mode 0600, in one
// step (a temporary file renamed over it). Throws std::system_error.
void write_session_token_file(const fs::path& file, const std::string& token);

// Removes `file` if it still holds `token` (a later start's file is kept).
// Errors are ignored.
void remove_session_token_file(const fs::path& file, const std::string& token);

}  // namespace halvane
