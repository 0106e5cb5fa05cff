// The client of the Ollama-compatible model server: whole and streamed chat
// on "/v1/chat/completions" (with the tool list or without), JSON requests to
// the native "/api/" routes, model listing and download, the API-key headers
// and the mapping of server failures onto AppError. When the endpoint cannot
// be reached at all, the client asks endpoint recovery to bring it back and
// retries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/json.h"
#include "model/think_tags.h"

namespace halvane {

// One conversation entry in the OpenAI chat format: "role", "content", and
// "tool_calls" (assistant) or "tool_call_id" and "name" (tool).
using ModelMessage = Json;
// One tool call: "id", "type" "function", "function" {"name", "arguments"}.
using ToolCall = Json;

// The event writer of a streamed chat: event name and its JSON object. It may
// throw ClientDisconnected, which the streaming calls let through.
using EmitFn = std::function<void(const std::string& event, const Json& data)>;
// Called now and then while a streamed answer is awaited, also while the
// model sends nothing (about once a second); whatever it throws ends the
// request to the model server and reaches the caller unchanged.
using WaitFn = std::function<void()>;

inline constexpr double DEFAULT_CHAT_TEMPERATURE = 0.15;
inline constexpr const char* INVALID_API_KEY_MESSAGE = "Невалидный API-ключ. Требуется новый ключ в настройках.";

// The live base URL (model_server_url) followed directly by `route`.
std::string ollama_url(std::string_view route = "");

// True unless the base URL's host is empty, "localhost", "::1" or "127.0.0.1":
// of the live address, or of `base`.
bool model_endpoint_requires_api_key();
bool model_endpoint_requires_api_key(std::string_view base);

// AppError 401 when a key is required and the live key is empty or blank.
void require_model_api_key();

// Adds "X-Halvane-Key", "X-Local-Morva-Key" and "Authorization: Bearer" with
// the live key; adds nothing when there is no key. The model client sends
// them only to the model server's own origin: a redirect elsewhere goes on
// without them.
void add_ollama_headers(HttpHeaders& headers);
inline constexpr const char* MODEL_KEY_HEADERS[] = {"X-Halvane-Key", "X-Local-Morva-Key", "Authorization"};

// The text with every occurrence of the live model key replaced by "***":
// for error texts that carry what a peer answered (a server may echo the
// request's headers).
std::string redact_model_key(std::string text);

// 401/403: AppError 401 with the key message; any other status: AppError 502
// "Ollama HTTP <status>: <body>", the key redacted from the body.
[[noreturn]] void raise_ollama_http_error(int status, std::string_view body);

// One JSON exchange with the model server: POST with a payload, GET without.
// An empty answer body gives {}. Recovers an unreachable endpoint once.
Json ollama_request_json(std::string_view route, const std::optional<Json>& payload = std::nullopt,
                         double timeout_seconds = 600);

// The chat request body; `tools` (the OpenAI "tools" list, or null for none)
// is offered with "tool_choice" "auto". The caller decides which tools.
Json chat_request_body(const Json& messages, const std::string& model, double temperature, const Json& tools,
                       bool stream);

// Whole answers, returned unchanged (the caller reads choices[0].message).
Json ollama_chat(const Json& messages, const Json& tools, const std::string& model,
                 double temperature = DEFAULT_CHAT_TEMPERATURE);
Json ollama_chat_no_tools(const Json& messages, const std::string& model,
                          double temperature = DEFAULT_CHAT_TEMPERATURE);

struct StreamStepResult {
  std::string text;
  std::string reasoning;
  Json tool_calls = Json::array();  // complete ToolCall records, by index
};

// A streamed step with tools: every text piece goes to `emit` ("token",
// {"content"}) as it arrives, and every piece of reasoning ("reasoning"
// deltas, or "<think>" text that opens the answer) as ("reasoning",
// {"content"}); "tool_delta" {} is emitted once before the first tool-call
// fragment. Returns the whole text (without the reasoning), the reasoning and
// the merged tool calls.
StreamStepResult ollama_chat_stream_step(const Json& messages, const Json& tools, const std::string& model,
                                         const EmitFn& emit, double temperature = DEFAULT_CHAT_TEMPERATURE,
                                         const WaitFn& on_wait = {});

// A streamed answer without tools; returns the whole text (the reasoning is
// only emitted).
std::string ollama_chat_no_tools_stream(const Json& messages, const std::string& model, const EmitFn& emit,
                                        double temperature = DEFAULT_CHAT_TEMPERATURE, const WaitFn& on_wait = {});

// Merges streamed tool-call fragments by their "index" (0 when absent).
class ToolCallAccumulator {
 public:
  void add(const Json& fragment);
  // Calls in ascending index order, leaving out those still without a name.
  Json calls() const;
  bool empty() const { return calls_.empty(); }

