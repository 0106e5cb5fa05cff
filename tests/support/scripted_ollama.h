// A scripted Ollama-compatible model server owned by a test. It speaks the
// wire format real servers send: whole and streamed "/v1/chat/completions"
// (server-sent-event chunks, tool calls whole per chunk as Ollama sends them or
// fragmented by index as vLLM and OpenAI do, "[DONE]" at the end), and the
// native routes "/api/tags", "/api/pull", "/api/version", "/api/ps",
// "/api/chat" (vision) and the relay's "/api/remote-metrics". Tests queue the
// answers they want and then read every request the backend sent.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "support/scripted_server.h"

namespace halvane::test {

struct ScriptedToolCall {
  std::string name;
  std::string arguments;  // JSON text
  std::string id;         // empty: "call_" plus 8 lower-case alphanumerics
};

// One model answer, written whole or streamed as the request's "stream" asks.
struct ChatTurn {
  std::vector<std::string> pieces;  // text pieces (a whole answer joins them)
  std::vector<ScriptedToolCall> tool_calls;
  // Split each streamed call over several chunks (first: id, type and name;
  // then pieces of the arguments), as servers other than Ollama do.
  bool fragment_tool_calls = false;
  // Streamed only: end with "data: [DONE]" (false: the body just ends).
  bool end_with_done = true;
  int piece_delay_ms = 0;
};

class ScriptedOllama : public ScriptedServer {
 public:
  explicit ScriptedOllama(int port = 0, std::string address = "127.0.0.1");
  ~ScriptedOllama() override;

  // Answers for "/v1/chat/completions", used in order; when the queue is
  // empty, the answer is the text "ok".
  void push_chat(ChatTurn turn);
  void push_chat_reply(ScriptedReply reply);
  // Drops the answers still queued (a request that failed before asking
  // the model leaves its answers behind).
  void clear_chats();
  // A raw answer for the next request to `method` `path` (before the defaults).
  void push_reply(const std::string& method, const std::string& path, ScriptedReply reply);

  // Models listed by "/api/tags" and "/api/ps"; "/api/pull" adds its model.
  void set_models(std::vector<std::string> names);
  std::vector<std::string> models() const;
  // Text of the vision answer of "/api/chat".
  void set_vision_answer(std::string text);
  // Body of "/api/remote-metrics" (404 until set).
  void set_remote_metrics(Json body);

  // The wire forms, for tests and benchmarks that build streams themselves.
  static std::string sse_line(const Json& chunk);  // "data: {...}\n\n"
  static Json stream_chunk(const Json& delta, const Json& finish_reason = nullptr);
  static std::vector<std::string> stream_body(const ChatTurn& turn);
  static Json whole_answer(const ChatTurn& turn);

 private:
  ScriptedReply handle(const RecordedRequest& request);
  ScriptedReply chat(const RecordedRequest& request);

  mutable std::mutex state_mutex_;
  struct Queued {
    bool is_turn = true;
    ChatTurn turn;
    ScriptedReply reply;
  };
  std::deque<Queued> chats_;
  std::map<std::string, std::deque<ScriptedReply>> replies_;
  std::vector<std::string> models_;
  std::string vision_answer_ = "На изображении кот.";
  Json remote_metrics_;
  bool has_remote_metrics_ = false;
};

}  // namespace halvane::test
