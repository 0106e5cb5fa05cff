// What the agent needs of a model, as an interface: one step of a chat (the
// conversation, the tools offered, the model's name and temperature) gives
// one reply, the same type whether the answer was asked for whole or
// streamed. A streamed step reports what arrives through a ReplyListener as
// it comes; the reply then holds all of it. The model server's HTTP client
// (model/model_client.h) is the one implementation the program uses; tests
// pass in fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace halvane {

inline constexpr double DEFAULT_CHAT_TEMPERATURE = 0.15;

// One conversation entry in the OpenAI chat format: "role", "content", and
// "tool_calls" (assistant) or "tool_call_id" and "name" (tool).
using ModelMessage = Json;
// One tool call: "id", "type" "function", "function" {"name", "arguments"}.
using ToolCall = Json;

// One request to the model: the conversation in the OpenAI chat format, the
// OpenAI "tools" list (null: none offered), the model, its temperature, and
// whether the answer is streamed. Keeps references to the conversation and
// the tools; both outlive the step.
struct ModelStep {
  const Json& messages;
  const Json& tools;
  std::string model;
  double temperature = DEFAULT_CHAT_TEMPERATURE;
  bool stream = true;
};

// What the model answered: its text without the reasoning, the reasoning
// (a "reasoning" field, or "<think>" text that opens the answer) and the
// tool calls it asked for natively ("id", "type", "function" {"name",
// "arguments"}), in their order.
struct ModelReply {
  std::string text;
  std::string reasoning;
  Json tool_calls = Json::array();
};

// The pieces of a streamed reply as they arrive (a whole answer gives none,
// only the waits). Pieces of one kind that came in one read from the server
// are given together (`pieces` counts them). Whatever a call throws ends the
// step and reaches its caller unchanged.
class ReplyListener {
 public:
  virtual ~ReplyListener() = default;
  virtual void text(std::string piece, std::int64_t pieces) = 0;
  virtual void reasoning(std::string piece, std::int64_t pieces) = 0;
  // The first fragment of a tool call has arrived (once per step).
  virtual void tool_call_started() = 0;
  // Called now and then while the reply is awaited, also while the model
  // sends nothing (about once a second).
  virtual void waiting() = 0;
};

class ChatModel {
 public:
  virtual ~ChatModel() = default;
  // One step, its pieces reported to `listener` as they stream in (or, for
  // a whole answer, only its waits). Failures are AppError (502 for a server
  // that failed or could not be reached, 401 for a missing or refused key).
  virtual ModelReply reply(const ModelStep& step, ReplyListener& listener) = 0;
  // The context window the server runs `model` with, when it says.
  virtual std::optional<std::int64_t> context_length(const std::string& model) = 0;
};

}  // namespace halvane
