#include "agent/chat_turn.h"

#include <cmath>
#include <stdexcept>

#include "agent/prompts.h"
#include "agent/tool_protocol.h"
#include "agent/tools/registry.h"
#include "core/app_error.h"
#include "core/settings.h"
#include "core/text.h"
#include "workspace/chat_store.h"
#include "workspace/edit_journal.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

constexpr std::int64_t DEFAULT_MAX_STEPS = 8;
constexpr std::int64_t MAX_MAX_STEPS = 14;

Json message(const char* role, std::string content) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

// The request's fields, read the same way by both kinds of turn.
struct TurnRequest {
  std::string text;
  std::string model;
  std::string session_id;
  std::int64_t max_steps = DEFAULT_MAX_STEPS;
  Json tags, attachments;
  double temperature = 0.15;
};

std::int64_t read_max_steps(const Json& body) {
  if (!body.contains("max_steps")) return DEFAULT_MAX_STEPS;
  const Json& raw = body.at("max_steps");
  if (raw.is_null() || (raw.is_string() && trim(raw.get<std::string>()).empty())) return DEFAULT_MAX_STEPS;
  std::optional<std::int64_t> n = json_whole_number(raw);
  if (!n) throw std::invalid_argument("max_steps must be a whole number, not " + json_dumps(raw));
  if (*n == 0) return DEFAULT_MAX_STEPS;
  return std::clamp<std::int64_t>(*n, 1, MAX_MAX_STEPS);
}

// The start of a turn: the project of the request, the message, the
// model and the limits.
TurnRequest read_turn_request(RequestScope& rq, const Json& body) {
  rq.apply_payload_workspace(body);
  TurnRequest r;
  r.text = trim(json_member_text(body, "message"));
  if (r.text.empty()) throw AppError("message is required", 400);
  r.model = trim(json_member_text(body, "model"));
  if (r.model.empty()) r.model = settings().default_model;
  r.session_id = trim(json_member_text(body, "session_id"));
  r.max_steps = read_max_steps(body);
  r.tags = normalize_task_tags(body.value("task_tags", Json()));
  r.attachments = normalize_attachments(rq, body.value("attachments", Json()));
  r.temperature = task_temperature(r.tags);
  return r;
}

Json load_or_create_chat(const RequestScope& rq, const TurnRequest& r) {
  if (!r.session_id.empty()) return load_chat_record(rq, r.session_id, system_prompt(rq));
  return create_chat_record(rq, chat_title_from_message(r.text), system_prompt(rq));
}

// The stored conversation with a fresh system prompt in front.
Json conversation_of(const RequestScope& rq, const Json& chat) {
  Json messages = chat.contains("llm_messages") ? chat["llm_messages"] : Json();
  if (!messages.is_array() || messages.empty()) messages = Json::array();
  if (!messages.empty() && messages[0].is_object() && messages[0].value("role", Json()) == "system") {
    messages[0]["content"] = system_prompt(rq);
  } else {
    messages.insert(messages.begin(), message("system", system_prompt(rq)));
  }
  return messages;
}

Json visible_user_message(const TurnRequest& r, const std::string& timestamp) {
  Json m = Json::object();
  m["role"] = "user";
  m["content"] = r.text;
  m["timestamp"] = timestamp;
  m["task_tags"] = r.tags;
  m["attachments"] = r.attachments;
  return m;
}

void append_visible(Json& chat, Json entry) {
  if (!chat.contains("messages") || !chat["messages"].is_array()) chat["messages"] = Json::array();
  chat["messages"].push_back(std::move(entry));
}

Json assistant_message(const std::string& text, const Json& calls) {
  Json m = message("assistant", text);
  if (!calls.empty()) m["tool_calls"] = calls;
  return m;
}

Json thought(const std::string& text) {
  Json t = Json::object();
  t["kind"] = "draft";
  t["content"] = trim(text);
  return t;
}

// The end of a turn: the trimmed conversation, model, time and title go into
// the chat with the visible answer, and the chat is saved.
void finish_chat(const RequestScope& rq, Json& chat, const TurnRequest& r, const Json& messages,
                 const std::string& answer, const std::string& ended_at, const Json& steps, const Json& thoughts) {
  chat["llm_messages"] = trim_session(messages);
  chat["model"] = r.model;
  chat["updated_at"] = ended_at;
  std::string title = json_member_text(chat, "title");
  if (title.empty() || title == NEW_CHAT_TITLE) chat["title"] = chat_title_from_message(r.text);
  Json visible = Json::object();
  visible["role"] = "assistant";
  visible["content"] = answer;
  visible["timestamp"] = ended_at;
  visible["model"] = r.model;
  visible["steps"] = steps;
  visible["thoughts"] = thoughts;
  append_visible(chat, std::move(visible));
  save_chat_record(rq, chat);
}

// The turn under which the file tools journal their writes: the chat and
// the user's message just appended to it.
EditTurn turn_of(const Json& chat, const std::string& asked_at) {
  EditTurn t;
  t.chat_id = json_member_text(chat, "id");
  t.turn = new_edit_turn_id();
  t.message_index = static_cast<std::int64_t>(chat["messages"].size()) - 1;
  t.asked_at = asked_at;
  return t;
}

