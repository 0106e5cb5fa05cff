// A ReplyListener for tests: records what a streamed model step reports as
// (event, data) pairs named as the chat stream names them ("token",
// "reasoning", "tool_delta"), and may run a hook on each.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "model/chat_model.h"

namespace halvane::test {

struct ReplyLog : ReplyListener {
  std::vector<std::pair<std::string, Json>> events;
  // Runs after each event is recorded; what it throws ends the step.
  std::function<void(const std::string& event)> on_event;
  int waits = 0;

  void text(std::string piece, std::int64_t pieces) override { add("token", std::move(piece), pieces); }
  void reasoning(std::string piece, std::int64_t pieces) override { add("reasoning", std::move(piece), pieces); }
  void tool_call_started() override {
    events.emplace_back("tool_delta", Json::object());
    if (on_event) on_event("tool_delta");
  }
  void waiting() override { ++waits; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  // The events with consecutive text pieces of one kind joined ("pieces"
  // summed): the client joins the pieces of one read, so how many events
  // arrive depends on how the pieces were read.
  std::vector<std::pair<std::string, Json>> joined() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& [name, data] : events) {
      bool text = name == "token" || name == "reasoning";
      std::int64_t n = data.value("pieces", std::int64_t{1});
      if (text && !out.empty() && out.back().first == name) {
        out.back().second["content"] = out.back().second["content"].get<std::string>() + data["content"].get<std::string>();
        out.back().second["pieces"] = out.back().second["pieces"].get<std::int64_t>() + n;
        continue;
      }
      out.emplace_back(name, data);
      if (text) out.back().second["pieces"] = n;
    }
    return out;
  }
  std::vector<std::string> joined_names() const {
    std::vector<std::string> out;
    for (const auto& e : joined()) out.push_back(e.first);
    return out;
  }

 private:
  void add(const char* name, std::string piece, std::int64_t pieces) {
    Json data = Json::object({{"content", std::move(piece)}});
    if (pieces > 1) data["pieces"] = pieces;
    events.emplace_back(name, std::move(data));
    if (on_event) on_event(name);
  }
};

}  // namespace halvane::test
