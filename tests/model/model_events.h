// What the model client tests share: the conversation and tool list they
// send, and a log of the events the streaming calls emit.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "model/model_client.h"

namespace halvane::test {

// The tool list a caller offers: the client sends it as given.
inline Json probe_tools() {
  return Json::parse(R"([{"type": "function", "function": {"name": "probe", "parameters": {"type": "object"}}}])");
}

inline Json conversation() {
  return Json::array({{{"role", "system"}, {"content", "Ты помощник."}}, {{"role", "user"}, {"content", "Привет"}}});
}

// Records every event the streaming calls emit.
struct EventLog {
  std::vector<std::pair<std::string, Json>> events;
  EmitFn fn() {
    return [this](const std::string& name, const Json& data) { events.emplace_back(name, data); };
  }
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
};

}  // namespace halvane::test
