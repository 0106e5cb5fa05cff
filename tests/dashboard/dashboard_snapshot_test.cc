/*
 * Checks the dashboard cache, the age stamp and the model server's status inside the test process.
 * CacheHarness gives the cache a clock and a builder that the test controls, so a snapshot goes
 * stale by assigning now_, without sleeping. The usual order is a first get to fill the cache, a
 * clock change, a get that starts a background build, and wait_idle before its result is read. The
 * model server tests run against a scripted server whose address is put into the settings.
 */
#include "dashboard/dashboard_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/settings.h"
#include "support/scripted_ollama.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::keys_of;
using test::ScriptedOllama;
using test::ScriptedReply;
using test::SettingsFixture;

// A hand-moved clock and a builder that counts its builds, and can be held
// at its start until the test lets it go.
class CacheHarness {
 public:
  // Both callbacks capture this and use the harness's members, so the harness must stay where it
  // was constructed.
  CacheHarness() : cache_([this] { return build(); }, [this] { return now_.load(); }) {}
  // A held build is let go, so the cache (destroyed first) never waits on it.
  ~CacheHarness() { release(); }

  Json build() {
    // The number is taken before the wait, so a held build is already counted in builds_.
    int number = ++builds_;
    std::unique_lock<std::mutex> lock(mutex_);
    ++started_;
    started_cv_.notify_all();
    // Waiting gives up mutex_, which lets release() and wait_started() take it while the build is
    // held.
    released_cv_.wait(lock, [this] { return !hold_; });
    // fail_ is a plain bool, so a test sets it before the first get, when no build can be running.
    if (fail_) throw std::runtime_error("collector exploded");
    return {{"timestamp", "t"}, {"build", number}};
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    released_cv_.notify_all();
  }
  // Returns false after 10 seconds, so a build that never starts fails the test instead of hanging
  // it.
  bool wait_started(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return started_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= count; });
  }

  // Atomic because request threads and a background build may read the clock while a test moves
  // it.
  std::atomic<double> now_{1000.0};
  std::atomic<int> builds_{0};
  bool fail_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable started_cv_, released_cv_;
  int started_ = 0;
  bool hold_ = false;

 public:
  DashboardCache cache_;  // last: its background build uses the members above
};

class DashboardCacheTest : public ::testing::Test {
 protected:
  // The error snapshot takes its host, address and model from the settings, which this puts in
  // place.
  SettingsFixture fixture_;
};

TEST_F(DashboardCacheTest, FirstAnswerIsBuiltLaterOnesComeFromTheCacheWithTheirAge) {
  CacheHarness h;
  Json first = h.cache_.get();
  EXPECT_EQ(first, Json({{"timestamp", "t"}, {"build", 1}}));  // no cache_age_seconds
  EXPECT_EQ(h.builds_, 1);

  h.now_ = 1000.5;  // fresh: served, nothing started
  Json second = h.cache_.get();
  EXPECT_EQ(keys_of(second), (std::vector<std::string>{"timestamp", "build", "cache_age_seconds"}));
  EXPECT_EQ(second["cache_age_seconds"], 0.5);
  EXPECT_EQ(second["build"], 1);
  // A background build started by mistake would have finished by now, so the count below would
  // show it.
  ASSERT_TRUE(h.cache_.wait_idle(10));
  EXPECT_EQ(h.builds_, 1);
}

TEST_F(DashboardCacheTest, ABurstOfStaleRequestsStartsExactlyOneBackgroundBuild) {
  CacheHarness h;
  h.cache_.get();
  h.hold();
  h.now_ = 1003.0;  // three seconds after the build: stale

  std::vector<Json> answers(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      // Half of the threads move the clock on, so an answer's age is 3.0 or 4.0 depending on
      // timing; hence the check for at least 3.0.
      if (i >= answers.size() / 2) h.now_ = 1004.0;  // the age grows while the build runs
      answers[i] = h.cache_.get();
    });
  }
  // The build is still held here, so joining succeeds only if no request waits for it.
  for (auto& t : threads) t.join();
  // The first get was build 1, so the background build is the second to start.
  ASSERT_TRUE(h.wait_started(2));
  EXPECT_EQ(h.builds_, 2);
  for (const auto& a : answers) {
    EXPECT_EQ(a["build"], 1);  // the stale snapshot, served at once
    EXPECT_GE(a["cache_age_seconds"].get<double>(), 3.0);
  }
  h.release();
  ASSERT_TRUE(h.cache_.wait_idle(10));

  // The build was stored at 1004.0, which gives 0.25; counting from 1003.0 would give 1.25.
  h.now_ = 1004.25;
  Json renewed = h.cache_.get();
  EXPECT_EQ(renewed["build"], 2);
  EXPECT_EQ(renewed["cache_age_seconds"], 0.25);  // counted from when the build was stored
  EXPECT_EQ(h.builds_, 2);
}

