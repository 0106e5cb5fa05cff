/*
 * Tries to bring back a model server reached through a local tunnel. try_recover_ollama_endpoint()
 * probes the server and, if it is silent and the last start is long enough ago, runs the
 * configured script in the background and polls until the server answers or the polls run out. One
 * mutex is held throughout, so concurrent callers wait their turn instead of starting a second
 * tunnel.
 */
#include "model/endpoint_recovery.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "model/model_client.h"
#include "core/http_client.h"
#include "core/process.h"
#include "core/settings.h"

namespace halvane {

namespace {

std::mutex TUNNEL_RECOVERY_LOCK;
double LAST_TUNNEL_RECOVERY_ATTEMPT = 0;  // seconds since the epoch; under the lock

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "127.0.0.1";
}

void sleep_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Creates the log folder and makes sure both log files can be opened for
// appending; failures here are the caller's errors, not a failed recovery.
void prepare_log_files(const fs::path& out_log, const fs::path& err_log) {
  fs::create_directories(out_log.parent_path());
  for (const fs::path& file : {out_log, err_log}) {
    // Append mode creates a missing file and leaves existing log text alone.
    std::ofstream probe(file, std::ios::binary | std::ios::app);
    if (!probe) {
      throw std::system_error(std::make_error_code(std::errc::permission_denied),
                              "cannot open log file " + file.string());
    }
  }
}

}  // namespace

RecoveryTiming& recovery_timing() {
  static RecoveryTiming timing;
  return timing;
}

void reset_tunnel_recovery_state() {
  std::lock_guard<std::mutex> lock(TUNNEL_RECOVERY_LOCK);
  // Zero lies so far before the present that the next attempt is not held back by the backoff.
  LAST_TUNNEL_RECOVERY_ATTEMPT = 0;
}

int ollama_local_port() {
  UrlParts url = parse_url(model_server_url());
  if (url.port) return url.port;
  return url.scheme == "https" ? 443 : 80;
}

bool can_auto_start_tunnel() {
  UrlParts url = parse_url(model_server_url());
  if (!url.scheme.empty() && url.scheme != "http") return false;
  if (!is_loopback_host(url.host)) return false;
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as absent instead of throwing.
  return fs::exists(settings().tunnel_script, ec);
}

bool is_ollama_ready(double timeout_seconds) {
  try {
    HttpRequest request;
    request.method = "GET";
    request.url = ollama_url("/api/version");
    add_ollama_headers(request.headers);
    request.timeout_seconds = timeout_seconds;
    HttpResponse response = http_send(request);
    // A 401 or 404 still shows that a server answers, so it counts as ready; a 502 does not, nor
    // does any exception.
    return response.status >= 200 && response.status < 500;
  } catch (...) {
    return false;
  }
}

bool try_recover_ollama_endpoint() {
  if (!can_auto_start_tunnel()) return false;
  std::lock_guard<std::mutex> lock(TUNNEL_RECOVERY_LOCK);
  const RecoveryTiming timing = recovery_timing();
  // Another caller may have restored the server while this one waited for the lock.
  if (is_ollama_ready(timing.probe_timeout_seconds)) return true;

  double now = epoch_seconds();
  // With a backoff of 20 seconds, a call 5 seconds after the last attempt only probes once more.
  if (now - LAST_TUNNEL_RECOVERY_ATTEMPT < timing.backoff_seconds) {
    return is_ollama_ready(timing.probe_timeout_seconds);
  }
  // Noted before the start, so a failed start is also held to the backoff.
  LAST_TUNNEL_RECOVERY_ATTEMPT = now;

  fs::path log_dir = settings().dirs.app_root / "logs";
  fs::path out_log = log_dir / "local-morva-auto-tunnel.out.log";
  fs::path err_log = log_dir / "local-morva-auto-tunnel.err.log";
  prepare_log_files(out_log, err_log);

  ProcessOptions options;
  options.argv = {"powershell",
                  "-NoProfile",
                  "-ExecutionPolicy",
                  "Bypass",
                  "-File",
                  settings().tunnel_script.string(),
                  "-ListenAddress",
                  "127.0.0.1",
                  "-LocalPort",
                  std::to_string(ollama_local_port())};
  options.stdin_null = true;
  options.stdout_target = StreamTarget::append_to(out_log);
  options.stderr_target = StreamTarget::append_to(err_log);
  try {
    start_background_process(options);
  } catch (const ProcessStartError&) {
    return false;
  }

  // The lock is held during this wait: 3 polls with a 1-second probe limit and a 2-second interval
  // take up to about 9 seconds. The script is not stopped when they run out.
  for (int i = 0; i < timing.polls; ++i) {
    if (is_ollama_ready(timing.probe_timeout_seconds)) return true;
    sleep_seconds(timing.poll_interval_seconds);
  }
  return false;
}

}  // namespace halvane
