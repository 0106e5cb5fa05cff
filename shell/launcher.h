// Starting the backend: the listening host and the first free port, the
// address the window opens, the user data and log folders, the backend
// program, the environment the backend receives, how updates are to be
// installed, the threads that copy the backend's output into the two log
// files, and the first half of the start sequence (up to a running child
// recorded in BackendState).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/system.h"
#include "common/unique_fd.h"
#include "shell/app_config.h"
#include "shell/backend_state.h"

namespace halvane::shell {

inline constexpr int kPortTries = 80;
inline constexpr const char* kDefaultModel = "qwen3-coder:30b-a3b-q4_K_M";
inline constexpr const char* kStdoutLogName = "wharf-backend.out.log";
inline constexpr const char* kStderrLogName = "wharf-backend.err.log";
// Names the descriptor on which the backend says it listens: it writes
// "ready\n" there once its socket accepts connections, then closes it.
inline constexpr const char* kReadyFdVariable = "HALVANE_READY_FD";
// Names the session token the backend requires of requests that raise
// access, change settings, answer approvals or install updates. The shell
// makes a new one for every start and opens the interface with it in the
// address's fragment ("#token=…"), which never reaches the server or its log.
inline constexpr const char* kSessionTokenVariable = "HALVANE_API_TOKEN";

// appHost, "127.0.0.1" when absent; "*" stands for "0.0.0.0".
std::string listening_host(const AppConfig& config);

// True when a listening TCP socket can be opened on host:port (every resolved
// address tried in turn); the socket is closed again at once.
bool can_listen(const std::string& host, std::uint16_t port);

// The first of 80 candidates (base, base+1, ..., held at 65535) on which
// `try_port` succeeds, or nullopt.
std::optional<std::uint16_t> choose_port(std::uint16_t base,
                                         const std::function<bool(std::uint16_t)>& try_port);

// "http://{host}:{port}", with "127.0.0.1" for the wildcard host "0.0.0.0".
std::string interface_address(const std::string& host, std::uint16_t port);

// 32 bytes of the kernel's random generator as 64 lowercase hex digits.
std::string new_session_token();

// The address the window opens: `ui_url` with the token in its fragment
// (`ui_url` alone without a token).
std::string interface_address_with_token(const std::string& ui_url, const std::string& token);

// MORVA_LITE_USER_DATA_DIR when it holds more than white space (a leading "~"
// expanded, as the backend does); else the system's rule: on macOS
// ~/Library/Application Support/Halvane, elsewhere XDG_DATA_HOME or
// ~/.local/share, joined with "halvane".
std::filesystem::path user_data_dir(const EnvLookup& env, Platform platform);

struct BackendCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The packaged backend program of the app folder.
BackendCommand backend_command(const std::filesystem::path& app_folder);

struct UpdateStyle {
  std::string style;
  std::filesystem::path target;
};

// macOS: the enclosing ".app" bundle ("macos-app"); Linux: the AppImage file
// when running from one ("linux-appimage"); otherwise "directory" and the app folder.
UpdateStyle update_style(Platform platform, const std::optional<std::filesystem::path>& executable,
                         const std::filesystem::path& app_folder, const EnvLookup& env);

struct LaunchInputs {
  AppConfig config;
  std::string host;
  std::uint16_t port = 0;
  std::filesystem::path user_data_dir;
  std::filesystem::path app_folder;
  long shell_pid = 0;
  UpdateStyle update;
};

// The variables set on top of the inherited environment, in order.
std::vector<std::pair<std::string, std::string>> backend_environment(const LaunchInputs& in,
                                                                     const EnvLookup& env);

// Truncates (or creates) a log file, creating its folders; errors ignored.
void empty_log_file(const std::filesystem::path& file);

// Copies a stream into a log file line by line until the stream ends or a
// read fails; invalid UTF-8 in a line is replaced by U+FFFD. Closes `fd` at
// the end. Runs on its own thread.
void pipe_log(int fd, const std::filesystem::path& log_file);

// Everything the first half of the start needs from the outside world.
struct StartEnvironment {
  EnvLookup env;
  Platform platform = Platform::Linux;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> working_dir;
  long shell_pid = 0;
  std::function<bool(const std::string&, std::uint16_t)> try_port = can_listen;
};

struct StartedBackend {
  std::string ui_url;
  // The read end of the backend's readiness pipe (see kReadyFdVariable);
  // none when the pipe could not be made, and the probe alone decides.
  UniqueFd ready;
  // The session token the backend got in kSessionTokenVariable.
  std::string token;
};

// Steps one to fourteen of the start: find the app folder, read the
// configuration, choose host and port, empty the logs, start the backend and
// its two copy threads, and record it all in `state`. Returns the interface
// address, or the failure message for the error page.
std::variant<StartedBackend, std::string> launch_backend(BackendState& state, const StartEnvironment& se);

}  // namespace halvane::shell