 private:
  struct Entry {
    std::string id, name, arguments;
  };
  std::map<std::int64_t, Entry> calls_;
};

// Reads a streamed chat body line by line: text pieces and tool-call fragments
// of each "data:" chunk, until "[DONE]". Exposed so the transport can be
// measured apart from the parsing.
//
// The text pieces of one read from the model server go out as one event:
// consecutive pieces of the same kind ("token" or "reasoning") are joined
// until end_of_read(), a piece of the other kind, a tool-call fragment or
// finish(). An event that joins n > 1 pieces carries "pieces": n. A slow
// model's pieces arrive one read each, so they still go out one by one.
class ChatStreamParser {
 public:
  // Keeps a reference to `emit`, which must outlive the parser (a parser
  // lives within the one streamed request that owns both).
  ChatStreamParser(const EmitFn& emit, bool with_tools);
  ~ChatStreamParser();
  // Handles one line; returns false once "[DONE]" was read.
  bool line(std::string_view raw);
  // Gives out the text pieces held since the last read.
  void end_of_read();
  // Ends the text: a tag still held back is given out.
  void finish();
  std::string& text() { return text_; }
  std::string& reasoning() { return reasoning_; }
  const ToolCallAccumulator& tool_calls() const { return calls_; }

 private:
  enum class Held { none, token, reasoning };
  struct FastReader;
  // The usual chunk ({"choices":[{"delta":{"content": ...}}]} and the like)
  // read without building it; false leaves the chunk to the whole parse.
  bool fast_chunk(std::string_view data);
  void hold(Held kind, const std::string& piece);
  void give(const ThinkParts& parts);

  const EmitFn& emit_;
  bool with_tools_;
  bool tool_delta_sent_ = false;
  std::string text_;
  std::string reasoning_;
  ThinkSplitter think_;
  ToolCallAccumulator calls_;
  Held held_ = Held::none;
  std::string held_text_;
  std::int64_t held_pieces_ = 0;
  std::unique_ptr<FastReader> fast_;
};

// Names the server lists on "/api/tags" ("name", else "model", else "").
std::set<std::string> ollama_model_names();

// Pulls the model unless listed (blocks until the download ends); true when
// it had to be downloaded.
bool ensure_ollama_model(const std::string& model);

// {"models": [{name, size, modified_at}], "default_model"} for GET /api/models.
Json get_models();

// The context window of `model` as the model server reports it on
// "/api/show": the "num_ctx" it runs the model with when one is set, else the
// model's own "<family>.context_length". Asked once per server and model
// (failures too); nullopt when the server does not say.
std::optional<std::int64_t> model_context_length(const std::string& model);

// Tries the model server at `base` (not necessarily the live one) with the
// live key, changing nothing: {"ok", "endpoint", "requires_model_api_key",
// "model_api_key_configured", "version", "models"}, and on failure "error"
// (the text the other calls would give) and "status". Each answer may take
// 5 seconds.
Json probe_model_server(const std::string& base);

}  // namespace halvane
