/*
 * Builds one JSON snapshot from the remote host, the model server and the app settings, and serves
 * it through DashboardCache. A call to get() answers from the stored copy or builds one itself,
 * while a detached worker runs refresh(); both paths end in store(). lock_ guards the cached data,
 * the refreshing_ flag and the worker count, and is not held while a snapshot is built, so a slow
 * host does not block readers of the old one.
 */
#include "dashboard/dashboard_snapshot.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "model/model_client.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"
#include "dashboard/metrics_parser.h"
#include "dashboard/remote_metrics.h"

namespace halvane {

namespace {

constexpr double STALE_AFTER_SECONDS = 1.0;
// The two requests run one after the other, so their limits add up: 5 + 8 = 13 seconds.
constexpr double VERSION_TIMEOUT_SECONDS = 5;
constexpr double RUNNING_MODELS_TIMEOUT_SECONDS = 8;

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The default model and the default user's access mode (the route shows the
// asking user's own).
Json app_facts() {
  bool full_access = settings().full_access_enabled;
  try {
    full_access = full_access_of_state(load_user_state(settings().default_user_id));
  } catch (const std::exception&) {
    // An unreadable state file leaves the configured default.
  }
  return {{"model", settings().default_model}, {"full_access", full_access}};
}

}  // namespace

Json get_ollama_runtime() {
  Json runtime = Json::object();
  runtime["ok"] = false;
  runtime["base_url"] = model_server_url();
  try {
    Json version = ollama_request_json("/api/version", std::nullopt, VERSION_TIMEOUT_SECONDS);
    Json running = ollama_request_json("/api/ps", std::nullopt, RUNNING_MODELS_TIMEOUT_SECONDS);
    // Set only after both calls have returned. If the second one throws, the version already
    // fetched is dropped and the record carries just the error.
    runtime["ok"] = true;
    runtime["version"] = version.is_object() && version.contains("version") ? version["version"] : Json(nullptr);
    runtime["models"] = running.is_object() && running.contains("models") && !running["models"].is_null()
                            ? running["models"]
                            : Json::array();
  } catch (const std::exception& e) {
    runtime["error"] = e.what();
  }
  return runtime;
}

Json build_dashboard_metrics() {
  CollectedOutput collected = collect_remote_metrics_output();
  Json snapshot = Json::object();
  // Taken after the remote output has arrived and before the model server is asked.
  snapshot["timestamp"] = now_iso();
  snapshot["remote"] = parse_remote_metrics(collected.output, collected.error, collected.host);
  snapshot["ollama"] = get_ollama_runtime();
  snapshot["app"] = app_facts();
  return snapshot;
}

Json dashboard_error_snapshot(const std::string& message) {
  Json remote = Json::object();
  remote["ok"] = false;
  remote["error"] = message;
  remote["host"] = settings().remote_ssh_host;
  // Empty lists keep the shape of a normal record, so a reader can loop over them without checking
  // for the failure first.
  remote["gpus"] = Json::array();
  remote["disks"] = Json::array();
  remote["temperatures"] = Json::array();
  Json ollama = Json::object();
  ollama["ok"] = false;
  ollama["base_url"] = model_server_url();
  ollama["error"] = message;
  Json snapshot = Json::object();
  snapshot["timestamp"] = now_iso();
  snapshot["remote"] = std::move(remote);
  snapshot["ollama"] = std::move(ollama);
  snapshot["app"] = app_facts();
  return snapshot;
}

Json dashboard_payload_with_age(const Json& snapshot, double stored, double now) {
  Json payload = snapshot;
  payload.erase("cache_age_seconds");
  // With a snapshot stored at 100.0 and a clock at 101.237 the age is 1.24. The lower bound covers
  // a wall clock that was set back.
  payload["cache_age_seconds"] = std::max(0.0, round_to(now - stored, 2));
  return payload;
}

DashboardCache::DashboardCache(Builder builder, Clock clock)
    : builder_(std::move(builder)), clock_(std::move(clock)) {}

DashboardCache::~DashboardCache() {
  std::unique_lock<std::mutex> lock(lock_);
  // The detached worker uses this object's members, so they must outlive it.
  idle_.wait(lock, [this] { return workers_ == 0; });
}

Json DashboardCache::get() {
  double now = clock_();
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (data_) {
      // For a snapshot stored at 100.0, a call at 100.4 just returns it; a call at 101.0 also
      // starts a refresh but still returns the old data. The flag keeps later calls from starting
      // a second worker meanwhile.
      if (now - timestamp_ >= STALE_AFTER_SECONDS && !refreshing_) {
        refreshing_ = true;
        start_refresh_locked();
      }
      return dashboard_payload_with_age(*data_, timestamp_, clock_());
    }
    // Nothing cached: this request builds for itself, and does not wait for
    // a build another request started.
    refreshing_ = true;
  }
  Json snapshot = build_or_error();
  store(snapshot);
  return snapshot;
}

void DashboardCache::refresh() {
  // store() takes lock_ itself, so it must run before the lock below. It also comes before the
  // count drops, so whoever waits for idle finds the new snapshot in place. The count must have
  // been raised by start_refresh_locked().
  store(build_or_error());
  std::lock_guard<std::mutex> lock(lock_);
  --workers_;
  idle_.notify_all();
}

bool DashboardCache::wait_idle(double seconds) {
  std::unique_lock<std::mutex> lock(lock_);
  return idle_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return workers_ == 0; });
}

void DashboardCache::start_refresh_locked() {
  // Raised before the thread exists, since the worker lowers it and could finish at once.
  ++workers_;
  try {
    // Detached: the worker never keeps the process alive.
    std::thread([this] { refresh(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the stale snapshot stays, a later request retries.
    --workers_;
    refreshing_ = false;
  }
}

// An exception leaving the worker thread would end the process, so a builder's failure becomes a
// snapshot, which is cached and renewed like a good one.
Json DashboardCache::build_or_error() {
  try {
    return builder_();
  } catch (const std::exception& e) {
    return dashboard_error_snapshot(e.what());
  } catch (...) {
    return dashboard_error_snapshot("unexpected failure while building the dashboard");
  }
}

void DashboardCache::store(Json snapshot) {
  // Read after the build, so the age counts from its end and a slow build is not stale on arrival.
  double stored = clock_();
  std::lock_guard<std::mutex> lock(lock_);
  data_ = std::move(snapshot);
  timestamp_ = stored;
  refreshing_ = false;
}

Json get_dashboard_metrics() {
  // Never destroyed: a background build may still run while the process ends.
  static DashboardCache* const DASHBOARD_CACHE = new DashboardCache(build_dashboard_metrics, wall_clock_seconds);
  return DASHBOARD_CACHE->get();
}

}  // namespace halvane
