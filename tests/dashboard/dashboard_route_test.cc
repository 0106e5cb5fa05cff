// GET /api/dashboard on the real backend: the relay route against the
// scripted model server, the cache's answers over time, and a collection over
// a stand-in ssh while the model server is down.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/backend_process.h"
#include "support/scripted_ollama.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::keys_of;
using test::ScriptedOllama;
using test::ScriptedReply;
using test::TempDir;
using test::write_text;

// Backend options that only set environment variables.
BackendOptions env_options(std::map<std::string, std::string> env) {
  BackendOptions options;
  options.env = std::move(env);
  return options;
}

// The figures expected below follow from this text: 2048 of 49140 is 4.2 percent of GPU memory, a
// load of 2.00 on 8 cores is 25 percent, and 250 of 1000 is 25 percent of memory. The mount point
// contains a blank on purpose of the disk check. No single quote may appear here, because the ssh
// script below wraps the text in them.
const std::string METRICS_TEXT =
    "__GPU__\n"
    "0, Test GPU, 35, 10, 2048, 49140, 45, [N/A], 70.5, 71.0, 300.00, 1410, 2100, P2\n"
    "__POWER__\n"
    "__LOAD__\n"
    "2.00 1.50 1.00 3/900 12345\n"
    "__CORES__\n"
    "8\n"
    "__MEM__\n"
    "1000,250,750\n"
    "__DISK__\n"
    "/dev/sda1 1000 400 600 40% /srv/models store\n"
    "__TEMP__\n"
    "k10temp-pci-00c3\n";

// The relay wraps the same raw text in an object, so host is the field that tells one scripted
// answer from another.
Json relay_answer(const std::string& host) { return {{"output", METRICS_TEXT}, {"error", nullptr}, {"host", host}}; }

// The query string must make no difference to the route. EXPECT is used because ASSERT cannot
// appear in a function that returns a value.
Json dashboard(const BackendProcess& backend) {
  auto response = backend.get("/api/dashboard?ignored=1");
  EXPECT_EQ(response.status, 200) << response.body;
  return response.json();
}

class RelayDashboard : public ::testing::Test {
 protected:
  // The backend's environment needs the server's address, so server_ has to be declared before
  // backend_. Destruction runs the other way round: the backend goes first, while its model server
  // still exists.
  RelayDashboard()
      : server_(0, "127.0.0.2"),
        backend_(env_options({{"OLLAMA_BASE_URL", server_.base_url()},
                              {"MORVA_LITE_MODEL_API_KEY", "e2e-key"},
                              {"MORVA_LITE_MODEL", "qwen-e2e"}})) {
    server_.set_models({"qwen-e2e"});
    server_.set_remote_metrics(relay_answer("relay-1"));
  }

  // Counts requests as they arrive, so one whose reply is still being held is already included.
  std::size_t relay_requests() const { return server_.requests_to("/api/remote-metrics").size(); }

  ScriptedOllama server_;
  BackendProcess backend_;
};

TEST_F(RelayDashboard, SnapshotWithTheHostFiguresAndTheModelServer) {
  Json first = dashboard(backend_);
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"timestamp", "remote", "ollama", "app"}));
  const Json& remote = first["remote"];
  EXPECT_EQ(remote["ok"], true);
  EXPECT_EQ(remote["host"], "relay-1");
  // ASSERT ends the test on a wrong size, before the element is accessed below.
  ASSERT_EQ(remote["gpus"].size(), 1u);
  EXPECT_EQ(remote["gpus"][0]["power_w"], 70.5);
  EXPECT_EQ(remote["gpus"][0]["memory_percent"], 4.2);
  EXPECT_EQ(remote["cpu"]["load_percent"], 25.0);
  EXPECT_EQ(remote["memory"]["used_percent"], 25.0);
  EXPECT_EQ(remote["disks"][0]["mount"], "/srv/models store");
  EXPECT_EQ(remote["temperatures"], Json::array({"k10temp-pci-00c3"}));
  EXPECT_EQ(first["ollama"]["ok"], true);
  EXPECT_EQ(first["ollama"]["version"], "0.6.2");
  EXPECT_EQ(first["ollama"]["models"][0]["name"], "qwen-e2e");
  EXPECT_EQ(first["app"], Json({{"model", "qwen-e2e"}, {"full_access", false}}));

  // The relay and the model server both got the key headers.
  for (const char* path : {"/api/remote-metrics", "/api/version", "/api/ps"}) {
    SCOPED_TRACE(path);
    auto requests = server_.requests_to(path);
    // Exactly one request per path shows that a single snapshot asks each source once.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-Halvane-Key"), "e2e-key");
    EXPECT_EQ(requests[0].header("X-Local-Morva-Key"), "e2e-key");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer e2e-key");
  }

  // This answer comes from the cache: the timestamp is that of the first build, and the age is
  // added as the last key.
  Json second = dashboard(backend_);
  ASSERT_TRUE(second.contains("cache_age_seconds")) << second.dump();
  EXPECT_GE(second["cache_age_seconds"].get<double>(), 0.0);
  EXPECT_EQ(second["timestamp"], first["timestamp"]);
  EXPECT_EQ(keys_of(second).back(), "cache_age_seconds");
}

