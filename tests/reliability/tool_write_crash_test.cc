// The agent's own writes under SIGKILL: a scripted model asks the real
// backend to write_file four project files in every turn, and the backend is
// killed at random moments of the turn. After every kill each project file
// is one whole version the model sent, never older than what the previous
// check found; every chat and state file parses; and every chat's edit
// history still reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "reliability/crash_checks.h"
#include "support/backend_process.h"
#include "support/scripted_ollama.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::ChatTurn;
using test::RecordedRequest;
using test::ScriptedOllama;
using test::ScriptedReply;
using test::ScriptedServer;

// Sanitizer builds run a turn many times slower: fewer kills there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKills = 12;
#else
constexpr int kKills = 60;
#endif
constexpr int kFiles = 4;
const test::FileVersions kVersions({256 << 10, 64 << 10, 4 << 10, 10});
std::string content(int i, int v) { return kVersions.content(i, v); }
std::optional<int> version_of(int i, const std::string& text) { return kVersions.version_of(i, text); }

std::string name_of(int i) { return "agent/f" + std::to_string(i) + ".txt"; }

// A model that answers a question with write_file calls for every file (the
// next version of each), and the tool results with a short answer.
class WritingModel {
 public:
  WritingModel()
      : server_([this](const RecordedRequest& r) { return answer(r); }) {}

  std::string base_url() const { return server_.base_url(); }
  int issued(int i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_[i] - 1;
  }

 private:
  ScriptedReply answer(const RecordedRequest& r) {
    if (r.path == "/api/tags" || r.path == "/api/ps") return ScriptedReply::json({{"models", Json::array()}});
    if (r.path == "/api/version") return ScriptedReply::json({{"version", "0.12.0"}});
    if (r.path != "/v1/chat/completions") return ScriptedReply::error(404, "not here");
    Json body = r.json();
    ChatTurn turn;
    if (body["messages"].back().value("role", "") == "user") {
      turn.pieces = {"Пишу файлы."};
      std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < kFiles; ++i) {
        Json args = {{"path", name_of(i)}, {"content", content(i, next_[i]++)}};
        turn.tool_calls.push_back({"write_file", args.dump(), ""});
      }
    } else {
      turn.pieces = {"готово"};
    }
    if (body.value("stream", false)) {
      ScriptedReply reply;
      reply.content_type = "text/event-stream";
      reply.pieces = ScriptedOllama::stream_body(turn);
      return reply;
    }
    return ScriptedReply::json(ScriptedOllama::whole_answer(turn));
  }

  std::mutex mutex_;
  int next_[kFiles] = {1, 1, 1, 1};
  ScriptedServer server_;
};

TEST(ToolWriteCrash, EveryProjectFileIsAWholeVersionAfterRandomKills) {
  test::TempDir tmp;
  const fs::path ws = tmp / "workspace", data = tmp / "data", home = tmp / "home";
  fs::create_directories(ws / "agent");
  fs::create_directories(home);
  for (int i = 0; i < kFiles; ++i) test::write_text(ws / name_of(i), content(i, 0));
  WritingModel model;
  BackendOptions options;
  options.env = {{"MORVA_LITE_USER_DATA_DIR", data.string()},
                 {"MORVA_LITE_WORKSPACE", ws.string()},
                 {"HOME", home.string()},
                 {"OLLAMA_BASE_URL", model.base_url()}};

  // How long one whole turn takes in this build on this machine: the kills
  // fall anywhere within one and a half of it.
  int latest_kill_us = 0;
  {
    BackendProcess backend(options);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(backend.post("/api/chat", {{"message", "Перепиши файлы"}}).status, 200);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    latest_kill_us = static_cast<int>(took.count() * 3 / 2) + 1000;
  }
  std::mt19937 rng(20261216);
  std::vector<int> seen(kFiles, 1);  // the timed turn wrote version 1
  int turns_answered = 0, kills_mid_turn = 0, json_checked = 0;
  for (int round = 0; round < kKills; ++round) {
    auto backend = std::make_unique<BackendProcess>(options);
    const int port = backend->port();
    // Every chat left by earlier rounds still shows its edit history.
    Json chats = backend->get("/api/chats").json();
    for (const auto& chat : chats["chats"])
      EXPECT_EQ(backend->get("/api/chats/" + chat["id"].get<std::string>() + "/edits").status, 200) << chat.dump();

    std::atomic<bool> in_turn{false};
    std::thread client([&] {
      for (int n = 0;; ++n) {
        try {
          in_turn = true;
          const bool streamed = (round + n) % 2 == 1;
          test::HttpResponse r = test::http_post(port, streamed ? "/api/chat/stream" : "/api/chat",
                                                 {{"message", "Перепиши файлы"}});
          in_turn = false;
          if (r.status != 200) break;
          if (!streamed || r.body.find("event: done\n") != std::string::npos) ++turns_answered;
        } catch (const std::exception&) {
          break;  // the backend is gone
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, latest_kill_us)(rng)));
    if (in_turn) ++kills_mid_turn;
    backend.reset();  // SIGKILL, then reaped
    client.join();

    for (int i = 0; i < kFiles; ++i) {
      std::string text = test::read_text(ws / name_of(i));
      std::optional<int> v = version_of(i, text);
      ASSERT_TRUE(v) << name_of(i) << " is cut or mixed after kill " << round << " (" << text.size() << " bytes)";
      EXPECT_GE(*v, seen[i]) << name_of(i) << " went back to an older version";
      EXPECT_LE(*v, model.issued(i)) << name_of(i) << " holds a version the model never sent";
      seen[i] = *v;
    }
    test::expect_json_files_parse(ws / ".morva-lite", json_checked);
    test::expect_json_files_parse(data, json_checked);
  }
  EXPECT_GT(kills_mid_turn, 0) << "no kill hit a turn";
  EXPECT_GT(seen[0], 1) << "no write of a killed round ever landed";
  std::printf("%d kills, %d during a turn, %d turns answered, %d JSON files checked, file 0 at version %d\n", kKills,
              kills_mid_turn, turns_answered, json_checked, seen[0]);
}

}  // namespace
}  // namespace halvane
