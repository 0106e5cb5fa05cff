// 200 streamed chats at once against the scripted model server: each turn
// makes one tool call and then streams a few hundred tokens. Prints the wall
// time, the time to first token (median, p99) beside one chat alone, and the
// backend's peak thread count and memory, idle and with 200 open streams,
// beside Python's http.server idle and holding 200 open connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <thread>
#include <vector>

#include "support/backend_process.h"
#include "support/scripted_ollama.h"
#include "support/test_helpers.h"

using namespace halvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int STREAMS = 200;
constexpr int TOKENS = 300;

// The model: a tool call first, then a long answer once the tool has run.
test::ScriptedReply model_answer(const test::RecordedRequest& request) {
  if (request.path != "/v1/chat/completions") return test::ScriptedReply::json(Json::object());
  Json body = request.json();
  test::ChatTurn turn;
  if (body["messages"].back()["role"] == "tool") {
    for (int i = 0; i < TOKENS; ++i) turn.pieces.push_back(i % 5 ? " слово" : " token");
  } else {
    turn.pieces = {"Смотрю проект."};
    turn.tool_calls = {{"list_files", "{\"path\": \".\", \"depth\": 1}", ""}};
  }
  test::ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.pieces = test::ScriptedOllama::stream_body(turn);
  return reply;
}

long status_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

struct StreamResult {
  bool ok = false;
  double first_token_ms = 0;
  int tokens = 0;
};

StreamResult run_stream(int port) {
  StreamResult result;
  auto start = Clock::now();
  int fd = test::connect_loopback(port, 120);
  if (fd < 0) return result;
  std::string payload = Json({{"message", "Что в проекте?"}}).dump();
  std::string request = "POST /api/chat/stream HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(payload.size()) + "\r\n\r\n" + payload;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string buffer;
  char buf[16384];
  std::size_t scanned = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    buffer.append(buf, static_cast<std::size_t>(n));
    for (std::size_t pos; (pos = buffer.find("event: token\n", scanned)) != std::string::npos;) {
      if (result.tokens++ == 0)
        result.first_token_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      scanned = pos + 1;
    }
  }
  ::close(fd);
  result.ok = buffer.find("event: done\n") != std::string::npos && buffer.find("event: error\n") == std::string::npos;
  return result;
}

struct PythonFigures {
  long idle_kb = -1, held_kb = -1;
};

// Debian's python3 -m http.server (a thread per connection): its memory at
// rest, and while it holds 200 connections whose request head never ends.
PythonFigures python_http_server() {
  PythonFigures figures;
  test::TempDir dir;
  test::write_text(dir / "index.html", "ok");
  const int port = test::free_port();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::freopen("/dev/null", "w", stdout);
    ::freopen("/dev/null", "w", stderr);
    std::string p = std::to_string(port);
    ::execl("/usr/bin/python3", "python3", "-m", "http.server", p.c_str(), "--bind", "127.0.0.1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    try {
      up = test::http_get(port, "/").status == 200;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    figures.idle_kb = status_field(pid, "VmRSS");
    std::vector<int> held;
    for (int i = 0; i < STREAMS; ++i) {
      int fd = test::connect_loopback(port);
      if (fd < 0) break;
      ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
      held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    figures.held_kb = status_field(pid, "VmRSS");
    for (int fd : held) ::close(fd);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return figures;
}

}  // namespace

int main() {
  test::ScriptedServer model(model_answer);
  test::BackendOptions options;
  options.env["OLLAMA_BASE_URL"] = model.base_url();
  test::BackendProcess backend(options);
  for (int i = 0; i < 20; ++i) test::write_text(backend.workspace() / ("src/file" + std::to_string(i) + ".cc"), "x");

  // One chat alone first: the time to first token without load.
  std::vector<double> alone;
  for (int i = 0; i < 5; ++i) {
    StreamResult r = run_stream(backend.port());
    if (r.ok) alone.push_back(r.first_token_ms);
  }
  std::sort(alone.begin(), alone.end());
  const double alone_ms = alone.empty() ? 0 : alone[alone.size() / 2];
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle_kb = status_field(backend.pid(), "VmRSS");

  long idle_threads = status_field(backend.pid(), "Threads");
  std::atomic<long> peak_rss_kb{idle_kb};
  std::atomic<bool> running{true};
  std::atomic<long> peak_threads{idle_threads};
  std::thread sampler([&] {
    while (running) {
      long t = status_field(backend.pid(), "Threads");
      if (t > peak_threads) peak_threads = t;
      long kb = status_field(backend.pid(), "VmRSS");
      if (kb > peak_rss_kb) peak_rss_kb = kb;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::vector<StreamResult> results(STREAMS);
  std::vector<std::thread> clients;
  auto start = Clock::now();
  for (int i = 0; i < STREAMS; ++i) clients.emplace_back([&, i] { results[i] = run_stream(backend.port()); });
  for (auto& c : clients) c.join();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  running = false;
  sampler.join();

  int ok = 0;
  std::vector<double> ttft;
  for (const auto& r : results) {
    ok += r.ok && r.tokens >= TOKENS;
    if (r.tokens > 0) ttft.push_back(r.first_token_ms);
  }
  std::sort(ttft.begin(), ttft.end());
  auto pct = [&](double p) { return ttft.empty() ? 0.0 : ttft[std::min(ttft.size() - 1, std::size_t(p * ttft.size()))]; };
  long peak_kb = status_field(backend.pid(), "VmHWM");
  const PythonFigures python = python_http_server();
  std::printf("chat streams: %d at once, %d tokens and one tool call each\n", STREAMS, TOKENS);
  std::printf("  completed without error:   %d / %d\n", ok, STREAMS);
  std::printf("  wall time:                 %.2f s\n", wall);
  std::printf("  time to first token:       median %.1f ms, p99 %.1f ms\n", pct(0.5), pct(0.99));
  std::printf("  backend threads:           idle %ld, peak %ld\n", idle_threads, peak_threads.load());
  std::printf("  backend peak memory:       %.1f MB (goal: under 80 MB)\n", peak_kb / 1024.0);
  std::printf("  backend memory:            idle %.1f MB, with %d open streams %.1f MB\n", idle_kb / 1024.0, STREAMS,
              peak_rss_kb.load() / 1024.0);
  std::printf("  python3 -m http.server:    idle %.1f MB, holding %d connections %.1f MB\n", python.idle_kb / 1024.0,
              STREAMS, python.held_kb / 1024.0);
  std::printf("  one chat alone:            time to first token %.1f ms\n", alone_ms);
  std::printf("RESULT\ttime to first token, 200 chats at once (median)\t%.1f\tone chat alone\t%.1f\tms\t-\n", pct(0.5),
              alone_ms);
  std::printf("RESULT\tidle memory\t%.1f\tpython3 -m http.server idle\t%.1f\tMB\t-\n", idle_kb / 1024.0,
              python.idle_kb / 1024.0);
  std::printf("RESULT\tmemory with 200 open streams\t%.1f\tpython3 -m http.server, 200 open connections\t%.1f\tMB\t-\n",
              peak_rss_kb.load() / 1024.0, python.held_kb / 1024.0);
  return ok == STREAMS ? 0 : 1;
}
