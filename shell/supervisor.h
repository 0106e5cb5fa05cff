// Start supervision: the readiness probe and the wait for the backend, the
// tails of its log files, the error page that replaces the loading page when
// the start fails, the whole start sequence, and stopping the backend when
// the window closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/backend_state.h"
#include "shell/launcher.h"
#include "shell/window_shell.h"

namespace halvane::shell {

inline constexpr const char* kMainWindow = "main";
inline constexpr int kLogTailLines = 32;

// The parts of an absolute URL the probe needs.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // as written; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when the URL has none

  // The explicit port, else the scheme's usual one.
  std::optional<std::uint16_t> port_or_known_default() const;
};

// Parses "scheme://[user@]host[:port][/path][?query][#fragment]";
// the error text on failure.
std::variant<Url, std::string> parse_url(std::string_view text);

struct ProbeResult {
  bool ready = false;
  std::optional<std::string> error;  // replaces the last error when set
};

// One raw HTTP/1.1 GET with "Host: {host}:{port}" and a read time limit.
// Ready when the status is 200 to 499.
ProbeResult probe_once(const std::string& url, std::chrono::milliseconds read_limit);

struct WaitLimits {
  std::chrono::seconds total{120};
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds read{3000};
};

// Waits until the backend is ready: it says so on `ready_fd` (the read end of
// its readiness pipe, when >= 0), or a probe, repeated every `poll`, gets an
// answer; a pipe closed without a word leaves the probe to decide. The
// failure message (with the log tails) when the limit passes or the recorded
// child ends first.
std::optional<std::string> wait_for_server(BackendState& state, const std::string& probe_url,
                                           const WaitLimits& limits = {}, int ready_fd = -1);

// "stderr:" and "stdout:" parts with the last 32 lines of each recorded log.
std::string read_log_tail(BackendState& state);
void add_log_tail(std::vector<std::string>& parts, const std::string& label,
                  const std::filesystem::path& file);

// The script that turns the page into the error page showing `message`.
std::string error_page_script(const std::string& message);
void show_start_error(App& app, const std::string& message);

// Kills the recorded backend and waits for it; failures are silent.
void stop_backend(BackendState& state);

// The outside world as the running program sees it, its resources in `resource_dir`.
StartEnvironment process_start_environment(const std::optional<std::filesystem::path>& resource_dir);
StartEnvironment process_start_environment(const App& app);

// What launch_backend gave: the backend started, or why not.
using LaunchResult = std::variant<StartedBackend, std::string>;

// The second half of the start: wait for the launched backend, then point
// the main window at its interface. nullopt on success, else the message for
// the error page. The program launches before its window exists and calls
// this once the window is there.
std::optional<std::string> finish_start(App& app, LaunchResult launched, const WaitLimits& limits = {});

// The whole start sequence: launch, wait, then point the main window at the
// backend's interface. nullopt on success, else the message for the error page.
std::optional<std::string> start_halvane(App& app, const StartEnvironment& se, const WaitLimits& limits = {});

}  // namespace halvane::shell
