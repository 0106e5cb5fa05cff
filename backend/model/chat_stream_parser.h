// Reading a streamed chat answer in the OpenAI server-sent format: the text,
// reasoning and tool-call fragments of each "data:" chunk until "[DONE]",
// reported to a ReplyListener as they come. Kept apart from the transport so
// that it can be measured, fuzzed and tested alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "model/chat_model.h"
#include "model/think_tags.h"

namespace halvane {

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

// The text pieces of one read from the model server go out together:
// consecutive pieces of the same kind (text or reasoning) are joined until
// end_of_read(), a piece of the other kind, a tool-call fragment or finish(),
// and given with their count. A slow model's pieces arrive one read each, so
// they still go out one by one. "<think>" text that opens the answer is
// reasoning; tool-call fragments are read only `with_tools`.
class ChatStreamParser {
 public:
  // Keeps a reference to `listener`, which must outlive the parser (a parser
  // lives within the one streamed request that owns both).
  ChatStreamParser(ReplyListener& listener, bool with_tools);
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

  ReplyListener& listener_;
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

}  // namespace halvane
