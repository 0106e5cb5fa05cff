// Streams 20000 tokens from the scripted model server through
// ollama_chat_stream_step and prints the cost it adds per token beside reading
// the same stream directly with the HTTP client (bytes only, no parsing).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "agent/model_client.h"
#include "core/http_client.h"
#include "support/scripted_ollama.h"
#include "support/settings_fixture.h"

using namespace halvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int TOKENS = 20000;
constexpr int RUNS = 7;

test::ChatTurn make_turn() {
  test::ChatTurn turn;
  turn.pieces.reserve(TOKENS);
  for (int i = 0; i < TOKENS; ++i) turn.pieces.push_back(i % 7 == 0 ? " слово" : " tok" + std::to_string(i % 100));
  return turn;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  test::ScriptedOllama server;
  test::SettingsFixture fixture({{"OLLAMA_BASE_URL", server.base_url()}});
  const test::ChatTurn turn = make_turn();
  const Json messages = Json::array({{{"role", "user"}, {"content", "Напиши много слов."}}});

  std::size_t body_bytes = 0;
  for (const auto& line : test::ScriptedOllama::stream_body(turn)) body_bytes += line.size();

  std::vector<double> direct, step;
  std::size_t tokens_seen = 0;
  for (int run = 0; run < RUNS + 1; ++run) {
    // Reading the stream directly: the same request, bytes counted only.
    server.push_chat(turn);
    HttpRequest request;
    request.method = "POST";
    request.url = server.base_url() + "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json_dumps(chat_request_body(messages, "bench", 0.15, true, true));
    request.has_body = true;
    request.timeout_seconds = 60;
    std::size_t bytes = 0;
    request.on_data = [&bytes](std::string_view piece) { bytes += piece.size(); };
    auto t0 = Clock::now();
    http_send(request);
    auto t1 = Clock::now();
    if (bytes != body_bytes) {
      std::fprintf(stderr, "direct read got %zu bytes, expected %zu\n", bytes, body_bytes);
      return 1;
    }

    // Through the streamed step: lines, JSON chunks, one emit per token.
    server.push_chat(turn);
    tokens_seen = 0;
    EmitFn emit = [&tokens_seen](const std::string&, const Json&) { ++tokens_seen; };
    auto t2 = Clock::now();
    StreamStepResult result = ollama_chat_stream_step(messages, "bench", emit);
    auto t3 = Clock::now();
    if (tokens_seen != TOKENS || result.text.empty()) {
      std::fprintf(stderr, "streamed step emitted %zu tokens, expected %d\n", tokens_seen, TOKENS);
      return 1;
    }
    if (run == 0) continue;  // warm-up
    direct.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    step.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }

  double d = median(direct), s = median(step);
  std::printf("stream_tokens: %d tokens, %zu bytes per stream, median of %d runs\n", TOKENS, body_bytes, RUNS);
  std::printf("  direct read:        %10.0f us  (%.2f us/token)\n", d, d / TOKENS);
  std::printf("  streamed step:      %10.0f us  (%.2f us/token)\n", s, s / TOKENS);
  std::printf("  added per token:    %10.2f us  (target: under 20 us)\n", (s - d) / TOKENS);
  return 0;
}