Json response_body(const RequestScope& rq, const Json& chat, const TurnRequest& r, const std::string& answer,
                   const Json& steps, const std::string& timestamp) {
  Json out = Json::object();
  out["session_id"] = chat["id"];
  out["chat"] = public_chat_record(chat);
  out["model"] = r.model;
  out["answer"] = answer;
  out["steps"] = steps;
  auto root = rq.workspace();
  out["workspace"] = root ? root->string() : std::string();
  out["timestamp"] = timestamp;
  return out;
}

Json final_conversation(const Json& messages) {
  Json final_messages = messages;
  final_messages.push_back(message("user", FINAL_ANSWER_PROMPT));
  return trim_session(final_messages);
}

std::string first_choice_text(const Json& answer) {
  const Json& choice = answer["choices"][0];
  if (!choice.is_object() || !choice.contains("message")) return "";
  const Json& msg = choice["message"];
  return msg.is_object() && msg.contains("content") ? json_text(msg["content"]) : "";
}


// How a turn talks to the model and to its client: the whole answer asks the
// model for whole replies and reports nothing on the way; the stream asks
// for streamed replies and reports every step as an event.
struct TurnStyle {
  bool streamed;
  const char* final_fallback;  // the answer when the final request gives no text
};

constexpr TurnStyle WHOLE_TURN{false, FINAL_ANSWER_FALLBACK};
constexpr TurnStyle STREAMED_TURN{true, STREAM_FINAL_ANSWER_FALLBACK};

// One model reply of the loop: its text and the tool calls it asks for
// (native, else written in the text).
struct StepReply {
  std::string text;
  Json calls;
};

StepReply ask_step(const TurnStyle& style, const Json& messages, const Json& tools, const TurnRequest& r,
                   const EmitFn& emit) {
  StepReply out;
  if (style.streamed) {
    StreamStepResult result = ollama_chat_stream_step(messages, tools, r.model, emit, r.temperature);
    out.text = std::move(result.text);
    out.calls = std::move(result.tool_calls);
  } else {
    Json reply = ollama_chat(messages, tools, r.model, r.temperature);
    if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() || reply["choices"].empty())
      throw AppError("Ollama returned no choices: " + json_dumps(reply), 502);
    const Json& choice = reply["choices"][0];
    Json msg = choice.is_object() ? choice.value("message", Json::object()) : Json::object();
    if (!msg.is_object()) msg = Json::object();
    out.text = msg.contains("content") ? json_text(msg["content"]) : "";
    out.calls = msg.contains("tool_calls") && msg["tool_calls"].is_array() ? msg["tool_calls"] : Json::array();
  }
  if (out.calls.empty()) out.calls = extract_text_tool_calls(out.text);
  return out;
}

// The answer asked for without tools once the step limit is reached.
// `answer` holds the last step's text: a whole reply without choices keeps it.
std::string ask_final(const TurnStyle& style, const Json& final_messages, const TurnRequest& r,
                      const EmitFn& emit, std::string answer) {
  if (style.streamed) {
    answer = trim(ollama_chat_no_tools_stream(final_messages, r.model, emit, r.temperature));
    if (answer.empty()) {
      answer = style.final_fallback;
      emit("token", Json::object({{"content", answer}}));
    }
    return answer;
  }
  Json reply = ollama_chat_no_tools(final_messages, r.model, r.temperature);
  if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() && !reply["choices"].empty())
    answer = first_choice_text(reply);
  if (answer.empty()) answer = style.final_fallback;
  return answer;
}

// The turn itself, shared by both routes: the model is asked with
// the tools the request may use now, the calls it makes are run, until it
// answers without a call or the step limit asks for a final answer; then the
// chat is saved. `chat` already holds the user's message as its last visible
// one, `messages` the conversation ending with it.
Json run_turn(RequestScope& rq, const TurnStyle& style, const TurnRequest& r, Json chat, Json messages,
              const std::string& asked_at, const EmitFn& emit) {
  EditTurn edits = turn_of(chat, asked_at);
  ToolContext tools_ctx{rq, &edits};
  Json steps = Json::array(), thoughts = Json::array();
  std::string answer;
  bool ended_without_calls = false;
  for (std::int64_t step = 0; step < r.max_steps; ++step) {
    emit("status", Json::object({{"status", "thinking"}}));
    rq.reread_access_mode();  // the tool list offered follows the mode as it is now
    StepReply reply = ask_step(style, messages, tool_schemas(rq), r, emit);
    if (!reply.calls.empty()) emit("replace", Json::object({{"content", ""}}));
    messages.push_back(assistant_message(reply.text, reply.calls));
    answer = std::move(reply.text);
    if (reply.calls.empty()) {
      ended_without_calls = true;
      break;
    }
    if (!trim(answer).empty()) thoughts.push_back(thought(answer));
    for (const Json& call : reply.calls) {
      const Json& fn = call.is_object() ? call.value("function", Json::object()) : Json::object();
      Json name = fn.is_object() ? fn.value("name", Json()) : Json();
      Json args = normalize_tool_arguments(fn.is_object() ? fn.value("arguments", Json()) : Json());
      emit("tool_start", Json::object({{"tool", name}, {"args", args}}));
      edits.step = static_cast<std::int64_t>(steps.size());
      rq.reread_access_mode();  // a mode switched off mid-turn refuses the next call
      ToolCallRun run = run_tool_call(tools_ctx, call);
      steps.push_back(run.step);
      emit("tool_end", run.step);
      messages.push_back(std::move(run.message));
    }
  }
  if (!ended_without_calls) {
    emit("replace", Json::object({{"content", ""}}));
    Json final_messages = final_conversation(messages);
    answer = ask_final(style, final_messages, r, emit, std::move(answer));
    final_messages.push_back(message("assistant", answer));
    messages = std::move(final_messages);
  }
  std::string ended_at = now_iso();
  finish_chat(rq, chat, r, messages, answer, ended_at, steps, thoughts);
  Json done = response_body(rq, chat, r, answer, steps, style.streamed ? ended_at : now_iso());
  emit("done", done);
  return done;
}

}  // namespace

