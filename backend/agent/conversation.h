// The model's side of a chat: the conversation a turn sends, made from the
// stored one or rebuilt from what the user sees, and cut to the number of
// messages a chat keeps. Pure functions of their arguments (the attachments
// are read anew through the request's sandbox).
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

// {"role": role, "content": content}.
Json chat_message(const char* role, std::string content);

// The conversation cut to `limit` entries (at least 1): the system message
// and the latest others.
Json trim_session(const Json& messages, std::int64_t limit);

// A fresh model conversation rebuilt from the visible messages (user and
// assistant texts only; attachments read anew), `system_prompt` first.
Json llm_messages_from_visible(const RequestScope& rq, const Json& visible, const std::string& system_prompt);

// The stored conversation with `system_prompt` in front: it replaces a
// stored system message, or is put before a conversation without one.
Json conversation_with_prompt(const Json& stored, const std::string& system_prompt);

// About how many tokens a conversation takes: a token is about four bytes of
// UTF-8 (English words and Cyrillic letters alike come close to that).
std::int64_t estimated_tokens(const Json& messages);

}  // namespace halvane