TEST_F(RelayDashboard, StaleBurstStartsOneBackgroundBuildAndServesTheOldSnapshotMeanwhile) {
  // Fills the cache first; without a stored snapshot there would be nothing old to serve during
  // the burst.
  dashboard(backend_);
  ASSERT_EQ(relay_requests(), 1u);

  // The next relay answer is held until the burst is over. The gate is
  // shared with the server's thread, which may outlive a failed test body.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    void open() {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  ScriptedReply held = ScriptedReply::json(relay_answer("relay-2"));
  // The body is sent as one piece, so the hook below holds back all of it.
  held.pieces = {held.body};
  held.before_piece = [gate](std::size_t) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // The wait ends after 20 seconds even if the gate is never opened, so a failed test cannot
    // block the server's thread forever.
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->released; });
  };
  server_.push_reply("GET", "/api/remote-metrics", held);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the snapshot is now stale

  // The vector has its full size before the threads start. Each thread writes only its own
  // element, so no lock is needed.
  std::vector<Json> answers(12);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = dashboard(backend_); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) {
    // The new relay answer is still held, so only the old snapshot can be served, and it is at
    // least a second old after the sleep.
    EXPECT_EQ(a["remote"]["host"], "relay-1");
    EXPECT_GE(a.value("cache_age_seconds", -1.0), 1.0) << a.dump();
  }
  // The background build sends its request on its own time, so this polls for up to 10 seconds
  // (200 times 50 ms) before the exact count is checked.
  for (int i = 0; i < 200 && relay_requests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(relay_requests(), 2u);  // one background build for the whole burst

  gate->open();
  std::string host;
  // Opening the gate only lets the build continue; its snapshot appears some time later, so the
  // route is asked until the host changes.
  for (int i = 0; i < 200 && host != "relay-2"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host = dashboard(backend_)["remote"]["host"];
  }
  EXPECT_EQ(host, "relay-2");
}

// Both failures still answer with status 200, which dashboard() checks; the errors are carried in
// the remote and ollama parts.
TEST(RelayDashboardFailures, NoKeyAndABadPayloadAreInsideTheSnapshot) {
  ScriptedOllama server(0, "127.0.0.2");
  server.set_remote_metrics(Json::array({"not", "an", "object"}));
  {
    // Without a key both parts report an error and no request reaches the server at all. The block
    // ends this backend before the second one starts.
    BackendProcess backend(env_options({{"OLLAMA_BASE_URL", server.base_url()}}));
    Json snapshot = dashboard(backend);
    EXPECT_EQ(snapshot["remote"]["ok"], false);
    EXPECT_EQ(snapshot["remote"]["error"], "Нужен API-ключ сервера для dashboard-метрик.");
    EXPECT_EQ(snapshot["remote"]["host"], "127.0.0.2");
    EXPECT_EQ(snapshot["ollama"]["error"], "Невалидный API-ключ. Требуется новый ключ в настройках.");
    EXPECT_TRUE(server.requests().empty());
  }
  BackendProcess backend(env_options({{"OLLAMA_BASE_URL", server.base_url()}, {"MORVA_LITE_MODEL_API_KEY", "k"}}));
  // With a key the relay is asked, but its array is rejected. The model server part is still fine,
  // so one part's failure does not spoil the other.
  Json snapshot = dashboard(backend);
  EXPECT_EQ(snapshot["remote"]["error"], "Relay metrics returned invalid payload");
  EXPECT_EQ(snapshot["remote"]["gpus"], Json::array());
  EXPECT_EQ(snapshot["ollama"]["ok"], true);
}

TEST(SshDashboard, HostFiguresStayWhenTheModelServerIsDown) {
  TempDir tmp;
  write_text(tmp / "bin" / "ssh", "#!/bin/sh\nprintf '%s' '" + METRICS_TEXT + "'\n");
  ::chmod((tmp / "bin" / "ssh").c_str(), 0755);
  // The temporary folder comes first in PATH, so a lookup of ssh finds the script before any
  // installed one. Port 9 is expected to have no listener, which makes the model server
  // unreachable.
  BackendProcess backend(env_options({{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"},
                                      {"MORVA_LITE_SSH_HOST", "gpu.lan"},
                                      {"OLLAMA_BASE_URL", "http://127.0.0.1:9"}}));
  Json snapshot = dashboard(backend);
  EXPECT_EQ(snapshot["remote"]["ok"], true);
  EXPECT_EQ(snapshot["remote"]["host"], "gpu.lan");
  EXPECT_EQ(snapshot["remote"]["gpus"][0]["name"], "Test GPU");
  EXPECT_EQ(snapshot["ollama"]["ok"], false);
  EXPECT_EQ(snapshot["ollama"]["base_url"], "http://127.0.0.1:9");
  EXPECT_NE(snapshot["ollama"]["error"].get<std::string>().find("not reachable"), std::string::npos);
  EXPECT_FALSE(snapshot["ollama"].contains("version"));
}

}  // namespace
}  // namespace halvane
