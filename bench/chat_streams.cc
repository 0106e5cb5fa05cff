// 200 streamed chats at once against a one-thread model stand-in that sends
// bytes made in advance: each turn makes one tool call and then streams 300
// tokens. Prints:
//   - the time to first token (median, p99) beside 200 clients reading the
//     same first answer straight from the stand-in at once;
//   - the backend's memory while 200 streams are truly open at once (the
//     stand-in holds every answer after its first chunk until all 200 have
//     their first token), beside Python's http.server holding 200 connections;
//   - its memory 10 s after a burst (the 200 chats, then 1 MiB file reads)
//     beside its memory at rest before.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <cctype>
#include <thread>
#include <vector>

#include "bench/fast_model.h"
#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/scripted_ollama.h"
#include "support/test_helpers.h"

using namespace halvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int STREAMS = 200;
constexpr int TOKENS = 300;

// The model: a tool call first, then a long answer once the tool has run.
std::string first_answer() {
  test::ChatTurn turn;
  turn.pieces = {"Смотрю проект."};
  turn.tool_calls = {{"list_files", "{\"path\": \".\", \"depth\": 1}", ""}};
  return bench::FastModel::stream_of(turn);
}

std::string answer_after_tool() {
  test::ChatTurn turn;
  for (int i = 0; i < TOKENS; ++i) turn.pieces.push_back(i % 5 ? " слово" : " token");
  return bench::FastModel::stream_of(turn);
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

// One streamed request read to its end: the time until `marker` first
// arrives (a token) and how often it came; `on_first` is called then.
StreamResult run_stream(int port, const std::string& request, const std::string& marker, const std::string& end,
                        const std::function<void()>& on_first = {}) {
  StreamResult result;
  auto start = Clock::now();
  int fd = test::connect_loopback(port, 120);
  if (fd < 0) return result;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string buffer;
  char buf[16384];
  std::size_t scanned = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    buffer.append(buf, static_cast<std::size_t>(n));
    for (std::size_t pos; (pos = buffer.find(marker, scanned)) != std::string::npos;) {
      if (result.tokens++ == 0) {
        result.first_token_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (on_first) on_first();
      }
      scanned = pos + 1;
    }
  }
  ::close(fd);
  result.ok = buffer.find(end) != std::string::npos && buffer.find("event: error\n") == std::string::npos;
  return result;
}

std::string post(const std::string& path, const std::string& payload) {
  return "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(payload.size()) + "\r\n\r\n" + payload;
}

// `count` streams at once: every client thread is started first, and all
// begin together, so that the figure is the server's and not how fast the
// clients' threads were made. Their results.
std::vector<StreamResult> at_once(int count, int port, const std::string& request, const std::string& marker,
                                  const std::string& end, const std::function<void()>& on_first = {}) {
  std::vector<StreamResult> results(static_cast<std::size_t>(count));
  std::vector<std::thread> clients;
  std::barrier start(count);
  for (int i = 0; i < count; ++i)
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      results[static_cast<std::size_t>(i)] = run_stream(port, request, marker, end, on_first);
    });
  for (auto& c : clients) c.join();
  return results;
}

