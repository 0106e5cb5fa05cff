// The dashboard snapshot: the GPU host's metrics, the model server's version
// and loaded models, and two facts about the backend. One process-wide cache
// answers at once from the last snapshot and, once that is a second old or
// older, renews it on one background thread; only a request that finds the
// cache empty builds a snapshot itself.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"

namespace halvane {

// {"ok", "base_url"} plus "version" and "models" when both model-server calls
// answer, else "error" with the failure's message.
Json get_ollama_runtime();

// A new snapshot built on the calling thread: "timestamp", "remote",
// "ollama", "app".
Json build_dashboard_metrics();

// The snapshot that stands for a build that failed as a whole.
Json dashboard_error_snapshot(const std::string& message);

// A copy of `snapshot` with "cache_age_seconds" (now minus `stored`, two
// decimals, never below 0) added last.
Json dashboard_payload_with_age(const Json& snapshot, double stored, double now);

// The snapshot to answer GET /api/dashboard with, from the process-wide cache.
Json get_dashboard_metrics();

// The cache itself; the process has one (behind get_dashboard_metrics), tests
// make their own with a builder and a clock of their choosing.
class DashboardCache {
 public:
  using Builder = std::function<Json()>;
  using Clock = std::function<double()>;  // wall-clock seconds

  DashboardCache(Builder builder, Clock clock);
  // Waits for a background build still running.
  ~DashboardCache();
  DashboardCache(const DashboardCache&) = delete;
  DashboardCache& operator=(const DashboardCache&) = delete;

  // The cached snapshot with its age, starting one background build when it
  // is stale; with nothing cached, a snapshot built on this thread.
  Json get();

  // Body of the background worker: build, store, clear `refreshing`.
  void refresh();

  // Blocks until no background build runs (false after `seconds`).
  bool wait_idle(double seconds);

 private:
  // Starts the worker; the caller holds `lock_`.
  void start_refresh_locked();
  Json build_or_error();
  void store(Json snapshot);

  Builder builder_;
  Clock clock_;
  std::mutex lock_;
  std::condition_variable idle_;
  double timestamp_ = 0;
  std::optional<Json> data_;
  bool refreshing_ = false;
  int workers_ = 0;
};

}  // namespace halvane
