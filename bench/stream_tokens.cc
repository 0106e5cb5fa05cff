// The processor time the backend spends relaying a streamed answer and
// running a turn. A one-thread epoll stand-in sends the model's event stream
// from bytes made in advance, so that the model side costs next to nothing.
//   - per token: the backend's processor time for POST /api/chat/stream of
//     20,000 tokens read to its end, beside a client that reads the same
//     stream directly from the stand-in (its thread's processor time);
//   - per turn: the backend's processor time for a turn of one short answer
//     without tools, over many turns in a row.
// The backend's time is its process's user and system time from /proc
// (clock ticks), so each figure is summed over enough work to be precise.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bench/fast_model.h"
#include "support/backend_process.h"
#include "support/http_client.h"

using namespace halvane;

namespace {

constexpr int TOKENS = 20000;
constexpr int RUNS = 7;
int TURNS = 400;

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = stat.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = at + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += stat[i];
    }
  }
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Sends one HTTP/1.0 request and reads the answer to its end; returns it,
// or only its size when `keep` is false.
std::string exchange(int port, const std::string& request, bool keep, std::size_t* size = nullptr) {
  int fd = test::connect_loopback(port, 120);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  std::size_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (keep) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (size) *size = total;
  return answer;
}

std::string post(const std::string& path, const std::string& payload) {
  return "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(payload.size()) + "\r\n\r\n" + payload;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

// `bench_stream_tokens turns` measures the turns only (for a profiler).
int main(int argc, char** argv) {
  const bool turns_only = argc > 1 && std::string(argv[1]) == "turns";
  if (turns_only) TURNS = 3000;
  test::ChatTurn long_turn;
  std::string expected;
  for (int i = 0; i < TOKENS; ++i) {
    long_turn.pieces.push_back(i % 7 == 0 ? " слово" : " tok" + std::to_string(i % 100));
    expected += long_turn.pieces.back();
  }
  bench::FastModel model(bench::FastModel::stream_of(long_turn));
  test::BackendOptions options;
  options.env["OLLAMA_BASE_URL"] = model.base_url();
  test::BackendProcess backend(options);

  const std::string chat_payload =
      Json({{"model", "bench"}, {"stream", true}, {"messages", Json::array({{{"role", "user"}, {"content", "Пиши."}}})}})
          .dump();
  const std::string direct_request = post("/v1/chat/completions", chat_payload);
  const std::string relay_request = post("/api/chat/stream", Json({{"message", "Напиши много слов."}}).dump());

  // Summed over the runs: the backend's time is counted in clock ticks.
  double direct_seconds = 0, relay_seconds = 0;
  for (int run = 0; run < (turns_only ? 0 : RUNS + 1); ++run) {
    // The anchor: the same stream read straight from the stand-in.
    std::size_t bytes = 0;
    double t0 = thread_cpu_seconds();
    exchange(model.port(), direct_request, false, &bytes);
    double t1 = thread_cpu_seconds();
    // The relay: model stream in, event stream out.
    double c0 = process_cpu_seconds(backend.pid());
    std::string answer = exchange(backend.port(), relay_request, true);
    double c1 = process_cpu_seconds(backend.pid());
    if (answer.find("event: done\n") == std::string::npos || answer.find("event: error\n") != std::string::npos ||
        bytes < expected.size()) {
      std::fprintf(stderr, "the relay did not finish (%zu bytes direct):\n%.2000s\n", bytes, answer.c_str());
      return 1;
    }
    if (run == 0) continue;  // warm-up
    direct_seconds += t1 - t0;
    relay_seconds += c1 - c0;
    if (run == 1)
      std::printf("relay: %zu token events carry the %d tokens\n", count(answer, "event: token\n"), TOKENS);
  }
  const double d = direct_seconds * 1e6 / (RUNS * TOKENS), r = relay_seconds * 1e6 / (RUNS * TOKENS);

  // Turns of one short answer, one after another.
  test::ChatTurn short_turn;
  short_turn.pieces = {"Готово."};
  bench::FastModel quick(bench::FastModel::stream_of(short_turn));
  test::BackendOptions quick_options;
  quick_options.env["OLLAMA_BASE_URL"] = quick.base_url();
  test::BackendProcess quick_backend(quick_options);
  for (int i = 0; i < 20; ++i) exchange(quick_backend.port(), relay_request, false);  // warm-up
  double q0 = process_cpu_seconds(quick_backend.pid());
  auto w0 = std::chrono::steady_clock::now();
  int done = 0;
  for (int i = 0; i < TURNS; ++i)
    done += exchange(quick_backend.port(), relay_request, true).find("event: done\n") != std::string::npos;
  auto w1 = std::chrono::steady_clock::now();
  double q1 = process_cpu_seconds(quick_backend.pid());
  if (done != TURNS) {
    std::fprintf(stderr, "%d of %d turns finished\n", done, TURNS);
    return 1;
  }
  const double per_turn_ms = (q1 - q0) * 1e3 / TURNS;

  std::printf("stream_tokens: %d tokens per stream, %d runs\n", TOKENS, RUNS);
  std::printf("  direct read (client thread):   %.3f us/token\n", d);
  std::printf("  backend relay (process):       %.3f us/token\n", r);
  std::printf("  turn of one short answer:      %.3f ms of processor time, %.2f ms wall (%d in a row)\n", per_turn_ms,
              std::chrono::duration<double, std::milli>(w1 - w0).count() / TURNS, TURNS);
  std::printf("RESULT\trelay processor time per token\t%.2f\treading the stream directly\t%.2f\tus\t<=3 us\n", r, d);
  std::printf("RESULT\tprocessor time per turn (no tool, one short answer)\t%.3f\t-\t0\tms\t<=0.5 ms\n", per_turn_ms);
  return 0;
}
