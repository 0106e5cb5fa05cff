/*
 * Builds and shortens the message lists sent to a chat model. One path copies the stored list and
 * refreshes its leading system entry; the other rebuilds the list from the visible messages,
 * normalising task tags and attachments again for user entries. No state is kept between calls,
 * and the input lists are left unchanged.
 */
#include "agent/conversation.h"

#include <algorithm>

#include "agent/prompts.h"
#include "core/text.h"

namespace halvane {

Json chat_message(const char* role, std::string content) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

Json trim_session(const Json& messages, std::int64_t limit) {
  if (!messages.is_array()) return Json::array();
  std::size_t kept = static_cast<std::size_t>(std::max<std::int64_t>(limit, 1));
  if (messages.size() <= kept) return messages;
  Json out = Json::array();
  out.push_back(messages[0]);
  // The early return guarantees size > kept, so the subtraction cannot wrap. With 10 messages and
  // a limit of 4 the loop starts at index 7 and the result holds 0, 7, 8 and 9; with a limit of 1
  // it does not run.
  for (std::size_t i = messages.size() - (kept - 1); i < messages.size(); ++i) out.push_back(messages[i]);
  return out;
}

Json llm_messages_from_visible(const RequestScope& rq, const Json& visible, const std::string& system_prompt) {
  Json out = Json::array({chat_message("system", system_prompt)});
  if (!visible.is_array()) return out;
  for (const Json& m : visible) {
    if (!m.is_object()) continue;
    std::string role = json_member_text(m, "role");
    std::string content = trim(json_member_text(m, "content"));
    if (content.empty()) continue;
    if (role == "user") {
      out.push_back(chat_message("user", build_user_content(rq, content, normalize_task_tags(m.value("task_tags", Json())),
                                                            normalize_attachments(rq, m.value("attachments", Json())))));
    } else if (role == "assistant") {
      out.push_back(chat_message("assistant", content));
    }
  }
  return out;
}

Json conversation_with_prompt(const Json& stored, const std::string& system_prompt) {
  Json messages = stored.is_array() ? stored : Json::array();
  if (!messages.empty() && messages[0].is_object() && messages[0].value("role", Json()) == "system") {
    messages[0]["content"] = system_prompt;
  } else {
    messages.insert(messages.begin(), chat_message("system", system_prompt));
  }
  return messages;
}

std::int64_t estimated_tokens(const Json& messages) {
  // The size is that of the serialised JSON, so keys, quotes and brackets count too: 4000 bytes
  // give 1000.
  return static_cast<std::int64_t>(json_dumps(messages).size() / 4);
}

}  // namespace halvane