double median_first_token(const std::vector<StreamResult>& results, double p = 0.5) {
  std::vector<double> ttft;
  for (const auto& r : results)
    if (r.tokens > 0) ttft.push_back(r.first_token_ms);
  if (ttft.empty()) return 0;
  std::sort(ttft.begin(), ttft.end());
  return ttft[std::min(ttft.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ttft.size())))];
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
  bench::FastModel model(first_answer(), answer_after_tool());
  test::BackendOptions options;
  options.env["OLLAMA_BASE_URL"] = model.base_url();
  test::BackendProcess backend(options);
  for (int i = 0; i < 20; ++i) test::write_text(backend.workspace() / ("src/file" + std::to_string(i) + ".cc"), "x");
  test::write_text(backend.workspace() / "big.txt", std::string(1 << 20, 'a'));

  const std::string chat_request = post("/api/chat/stream", Json({{"message", "Что в проекте?"}}).dump());
  const std::string direct_request = post(
      "/v1/chat/completions",
      Json({{"model", "bench"}, {"stream", true}, {"messages", Json::array({{{"role", "user"}, {"content", "Что?"}}})}})
          .dump());

  // A few chats to warm up, then the memory at rest.
  for (int i = 0; i < 5; ++i) run_stream(backend.port(), chat_request, "event: token\n", "event: done\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle_kb = status_field(backend.pid(), "VmRSS");
  const long idle_threads = status_field(backend.pid(), "Threads");

  // The anchor: 200 clients at once reading the first answer straight from the stand-in.
  const double direct_ms =
      median_first_token(at_once(STREAMS, model.port(), direct_request, "data: ", "[DONE]"));

  // 200 chats at once through the backend.
  std::atomic<bool> running{true};
  std::atomic<long> peak_threads{idle_threads};
  std::thread sampler([&] {
    while (running) {
      long t = status_field(backend.pid(), "Threads");
      if (t > peak_threads) peak_threads = t;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start = Clock::now();
  std::vector<StreamResult> results = at_once(STREAMS, backend.port(), chat_request, "event: token\n", "event: done\n");
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  running = false;
  sampler.join();
  int ok = 0;
  for (const auto& r : results) ok += r.ok && r.tokens >= 2;

  // 200 streams truly open at once: every answer is held after its first
  // chunk until all 200 clients have their first token.
  model.hold();
  std::atomic<int> first_tokens{0};
  long open_kb = -1;
  int open_ok = 0;
  {
    std::vector<StreamResult> held(STREAMS);
    std::vector<std::thread> clients;
    for (int i = 0; i < STREAMS; ++i)
      clients.emplace_back([&, i] {
        held[static_cast<std::size_t>(i)] =
            run_stream(backend.port(), chat_request, "event: token\n", "event: done\n", [&] { ++first_tokens; });
      });
    auto until = Clock::now() + std::chrono::seconds(60);
    while (first_tokens < STREAMS && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    open_kb = status_field(backend.pid(), "VmRSS");
    if (std::getenv("BENCH_SMAPS")) {
      std::ifstream in("/proc/" + std::to_string(backend.pid()) + "/smaps");
      std::string line, mapping;
      long stacks = 0, stack_kb = 0, anon_kb = 0, file_kb = 0, size_kb = 0;
      while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos) {
          mapping = line;
        } else if (line.rfind("Size:", 0) == 0) {
          size_kb = std::stol(line.substr(5));
        } else if (line.rfind("Rss:", 0) == 0) {
          long rss = std::stol(line.substr(4));
          bool anon = mapping.find('/') == std::string::npos;
          if (anon && size_kb == 8192) ++stacks, stack_kb += rss;
          else if (anon) anon_kb += rss;
          else file_kb += rss;
          if (rss > 1024) std::printf("  open: %ld kB  %s\n", rss, mapping.c_str());
        }
      }
      std::printf("  open: %ld stacks %ld kB, other anonymous %ld kB, files %ld kB\n", stacks, stack_kb, anon_kb, file_kb);
    }
    std::printf("  streams open at once:      %d\n", first_tokens.load());
    model.release();
    for (auto& c : clients) c.join();
    for (const auto& r : held) open_ok += r.ok;
  }

  // A burst of 1 MiB file reads, then 10 s of rest.
  {
    std::vector<std::thread> readers;
    std::atomic<int> read_ok{0};
    for (int i = 0; i < 8; ++i)
      readers.emplace_back([&] {
        for (int k = 0; k < 25; ++k) read_ok += test::http_get(backend.port(), "/api/file?path=big.txt").status == 200;
      });
    for (auto& r : readers) r.join();
    std::printf("  1 MiB file reads:          %d of 200 answered\n", read_ok.load());
  }
  const long burst_kb = status_field(backend.pid(), "VmRSS");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long rested_kb = status_field(backend.pid(), "VmRSS");
  if (std::getenv("BENCH_SMAPS")) {
    std::printf("  threads 10 s after the burst: %ld\n", status_field(backend.pid(), "Threads"));
    std::ifstream in("/proc/" + std::to_string(backend.pid()) + "/smaps");
    std::string line, mapping;
    while (std::getline(in, line)) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos)
        mapping = line;
      else if (line.rfind("Rss:", 0) == 0 && std::stol(line.substr(4)) > 256)
        std::printf("  %s kB  %s\n", line.substr(4).c_str(), mapping.c_str());
    }
  }
  std::fflush(stdout);

  const PythonFigures python = python_http_server();
  const double ttft = median_first_token(results), p99 = median_first_token(results, 0.99);
  std::printf("chat streams: %d at once, %d tokens and one tool call each\n", STREAMS, TOKENS);
  std::printf("  completed without error:   %d / %d (held: %d / %d)\n", ok, STREAMS, open_ok, STREAMS);
  std::printf("  wall time:                 %.2f s\n", wall);
  std::printf("  time to first token:       median %.1f ms, p99 %.1f ms\n", ttft, p99);
  std::printf("  the stand-in alone:        median %.1f ms (200 clients at once)\n", direct_ms);
  std::printf("  backend threads:           idle %ld, peak %ld\n", idle_threads, peak_threads.load());
  std::printf("  backend memory:            idle %.1f MB, 200 open streams %.1f MB, after the burst %.1f MB, 10 s later %.1f MB\n",
              idle_kb / 1024.0, open_kb / 1024.0, burst_kb / 1024.0, rested_kb / 1024.0);
  std::printf("  python3 -m http.server:    idle %.1f MB, holding %d connections %.1f MB\n", python.idle_kb / 1024.0,
              STREAMS, python.held_kb / 1024.0);
  std::printf("RESULT\ttime to first token, 200 chats at once (median)\t%.1f\tthe model stand-in alone, 200 at once\t%.1f\tms\t<=5\n",
              ttft, direct_ms);
  std::printf("RESULT\tmemory with 200 streams truly open at once\t%.1f\tpython3 -m http.server, 200 open connections\t%.1f\tMB\t<=1\n",
              open_kb / 1024.0, python.held_kb / 1024.0);
  std::printf("RESULT\tresident memory 10 s after a burst\t%.1f\tidle, before the burst\t%.1f\tMB\t<=2\n",
              rested_kb / 1024.0, idle_kb / 1024.0);
  return ok == STREAMS && open_ok == STREAMS ? 0 : 1;
}
