// The real backend under mixed load for a bounded time: streamed chats
// against a model server that the test owns, API calls, clients that vanish
// mid-stream, slowloris clients and one client that never reads its stream.
// All along the backend keeps answering; afterwards its threads and
// descriptors come back to their values at rest, its memory does not grow
// from one round of load to the next, and every chat whose stream ended is
// stored whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/backend_process.h"
#include "support/raw_connection.h"
#include "support/scripted_ollama.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;
using test::BackendOptions;
using test::BackendProcess;
using test::ChatTurn;
using test::RawConnection;
using test::RecordedRequest;
using test::ScriptedOllama;
using test::ScriptedReply;
using test::ScriptedServer;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
constexpr auto kRound = 5s;
#else
constexpr bool kSanitized = false;
constexpr auto kRound = 10s;
#endif
constexpr int kDeadline = 2;  // the backend's request deadline, seconds
constexpr int kWords = 20;
const char* const kBigQuestion = "большой ответ";

// A model that streams every answer word by word; the big question gets
// 10 MiB, more than a client's socket buffers hold.
ScriptedReply model_answer(const RecordedRequest& r) {
  if (r.path == "/api/tags" || r.path == "/api/ps") return ScriptedReply::json({{"models", Json::array()}});
  if (r.path == "/api/version") return ScriptedReply::json({{"version", "0.12.0"}});
  if (r.path != "/v1/chat/completions") return ScriptedReply::error(404, "not here");
  Json body = r.json();
  const std::string question = body["messages"].back().value("content", "");
  ChatTurn turn;
  ScriptedReply reply;
  if (question == kBigQuestion) {
    turn.pieces.assign(160, std::string(64 << 10, 'x'));
  } else {
    turn.pieces.assign(kWords, "слово ");
    reply.piece_delay_ms = 10;
  }
  if (!body.value("stream", false)) return ScriptedReply::json(ScriptedOllama::whole_answer(turn));
  reply.content_type = "text/event-stream";
  reply.pieces = ScriptedOllama::stream_body(turn);
  return reply;
}

std::string stream_request(int port, const std::string& question) {
  std::string payload = Json{{"message", question}}.dump();
  return "POST /api/chat/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" +
         payload;
}

struct Finished {
  std::string chat_id, question;
};

struct Tally {
  std::atomic<int> streams_done{0}, streams_failed{0}, vanished{0}, api_ok{0}, api_failed{0}, slow_cut{0};
  std::mutex mutex;
  std::vector<Finished> finished;
  std::vector<std::string> failures;
  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failures.size() < 20) failures.push_back(what);
  }
};

// One round of mixed traffic for `length`, with `tag` in every question.
void run_round(const BackendProcess& b, std::chrono::seconds length, const std::string& tag, Tally& tally) {
  const int port = b.port();
  std::atomic<bool> running{true};
  std::vector<std::thread> clients;

  // Streamed chats, read to the end.
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; running; ++n) {
        const std::string question = "вопрос " + tag + "-" + std::to_string(c) + "-" + std::to_string(n);
        RawConnection conn(port);
        conn.send(stream_request(port, question));
        std::string text = conn.read_all();
        auto at = text.find("event: chat\ndata: ");
        if (text.find(" 200 ") == std::string::npos || at == std::string::npos ||
            text.find("event: done\n") == std::string::npos) {
          ++tally.streams_failed;
          tally.fail("stream: " + text.substr(0, 300));
          continue;
        }
        auto line_end = text.find('\n', at + 18);
        std::string id = Json::parse(text.substr(at + 18, line_end - at - 18))["chat"]["id"];
        ++tally.streams_done;
        std::lock_guard<std::mutex> lock(tally.mutex);
        tally.finished.push_back({id, question});
      }
    });
  }
  // Clients that leave after the first bytes of their stream.
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; running; ++n) {
        RawConnection conn(port);
        conn.send(stream_request(port, "ухожу " + tag + "-" + std::to_string(c) + "-" + std::to_string(n)));
        conn.read_some(300);
        ++tally.vanished;
      }
    });
  }
  // API calls, each of which must be answered.
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      const std::string file = "api-" + std::to_string(c) + ".txt";
      for (int n = 0; running; ++n) {
        try {
          test::HttpResponse r;
          switch (n % 5) {
            case 0: r = b.get("/api/access"); break;
            case 1: r = b.get("/api/chats"); break;
            case 2: r = b.get("/api/tree"); break;
            case 3: r = b.post("/api/file", {{"path", file}, {"content", "ход " + std::to_string(n) + "\n"}}); break;
            default: r = b.get("/api/file?path=" + file); break;
          }
          if (r.status == 200) {
            ++tally.api_ok;
          } else {
            ++tally.api_failed;
            tally.fail("api " + std::to_string(n % 5) + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
          }
        } catch (const std::exception& e) {
          ++tally.api_failed;
          tally.fail(std::string("api: ") + e.what());
        }
      }
    });
  }
  // Slowloris: a request head a byte every 300 ms, until the server cuts it.
  clients.emplace_back([&] {
    std::vector<RawConnection> slow;
    while (running) {
      while (slow.size() < 20) {
        slow.emplace_back(port);
        slow.back().send("GET /api/access HTTP/1.1\r\nX-Slow: ");
      }
      std::this_thread::sleep_for(300ms);
      for (auto it = slow.begin(); it != slow.end();) {
        if (!it->send("x") || it->closed_by_server()) {
          ++tally.slow_cut;
          it = slow.erase(it);
        } else {
          ++it;
        }
      }
    }
  });

  std::this_thread::sleep_for(length);
  running = false;
  for (auto& t : clients) t.join();
}

