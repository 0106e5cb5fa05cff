// One chat as the program works with it: its id, title, model and times, the
// messages the user sees, and the model's own conversation ("llm_messages"),
// read through typed calls. The record wraps the file's JSON object as the
// store reads and writes it: keys this program does not know are kept, and
// a record saved unchanged writes the same file.
#pragma once

#include <string>

#include "core/json.h"

namespace halvane {

class ChatRecord {
 public:
  // The record of a file's object (workspace/chat_store.h loads and makes
  // them): "messages" and "llm_messages" are lists from here on.
  explicit ChatRecord(Json doc);

  std::string id() const;
  // The stored title, "" when there is none.
  std::string title() const;
  void set_title(std::string title);
  // The stored model, "" when there is none.
  std::string model() const;
  void set_model(std::string model);
  void set_updated_at(std::string when);

  // What the user sees, in order: user and assistant messages.
  Json& messages() { return doc_["messages"]; }
  const Json& messages() const { return doc_.at("messages"); }
  // The model's conversation as it was last sent (system prompt first).
  Json& conversation() { return doc_["llm_messages"]; }
  const Json& conversation() const { return doc_.at("llm_messages"); }

  // The record the page receives: id, title, times, model and the messages.
  Json public_view() const;
  // The file's object, for the store to write.
  const Json& json() const { return doc_; }

 private:
  Json doc_;
};

}  // namespace halvane
