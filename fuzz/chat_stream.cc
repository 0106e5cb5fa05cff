// A streamed chat body from the model server, read as the model client reads
// it: a LineSplitter fed by transport pieces, each line to ChatStreamParser,
// until "[DONE]". The first byte picks the piece size; the rest is the body.
// Asserts: no crash (an AppError 502 for over-deep JSON is fine); the text
// equals the "token" pieces emitted; "tool_delta" comes at most once; the
// result does not depend on how the transport cut the body; the merged tool
// calls are named and serialize.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/chat_stream_parser.h"
#include "core/app_error.h"
#include "core/http_client.h"
#include "fuzz_support.h"

using namespace halvane;

namespace {

struct StreamRead {
  std::string text, tokens;
  int tool_deltas = 0;
  Json calls;
  int error_status = 0;
};

StreamRead read_stream(std::string_view body, std::size_t piece, bool with_tools) {
  StreamRead out;
  struct Listener : ReplyListener {
    StreamRead& out;
    explicit Listener(StreamRead& o) : out(o) {}
    void text(std::string piece, std::int64_t) override { out.tokens += piece; }
    void reasoning(std::string, std::int64_t) override {}
    void tool_call_started() override { ++out.tool_deltas; }
    void waiting() override {}
  } listener(out);
  ChatStreamParser parser(listener, with_tools);
  struct Stop {};
  LineSplitter lines([&parser](std::string_view line) {
    if (!parser.line(line)) throw Stop{};
  });
  // As the client reads: what one piece gave goes out when the piece is
  // read, also when reading it failed.
  try {
    for (std::size_t at = 0; at < body.size(); at += piece) {
      lines.feed(body.substr(at, piece));
      parser.end_of_read();
    }
    lines.finish();
  } catch (const Stop&) {
  } catch (const AppError& e) {
    out.error_status = e.status();
  }
  parser.end_of_read();
  out.text = parser.text();
  out.calls = parser.tool_calls().calls();
  // Ids of calls the model left without one are random: compare the rest.
  for (Json& call : out.calls) call.erase("id");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_scratch_settings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  StreamRead whole = read_stream(body, body.size() + 1, true);
  fuzz::check(whole.error_status == 0 || whole.error_status == 502, "only 502 for bad chunks", body);
  fuzz::check(whole.text == whole.tokens, "text is the emitted tokens", body);
  fuzz::check(whole.tool_deltas <= 1, "tool_delta at most once", body);
  fuzz::check(whole.calls.is_array(), "calls are a list", body);
  for (const Json& call : whole.calls)
    fuzz::check(!call["function"]["name"].get<std::string>().empty(), "calls are named", body);
  json_dumps(whole.calls);

  StreamRead cut = read_stream(body, piece, true);
  fuzz::check(cut.text == whole.text && cut.calls == whole.calls && cut.error_status == whole.error_status,
              "transport pieces do not change the result", body);

  StreamRead plain = read_stream(body, body.size() + 1, false);
  fuzz::check(plain.text == whole.text && plain.tool_deltas == 0 && plain.calls.empty(),
              "without tools: the same text, no calls", body);
  return 0;
}
