// Readiness of the model endpoint and recovery of a lost local tunnel: when a
// local plain-HTTP endpoint stops answering and the tunnel script is present,
// the script is started in the background with PowerShell (its output going
// to "logs/local-morva-auto-tunnel.{out,err}.log" in the app root) and the
// endpoint is polled until it answers. One recovery runs at a time, and the
// script is not started again within 8 seconds of the last start.
#pragma once

namespace halvane {

// The port of the base URL; 443 for https and 80 otherwise when it has none.
int ollama_local_port();

// The endpoint is local plain HTTP and the tunnel script exists.
bool can_auto_start_tunnel();

// GET /api/version answered with a status from 200 to 499. Never throws.
bool is_ollama_ready(double timeout_seconds = 3);

// True when the endpoint answers afterwards. Throws only when the log folder
// or log files cannot be made.
bool try_recover_ollama_endpoint();

// Timing of a recovery; tests shorten it.
struct RecoveryTiming {
  int polls = 45;
  double poll_interval_seconds = 1;
  double probe_timeout_seconds = 2;
  double backoff_seconds = 8;
};
RecoveryTiming& recovery_timing();
// Forgets the last start time (tests).
void reset_tunnel_recovery_state();

}  // namespace halvane
