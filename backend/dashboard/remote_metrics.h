// Fetching the GPU host's sectioned metrics text: the fixed shell script run
// on the host with the system's OpenSSH client, or the model relay's
// "/api/remote-metrics" route when the model is reached through a remote
// relay that requires an API key. No failure is thrown: each becomes the
// error text that the metrics record carries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"

namespace halvane {

// The one remote command: "sh -lc '...'" with the fourteen steps that print
// the sections gpu, power, load, cores, mem, disk and temp.
const std::string& remote_metrics_script();

inline constexpr double REMOTE_METRICS_TIMEOUT_SECONDS = 12;
inline constexpr const char* RELAY_KEY_MISSING_MESSAGE = "Нужен API-ключ сервера для dashboard-метрик.";

// What one collection yields: the text (possibly empty), an error or none,
// and the label of the host it came from.
struct CollectedOutput {
  std::string output;
  std::optional<std::string> error;
  std::string host;
};

struct CommandOutput {
  std::string output;
  std::optional<std::string> error;
};

// The relay when the model endpoint requires an API key; otherwise the
// script over SSH, labelled with the configured SSH host.
CollectedOutput collect_remote_metrics_output();

// Runs the script with the OpenSSH client in batch mode (keys or the user's
// SSH configuration; it never asks for a password). The error is none on
// exit status 0, else the client's trimmed standard error, or a description
// of a start failure or of the time limit (never the client's arguments).
CommandOutput run_remote_metrics_command(double timeout_seconds = REMOTE_METRICS_TIMEOUT_SECONDS);

// GET "/api/remote-metrics" on the model server with its API-key headers.
CollectedOutput fetch_relay_remote_metrics(double timeout_seconds = REMOTE_METRICS_TIMEOUT_SECONDS);

// The OpenSSH client to run: "ssh.exe" of the Windows system folder on
// Windows, the "ssh" on the program search path elsewhere (nullopt when
// there is none).
std::optional<fs::path> ssh_client_program(Platform platform = current_platform());

// The client's arguments after the program: batch mode, a 5-second
// connection limit, then the host alias (with the user's SSH configuration)
// or port and user@host, and the script.
std::vector<std::string> ssh_client_arguments(const Settings& s);

}  // namespace halvane