TEST_F(DashboardCacheTest, AFailedBuildGivesTheErrorSnapshot) {
  CacheHarness h;
  h.fail_ = true;
  Json snapshot = h.cache_.get();
  EXPECT_EQ(keys_of(snapshot), (std::vector<std::string>{"timestamp", "remote", "ollama", "app"}));
  EXPECT_EQ(keys_of(snapshot["remote"]),
            (std::vector<std::string>{"ok", "error", "host", "gpus", "disks", "temperatures"}));
  EXPECT_EQ(snapshot["remote"]["error"], "collector exploded");
  EXPECT_EQ(snapshot["remote"]["host"], settings().remote_ssh_host);
  EXPECT_EQ(snapshot["ollama"],
            Json({{"ok", false}, {"base_url", settings().ollama_base_url}, {"error", "collector exploded"}}));
  EXPECT_EQ(snapshot["app"], Json({{"model", settings().default_model}, {"full_access", false}}));

  // A background build that fails stores its error snapshot the same way.
  h.now_ = 1002.0;
  // Serves the old snapshot and starts the second build, which fails too.
  h.cache_.get();
  ASSERT_TRUE(h.cache_.wait_idle(10));
  Json after = h.cache_.get();
  EXPECT_EQ(after["remote"]["error"], "collector exploded");
  // The clock has not moved since that build was stored, so the age is 0.0; the first snapshot
  // would be 2.0 seconds old.
  EXPECT_EQ(after["cache_age_seconds"], 0.0);
}

TEST(DashboardPayload, AgeIsAddedLastRoundedAndNeverNegative) {
  Json snapshot = {{"timestamp", "t"}, {"cache_age_seconds", 9}, {"remote", Json::object()}};
  // The old age key in the middle is removed and added again at the end. 101.23456 - 100.0 is
  // rounded to 1.23.
  Json aged = dashboard_payload_with_age(snapshot, 100.0, 101.23456);
  EXPECT_EQ(keys_of(aged), (std::vector<std::string>{"timestamp", "remote", "cache_age_seconds"}));
  EXPECT_EQ(aged["cache_age_seconds"], 1.23);
  // A clock that went back from 100.0 to 99.0 gives 0.0, not -1.0.
  EXPECT_EQ(dashboard_payload_with_age(snapshot, 100.0, 99.0)["cache_age_seconds"], 0.0);
  EXPECT_EQ(snapshot["cache_age_seconds"], 9);  // the cached snapshot itself is untouched
}

class OllamaRuntime : public ::testing::Test {
 protected:
  // server_ is declared before fixture_, so its address is known when the settings are built.
  OllamaRuntime() : fixture_({{"OLLAMA_BASE_URL", server_.base_url()}}) { server_.set_models({"qwen-test"}); }
  ScriptedOllama server_;
  SettingsFixture fixture_;
};

TEST_F(OllamaRuntime, VersionAndLoadedModels) {
  Json runtime = get_ollama_runtime();
  EXPECT_EQ(keys_of(runtime), (std::vector<std::string>{"ok", "base_url", "version", "models"}));
  EXPECT_EQ(runtime["ok"], true);
  EXPECT_EQ(runtime["base_url"], server_.base_url());
  EXPECT_EQ(runtime["version"], "0.6.2");
  ASSERT_EQ(runtime["models"].size(), 1u);
  EXPECT_EQ(runtime["models"][0]["name"], "qwen-test");
  EXPECT_EQ(server_.requests_to("/api/version").size(), 1u);
  EXPECT_EQ(server_.requests_to("/api/ps").size(), 1u);

  server_.push_reply("GET", "/api/ps", ScriptedReply::json(Json::object()));
  EXPECT_EQ(get_ollama_runtime()["models"], Json::array());  // missing list: empty
}

TEST_F(OllamaRuntime, AFailureLeavesNoPartialVersion) {
  // Only the list of loaded models fails here. The version must still be left out of the result,
  // so ok being false comes with no half-filled fields.
  server_.push_reply("GET", "/api/ps", ScriptedReply::error(500, "ps broke"));
  Json runtime = get_ollama_runtime();
  EXPECT_EQ(keys_of(runtime), (std::vector<std::string>{"ok", "base_url", "error"}));
  EXPECT_EQ(runtime["ok"], false);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(runtime["error"].get<std::string>().rfind("Ollama HTTP 500: ", 0), 0u) << runtime.dump();
}

TEST(OllamaRuntimeDown, TheErrorSaysTheEndpointIsUnreachable) {
  SettingsFixture fixture(std::map<std::string, std::string>{{"OLLAMA_BASE_URL", "http://127.0.0.1:9"}});
  Json runtime = get_ollama_runtime();
  EXPECT_EQ(runtime["ok"], false);
  EXPECT_NE(runtime["error"].get<std::string>().find("Ollama endpoint is not reachable at http://127.0.0.1:9"),
            std::string::npos)
      << runtime.dump();
}

}  // namespace
}  // namespace halvane