Json trim_session(const Json& messages) {
  if (!messages.is_array()) return Json::array();
  std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(settings().max_session_messages, 1));
  if (messages.size() <= limit) return messages;
  Json out = Json::array();
  out.push_back(messages[0]);
  for (std::size_t i = messages.size() - (limit - 1); i < messages.size(); ++i) out.push_back(messages[i]);
  return out;
}

Json llm_messages_from_visible(const RequestScope& rq, const Json& visible) {
  Json out = Json::array({message("system", system_prompt(rq))});
  if (!visible.is_array()) return out;
  for (const Json& m : visible) {
    if (!m.is_object()) continue;
    std::string role = json_member_text(m, "role");
    std::string content = trim(json_member_text(m, "content"));
    if (content.empty()) continue;
    if (role == "user") {
      out.push_back(message("user", build_user_content(rq, content, normalize_task_tags(m.value("task_tags", Json())),
                                                       normalize_attachments(rq, m.value("attachments", Json())))));
    } else if (role == "assistant") {
      out.push_back(message("assistant", content));
    }
  }
  return out;
}

Json chat_agent(RequestScope& rq, const Json& body) {
  TurnRequest r = read_turn_request(rq, body);
  std::optional<std::string> current_file;
  if (body.contains("current_file") && !body["current_file"].is_null()) current_file = json_text(body["current_file"]);

  Json chat = load_or_create_chat(rq, r);
  Json messages = conversation_of(rq, chat);
  messages.push_back(message("user", build_user_content(rq, r.text, r.tags, r.attachments, current_file)));
  std::string asked_at = now_iso();
  append_visible(chat, visible_user_message(r, asked_at));
  auto nothing = [](const std::string&, const Json&) {};  // the whole answer reports no steps on the way
  return run_turn(rq, WHOLE_TURN, r, std::move(chat), std::move(messages), asked_at, nothing);
}

Json chat_agent_stream(RequestScope& rq, const Json& body, const EmitFn& emit) {
  TurnRequest r = read_turn_request(rq, body);
  std::optional<Json> edit_index;
  if (body.contains("edit_message_index") && !body["edit_message_index"].is_null())
    edit_index = body["edit_message_index"];
  if (edit_index && r.session_id.empty()) throw AppError("session_id is required for editing a message", 400);

  Json chat = load_or_create_chat(rq, r);
  Json messages;
  if (edit_index) {
    Json visible = chat.contains("messages") && chat["messages"].is_array() ? chat["messages"] : Json::array();
    std::optional<std::int64_t> index = json_whole_number(*edit_index);
    if (!index) throw AppError("edit_message_index must be a number", 400);
    if (*index < 0 || *index >= static_cast<std::int64_t>(visible.size()))
      throw AppError("Message to edit was not found", 404);
    const Json& target = visible[static_cast<std::size_t>(*index)];
    if (!target.is_object() || target.value("role", Json()) != "user")
      throw AppError("Only user messages can be edited", 400);
    visible.erase(visible.begin() + *index, visible.end());
    messages = llm_messages_from_visible(rq, visible);
    chat["messages"] = std::move(visible);
    if (*index == 0) chat["title"] = chat_title_from_message(r.text);
  } else {
    messages = conversation_of(rq, chat);
  }

  std::string asked_at = now_iso();
  messages.push_back(message("user", build_user_content(rq, r.text, r.tags, r.attachments)));
  Json user = visible_user_message(r, asked_at);
  if (edit_index) user["edited"] = true;
  append_visible(chat, std::move(user));
  chat["llm_messages"] = messages;
  chat["model"] = r.model;
  chat["updated_at"] = asked_at;
  save_chat_record(rq, chat);  // the user's message is kept before the model is asked
  emit("chat", Json::object({{"chat", public_chat_record(chat)}}));
  return run_turn(rq, STREAMED_TURN, r, std::move(chat), std::move(messages), asked_at, emit);
}

}  // namespace halvane
