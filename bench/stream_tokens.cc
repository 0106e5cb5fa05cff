// Streams 20000 tokens from the scripted model server through
// ollama_chat_stream_step and prints the cost it adds per token beside reading
// the same stream directly with the HTTP client (bytes only, no parsing);
// then the whole relay: the real backend's POST /api/chat/stream read to its
// end by a client, per token, beside the same direct read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "model/model_client.h"
#include "core/http_client.h"
#include "support/backend_process.h"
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
    request.body = json_dumps(chat_request_body(messages, "bench", 0.15, Json::array(), true));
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
    StreamStepResult result = ollama_chat_stream_step(messages, Json::array(), "bench", emit);
    auto t3 = Clock::now();
    if (tokens_seen != TOKENS || result.text.empty()) {
      std::fprintf(stderr, "streamed step emitted %zu tokens, expected %d\n", tokens_seen, TOKENS);
      return 1;
    }
    if (run == 0) continue;  // warm-up
    direct.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    step.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }

  // The relay through the backend: model stream in, event stream out.
  std::vector<double> relay;
  {
    test::BackendOptions options;
    options.env["OLLAMA_BASE_URL"] = server.base_url();
    test::BackendProcess backend(options);
    for (int run = 0; run < RUNS + 1; ++run) {
      server.push_chat(turn);
      auto t0 = Clock::now();
      test::HttpResponse r = backend.post("/api/chat/stream", {{"message", "Напиши много слов."}});
      auto t1 = Clock::now();
      std::size_t events = 0;
      for (std::size_t at = r.body.find("event: token\n"); at != std::string::npos;
           at = r.body.find("event: token\n", at + 1))
        ++events;
      if (r.status != 200 || events != TOKENS) {
        std::fprintf(stderr, "relay sent %zu token events, expected %d (status %d)\n", events, TOKENS, r.status);
        return 1;
      }
      if (run > 0) relay.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }

  double d = median(direct), s = median(step), rl = median(relay);
  std::printf("stream_tokens: %d tokens, %zu bytes per stream, median of %d runs\n", TOKENS, body_bytes, RUNS);
  std::printf("  direct read:        %10.0f us  (%.2f us/token)\n", d, d / TOKENS);
  std::printf("  streamed step:      %10.0f us  (%.2f us/token)\n", s, s / TOKENS);
  std::printf("  added per token:    %10.2f us  (target: under 20 us)\n", (s - d) / TOKENS);
  std::printf("  backend relay:      %10.0f us  (%.2f us/token, POST /api/chat/stream read to the end)\n", rl,
              rl / TOKENS);
  std::printf("RESULT\tstream relay per token (backend, SSE out)\t%.2f\tdirect read of the model stream\t%.2f\tus/token\t-\n",
              rl / TOKENS, d / TOKENS);
  return 0;
}