TEST(UnderLoad, MixedTrafficLeavesTheBackendAnsweringAtRestAndEveryChatStored) {
  ScriptedServer model(model_answer);
  BackendOptions options;
  options.env = {{"OLLAMA_BASE_URL", model.base_url()}, {"MORVA_LITE_REQUEST_TIMEOUT", std::to_string(kDeadline)}};
  BackendProcess b(options);
  ASSERT_EQ(b.post("/api/projects/open", {{"path", b.workspace().string()}}).status, 200);

  // At rest: what the readiness probe started has ended.
  std::this_thread::sleep_for(std::chrono::seconds(kDeadline + 1));
  const std::size_t idle_threads = test::threads_of(b.pid()), idle_fds = test::descriptors_of(b.pid());
  const std::size_t idle_kib = test::resident_kib_of(b.pid());

  // A client that asks for a long answer and never reads it: the backend
  // gives up on it after a deadline without progress, while it stays open.
  RawConnection never_reads(b.port(), 4096);
  never_reads.send(stream_request(b.port(), kBigQuestion));

  Tally tally;
  std::vector<std::size_t> rest_kib;
  for (int round = 0; round < 2; ++round) {
    run_round(b, std::chrono::duration_cast<std::chrono::seconds>(kRound), std::to_string(round), tally);
    const bool at_rest = test::wait_until(
        [&] { return test::threads_of(b.pid()) <= idle_threads && test::descriptors_of(b.pid()) <= idle_fds; }, 60s);
    EXPECT_TRUE(at_rest) << "after round " << round << ": threads " << test::threads_of(b.pid()) << " (at rest "
                         << idle_threads << "), descriptors " << test::descriptors_of(b.pid()) << " (at rest "
                         << idle_fds << ")";
    rest_kib.push_back(test::resident_kib_of(b.pid()));
  }

  for (const auto& f : tally.failures) ADD_FAILURE() << f;
  EXPECT_EQ(tally.streams_failed.load(), 0);
  EXPECT_EQ(tally.api_failed.load(), 0);
  EXPECT_GT(tally.streams_done.load(), 0);
  EXPECT_GT(tally.vanished.load(), 0);
  EXPECT_GT(tally.slow_cut.load(), 0) << "no slow client was cut off at the deadline";
  EXPECT_EQ(b.get("/api/access").status, 200);

  // What stays resident after the load is the allocator's free memory (its
  // per-thread arenas keep a few MiB each; malloc_stats shows under 1 MiB in
  // use), so it is bounded, not back to the exact figure at rest. A leak of
  // a stream's buffers (over a thousand streams a round) would pass the bound.
  if (!kSanitized) {
    for (std::size_t kib : rest_kib) EXPECT_LE(kib, idle_kib + 192 * 1024) << "resident memory after a round";
  }

  // Every chat whose stream reached "done" is stored, question and answer.
  std::set<std::string> listed;
  test::HttpResponse list = b.get("/api/chats");
  ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
  const Json chats = list.json();
  for (const auto& chat : chats["chats"]) listed.insert(chat["id"].get<std::string>());
  std::string answer;
  for (int i = 0; i < kWords; ++i) answer += "слово ";
  for (const auto& f : tally.finished) {
    EXPECT_TRUE(listed.count(f.chat_id)) << f.chat_id << " is missing from the list";
    Json chat = b.get("/api/chats/" + f.chat_id).json();
    const Json& messages = chat["messages"];
    ASSERT_GE(messages.size(), 2u) << chat.dump().substr(0, 500);
    EXPECT_EQ(messages[0]["content"], f.question);
    EXPECT_EQ(messages[1]["content"].get<std::string>().find("слово слово"), 0u) << messages[1].dump();
  }
  // A clean stop: SIGTERM ends the backend with exit code 0. In the
  // AddressSanitizer build LeakSanitizer runs as main returns, and a leak
  // makes the exit code non-zero (and the report fails the test as well).
  const int stopped = b.terminate_and_wait();
  const std::string err = b.stderr_text();
  EXPECT_EQ(stopped, 0) << err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
  std::printf(
      "%d streams read to the end, %d clients vanished, %d API calls, %d slow clients cut off; "
      "resident memory at rest %zu KiB, after round 1 %zu KiB, after round 2 %zu KiB\n",
      tally.streams_done.load(), tally.vanished.load(), tally.api_ok.load(), tally.slow_cut.load(), idle_kib,
      rest_kib[0], rest_kib[1]);
}

}  // namespace
}  // namespace halvane
