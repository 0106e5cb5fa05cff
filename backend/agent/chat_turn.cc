#include "agent/chat_turn.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "agent/approval_question.h"
#include "agent/approval_settings.h"
#include "agent/prompts.h"
#include "agent/running_turns.h"
#include "agent/tool_protocol.h"
#include "agent/tools/registry.h"
#include "core/app_error.h"
#include "core/router.h"
#include "core/settings.h"
#include "model/think_tags.h"
#include "core/text.h"
#include "workspace/chat_store.h"
#include "workspace/edit_journal.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

constexpr std::int64_t DEFAULT_MAX_STEPS = 8;
constexpr std::int64_t MAX_MAX_STEPS = 14;
// How long a step waits for the user's approval before it counts as declined.
constexpr std::chrono::minutes APPROVAL_WAIT{30};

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

// A new chat is saved at once when `save_new` (the whole answer saves only
// at its end), else first with the user's message.
Json load_or_create_chat(const RequestScope& rq, const TurnRequest& r, bool save_new = true) {
  if (!r.session_id.empty()) return load_chat_record(rq, r.session_id, system_prompt(rq));
  if (!save_new) return new_chat_record(chat_title_from_message(r.text), system_prompt(rq));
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
                 const std::string& answer, const std::string& ended_at, const Json& steps, const Json& thoughts,
                 const Json& ending = Json()) {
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
  if (ending.is_object())
    for (auto it = ending.begin(); it != ending.end(); ++it) visible[it.key()] = it.value();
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
  std::string reasoning;
  Json calls;
};

StepReply ask_step(const TurnStyle& style, const Json& messages, const Json& tools, const TurnRequest& r,
                   const EmitFn& emit, const WaitFn& on_wait) {
  StepReply out;
  if (style.streamed) {
    StreamStepResult result = ollama_chat_stream_step(messages, tools, r.model, emit, r.temperature, on_wait);
    out.text = std::move(result.text);
    out.reasoning = std::move(result.reasoning);
    out.calls = std::move(result.tool_calls);
  } else {
    Json reply = ollama_chat(messages, tools, r.model, r.temperature);
    if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() || reply["choices"].empty())
      throw AppError("Ollama returned no choices: " + json_dumps(reply), 502);
    const Json& choice = reply["choices"][0];
    Json msg = choice.is_object() ? choice.value("message", Json::object()) : Json::object();
    if (!msg.is_object()) msg = Json::object();
    ThinkParts parts = split_think(msg.contains("content") ? json_text(msg["content"]) : "");
    out.text = std::move(parts.answer);
    out.reasoning = std::move(parts.reasoning);
    if (msg.contains("reasoning") && msg["reasoning"].is_string()) out.reasoning += msg["reasoning"].get<std::string>();
    out.calls = msg.contains("tool_calls") && msg["tool_calls"].is_array() ? msg["tool_calls"] : Json::array();
  }
  if (out.calls.empty()) out.calls = extract_text_tool_calls(out.text);
  return out;
}

// The answer asked for without tools once the step limit is reached.
// `answer` holds the last step's text: a whole reply without choices keeps it.
std::string ask_final(const TurnStyle& style, const Json& final_messages, const TurnRequest& r,
                      const EmitFn& emit, const WaitFn& on_wait, std::string answer) {
  if (style.streamed) {
    answer = trim(ollama_chat_no_tools_stream(final_messages, r.model, emit, r.temperature, on_wait));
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

// The least streaming a tokens-per-second figure is given for.
constexpr std::int64_t MIN_RATE_INTERVALS = 5;
constexpr double MIN_RATE_SECONDS = 0.2;

struct TurnFigures {
  std::int64_t pieces = 0;
  std::int64_t intervals = 0;
  double streaming_seconds = 0;
  bool in_step = false;
  std::chrono::steady_clock::time_point last_piece;
  std::int64_t context_tokens = 0;
  std::optional<std::int64_t> context_length;
};

// What a streamed turn has produced so far, kept so that a turn that ends
// early (the user's Stop, a client that left, a failure) saves the model's
// words instead of dropping them.
struct TurnProgress {
  Json messages;                       // the conversation as it stands
  Json steps = Json::array();          // finished tool calls
  Json thoughts = Json::array();
  std::string prefix;                  // the stopped answer this turn continues
  std::string partial;                 // text streamed in the running step
  bool partial_is_draft = false;       // the running step has begun a tool call
  Json unanswered = Json::array();     // calls of the running step not yet run
  std::string reasoning;               // the model's reasoning, kept apart from its answer
  TurnFigures figures;
};

// The figures shown under an answer: pieces streamed (each piece of an
// Ollama stream is one token, so they count as tokens, marked as an
// estimate), the time spent streaming them (between a step's first and last
// piece, so tool runs do not count), and the context the last request filled.
// `n` pieces that arrived together (one event joins the pieces of one read).
void note_piece(TurnFigures& f, const Json& data) {
  std::int64_t n = 1;
  if (auto it = data.find("pieces"); it != data.end() && it->is_number_integer()) n = std::max<std::int64_t>(1, it->get<std::int64_t>());
  auto now = std::chrono::steady_clock::now();
  if (f.in_step) f.streaming_seconds += std::chrono::duration<double>(now - f.last_piece).count();
  f.intervals += f.in_step ? n : n - 1;
  f.in_step = true;
  f.last_piece = now;
  f.pieces += n;
}

Json figures_json(const TurnFigures& f) {
  Json out = Json::object();
  out["tokens"] = f.pieces;
  out["seconds"] = std::round(f.streaming_seconds * 100) / 100;
  // A handful of pieces that arrived together says nothing about speed.
  bool measurable = f.intervals >= MIN_RATE_INTERVALS && f.streaming_seconds >= MIN_RATE_SECONDS;
  out["tokens_per_second"] = measurable ? Json(std::round(f.intervals / f.streaming_seconds * 10) / 10) : Json();
  out["context_tokens"] = f.context_tokens;
  out["context_length"] = f.context_length ? Json(*f.context_length) : Json();
  out["estimated"] = true;
  return out;
}

// About how many tokens a conversation takes: a token is about four bytes of
// UTF-8 (English words and Cyrillic letters alike come close to that).
std::int64_t estimated_tokens(const Json& messages) { return static_cast<std::int64_t>(json_dumps(messages).size() / 4); }

// The early end of a turn: every call the model asked for and that did not
// run gets a result saying so (the conversation stays well-formed for the
// next request), the text streamed so far becomes the answer, marked with
// how the turn ended ("stopped" by the user, or "interrupted").
void save_early_end(const RequestScope& rq, Json& chat, const TurnRequest& r, TurnProgress& p,
                    const char* ended, const std::string& error = "") {
  for (const Json& call : p.unanswered) {
    const Json& fn = call.is_object() ? call.value("function", Json::object()) : Json::object();
    Json outcome = Json::object({{"ok", false}, {"error", "Не выполнено: ответ был остановлен до этого вызова."}});
    p.messages.push_back(tool_message(call, fn.is_object() ? fn.value("name", Json()) : Json(), outcome));
  }
  p.unanswered = Json::array();
  std::string answer = p.prefix;
  if (p.partial_is_draft) {
    if (!trim(p.partial).empty()) p.thoughts.push_back(thought(p.partial));
  } else {
    answer += p.partial;
  }
  if (!trim(answer).empty()) p.messages.push_back(message("assistant", answer));
  Json ending = Json::object({{"ended", ended}});
  if (!error.empty()) ending["error"] = error;
  if (!trim(p.reasoning).empty()) ending["reasoning"] = p.reasoning;
  ending["figures"] = figures_json(p.figures);
  finish_chat(rq, chat, r, p.messages, answer, now_iso(), p.steps, p.thoughts, ending);
}

// A call that did not run for want of the user's approval: its result says
// why, and its step record is marked declined.
ToolCallRun not_approved_call(const Json& call, const Json& name, const Json& args, NotApproved why) {
  ToolCallRun run;
  run.name = name;
  run.args = args;
  run.outcome = not_approved_outcome(name, args, why);
  run.step = step_record(name, args, run.outcome);
  run.step["declined"] = true;
  run.message = tool_message(call, name, run.outcome);
  return run;
}

const char* outcome_name(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::approved: return "approved";
    case ApprovalOutcome::declined: return "declined";
    case ApprovalOutcome::timed_out: return "timed_out";
    case ApprovalOutcome::stopped: return "stopped";
  }
  return "declined";
}

// The turn itself, shared by both routes: the model is asked with
// the tools the request may use now, the calls it makes are run, until it
// answers without a call or the step limit asks for a final answer; then the
// chat is saved. `chat` already holds the user's message as its last visible
// one, `p.messages` the conversation ending with it. A streamed turn may be
// stopped by `stop` (the user's Stop) or `client_left`, checked at every
// event and while the model is silent; it then saves what it has.
//
// A call of a category the user wants to approve (agent/approval_settings.h)
// waits for the decision (`approval` and `approval_end` events; the question
// is kept with `stop` for a page opened later). From the first such wait on,
// the turn no longer depends on its client: a departed client does not stop
// it, events to it are dropped, and the answer is saved at the end as usual.
// The whole answer cannot ask: such a call does not run and says why.
Json run_turn(RequestScope& rq, const TurnStyle& style, const TurnRequest& r, Json chat, TurnProgress p,
              const std::string& asked_at, const EmitFn& emit, const RunningTurn* stop = nullptr,
              const std::function<bool()>& client_left = {}) {
  EditTurn edits = turn_of(chat, asked_at);
  ToolContext tools_ctx{rq, &edits};
  auto check_stop = [&] {
    if (stop && stop->stop_requested()) throw TurnStopRequested{};
  };
  bool detached = false;     // the turn has waited for approval: it outlives its client
  bool client_gone = false;  // a detached turn's client left: nothing more is sent
  EmitFn send = [&](const std::string& event, const Json& data) {
    if (client_gone) return;
    try {
      emit(event, data);
    } catch (const ClientDisconnected&) {
      if (!detached) throw;
      client_gone = true;
    }
  };
  // While the model is awaited; a client gone while events are written is
  // found by the write itself, so the socket is asked only here, not per token.
  WaitFn check = [&] {
    check_stop();
    if (!detached && client_left && client_left()) throw ClientDisconnected{};
  };
  // Every event passes here: what it carries is noted before it is sent, so
  // a token that could not reach a departed client is still kept.
  EmitFn report = [&](const std::string& event, const Json& data) {
    if (event == "token") {
      p.partial += json_member_text(data, "content");
      note_piece(p.figures, data);
    } else if (event == "reasoning") {
      p.reasoning += json_member_text(data, "content");
      note_piece(p.figures, data);
    } else if (event == "tool_delta") {
      p.partial_is_draft = true;
    } else if (event == "status" || event == "replace") {
      p.partial.clear();
      p.partial_is_draft = false;
      p.figures.in_step = false;
    }
    check_stop();
    send(event, data);
  };
  // Asks the user about a call when its category wants it; nullopt when the
  // call may run.
  // The state read last (reread_access_mode) says which categories ask.
  auto approve_call = [&](const Json& name, const Json& args) -> std::optional<NotApproved> {
    if (!name.is_string() || !approval_asked(rq.state(), name.get<std::string>())) return std::nullopt;
    if (!style.streamed || !stop) return NotApproved::cannot_ask;
    Json question = approval_question(rq, name, args, static_cast<std::int64_t>(p.steps.size()));
    detached = true;
    stop->ask_approval(question);  // decidable as soon as the page can know it
    report("approval", question);
    ApprovalOutcome outcome = stop->await_approval(APPROVAL_WAIT);
    rq.reread_access_mode();  // a mode switched off during the wait refuses the call
    Json end = Json::object({{"id", question["id"]}, {"approved", outcome == ApprovalOutcome::approved}});
    end["outcome"] = outcome_name(outcome);
    send("approval_end", end);
    switch (outcome) {
      case ApprovalOutcome::approved: return std::nullopt;
      case ApprovalOutcome::stopped: throw TurnStopRequested{};
      case ApprovalOutcome::timed_out: return NotApproved::timed_out;
      case ApprovalOutcome::declined: break;
    }
    return NotApproved::declined;
  };
  std::string answer;
  if (style.streamed) p.figures.context_length = model_context_length(r.model);
  // Each step says which it is and how full the context is as it is asked.
  auto step_status = [&](std::int64_t step) {
    p.figures.context_tokens = estimated_tokens(p.messages);
    Json status = Json::object({{"status", "thinking"}, {"step", step + 1}, {"max_steps", r.max_steps}});
    status["context_tokens"] = p.figures.context_tokens;
    status["context_length"] = p.figures.context_length ? Json(*p.figures.context_length) : Json();
    report("status", status);
  };
  auto add_reasoning = [&](const std::string& text) {
    if (trim(text).empty() || style.streamed) return;  // a stream noted it piece by piece
    if (!p.reasoning.empty()) p.reasoning += "\n\n";
    p.reasoning += text;
  };
  bool step_limit_reached = false;
  try {
    bool ended_without_calls = false;
    for (std::int64_t step = 0; step < r.max_steps; ++step) {
      step_status(step);
      rq.reread_access_mode();  // the tool list offered follows the mode as it is now
      StepReply reply = ask_step(style, p.messages, tool_schemas(rq), r, report, check);
      add_reasoning(reply.reasoning);
      p.messages.push_back(assistant_message(reply.text, reply.calls));
      p.unanswered = reply.calls;
      answer = std::move(reply.text);
      if (reply.calls.empty()) {
        ended_without_calls = true;
        break;
      }
      if (!trim(answer).empty()) p.thoughts.push_back(thought(answer));
      report("replace", Json::object({{"content", ""}}));
      for (const Json& call : reply.calls) {
        const Json& fn = call.is_object() ? call.value("function", Json::object()) : Json::object();
        Json name = fn.is_object() ? fn.value("name", Json()) : Json();
        Json args = normalize_tool_arguments(fn.is_object() ? fn.value("arguments", Json()) : Json());
        // The mode and the approval choices as they are now: a mode switched
        // off mid-turn refuses the next call, and the question shows what
        // the step may reach.
        rq.reread_access_mode();
        std::optional<NotApproved> refused = approve_call(name, args);
        report("tool_start", Json::object({{"tool", name}, {"args", args}}));
        edits.step = static_cast<std::int64_t>(p.steps.size());
        ToolCallRun run = refused ? not_approved_call(call, name, args, *refused) : run_tool_call(tools_ctx, call);
        // The call has run: its result is part of the turn whatever happens next.
        p.unanswered.erase(p.unanswered.begin());
        p.steps.push_back(run.step);
        p.messages.push_back(std::move(run.message));
        report("tool_end", run.step);
      }
    }
    if (!ended_without_calls) {
      // Every step was used: the model answers without tools, and the page
      // may offer to go on with fresh steps.
      step_limit_reached = true;
      report("step_limit", Json::object({{"max_steps", r.max_steps}}));
      report("replace", Json::object({{"content", ""}}));
      p.figures.in_step = false;
      p.messages = final_conversation(p.messages);
      answer = ask_final(style, p.messages, r, report, check, std::move(answer));
      p.messages.push_back(message("assistant", answer));
    }
  } catch (const TurnStopRequested&) {
    save_early_end(rq, chat, r, p, shutdown_requested() ? "interrupted" : "stopped");
    Json stopped = Json::object({{"chat", public_chat_record(chat)}, {"ended", shutdown_requested() ? "interrupted" : "stopped"}});
    try {
      send("stopped", stopped);
    } catch (const ClientDisconnected&) {
    }
    return stopped;
  } catch (const ClientDisconnected&) {
    if (style.streamed) save_early_end(rq, chat, r, p, "interrupted");
    throw;
  } catch (const std::exception& e) {
    // A failure after the model has written something keeps what it wrote:
    // an expected one, and also a model server that broke off mid-stream.
    if (style.streamed && (!p.steps.empty() || !trim(p.prefix + p.partial).empty()))
      save_early_end(rq, chat, r, p, "interrupted", dynamic_cast<const AppError*>(&e) ? e.what() : hide_absolute_paths(e.what()));
    throw;
  }
  p.unanswered = Json::array();
  answer = p.prefix + answer;
  std::string ended_at = now_iso();
  Json extra = Json::object();
  if (!trim(p.reasoning).empty()) extra["reasoning"] = p.reasoning;
  if (style.streamed) extra["figures"] = figures_json(p.figures);
  if (step_limit_reached) extra["step_limit"] = r.max_steps;
  finish_chat(rq, chat, r, p.messages, answer, ended_at, p.steps, p.thoughts, extra);
  Json done = response_body(rq, chat, r, answer, p.steps, style.streamed ? ended_at : now_iso());
  send("done", done);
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
  TurnProgress p;
  p.messages = conversation_of(rq, chat);
  p.messages.push_back(message("user", build_user_content(rq, r.text, r.tags, r.attachments, current_file)));
  std::string asked_at = now_iso();
  append_visible(chat, visible_user_message(r, asked_at));
  auto nothing = [](const std::string&, const Json&) {};  // the whole answer reports no steps on the way
  return run_turn(rq, WHOLE_TURN, r, std::move(chat), std::move(p), asked_at, nothing);
}

namespace {

// A stream that goes on with the chat's last answer, which ended early: the
// answer leaves the visible messages (the new turn saves it again, longer),
// its text, tool steps and thoughts carry over, and the model is asked to go
// on from where it was cut off, the cut answer being the conversation's last
// assistant message.
Json continue_chat(RequestScope& rq, const Json& body, const EmitFn& emit, const std::function<bool()>& client_left) {
  rq.apply_payload_workspace(body);
  std::string session_id = trim(json_member_text(body, "session_id"));
  if (session_id.empty()) throw AppError("session_id is required to continue an answer", 400);
  Json chat = load_chat_record(rq, session_id, system_prompt(rq));
  RunningTurn running(turn_key(rq, json_member_text(chat, "id")));
  Json& visible = chat["messages"];
  // An answer cut short goes on from where it stopped; one that used every
  // step goes on with fresh steps.
  if (visible.size() < 2 || !visible.back().is_object() || visible.back().value("role", Json()) != "assistant" ||
      !(visible.back().contains("ended") || visible.back().contains("step_limit")) ||
      !visible[visible.size() - 2].is_object() || visible[visible.size() - 2].value("role", Json()) != "user")
    throw AppError("Продолжать нечего: последний ответ этого чата не был прерван.", 400);
  Json cut = visible.back();
  bool more_steps = !cut.contains("ended");
  visible.erase(visible.size() - 1);
  const Json& question = visible.back();

  TurnRequest r;
  r.text = json_member_text(question, "content");
  r.model = trim(json_member_text(body, "model"));
  if (r.model.empty()) r.model = json_member_text(cut, "model");
  if (r.model.empty()) r.model = settings().default_model;
  r.max_steps = read_max_steps(body);
  r.tags = normalize_task_tags(question.value("task_tags", Json()));
  r.attachments = question.value("attachments", Json::array());
  r.temperature = task_temperature(r.tags);

  TurnProgress p;
  p.messages = conversation_of(rq, chat);
  p.messages.push_back(message("user", more_steps ? CONTINUE_WORK_PROMPT : CONTINUE_ANSWER_PROMPT));
  p.prefix = json_member_text(cut, "content");
  if (more_steps && !p.prefix.empty()) p.prefix += "\n\n";
  if (cut.contains("reasoning") && cut["reasoning"].is_string()) p.reasoning = cut["reasoning"].get<std::string>();
  if (cut.contains("steps") && cut["steps"].is_array()) p.steps = cut["steps"];
  if (cut.contains("thoughts") && cut["thoughts"].is_array()) p.thoughts = cut["thoughts"];
  chat["model"] = r.model;
  Json continued = Json::object({{"content", p.prefix}, {"steps", p.steps}, {"thoughts", p.thoughts}});
  if (!p.reasoning.empty()) continued["reasoning"] = p.reasoning;
  emit("chat", Json::object({{"chat", public_chat_record(chat)}, {"continued", continued}}));
  return run_turn(rq, STREAMED_TURN, r, std::move(chat), std::move(p), json_member_text(question, "timestamp"),
                  emit, &running, client_left);
}

}  // namespace

Json chat_agent_stream(RequestScope& rq, const Json& body, const EmitFn& emit,
                       const std::function<bool()>& client_left) {
  if (body.is_object() && body.contains("continue") && json_truthy(body.at("continue")))
    return continue_chat(rq, body, emit, client_left);
  TurnRequest r = read_turn_request(rq, body);
  std::optional<Json> edit_index;
  if (body.contains("edit_message_index") && !body["edit_message_index"].is_null())
    edit_index = body["edit_message_index"];
  if (edit_index && r.session_id.empty()) throw AppError("session_id is required for editing a message", 400);

  Json chat = load_or_create_chat(rq, r, false);
  RunningTurn running(turn_key(rq, json_member_text(chat, "id")));
  TurnProgress p;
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
    p.messages = llm_messages_from_visible(rq, visible);
    chat["messages"] = std::move(visible);
    if (*index == 0) chat["title"] = chat_title_from_message(r.text);
  } else {
    p.messages = conversation_of(rq, chat);
  }

  std::string asked_at = now_iso();
  p.messages.push_back(message("user", build_user_content(rq, r.text, r.tags, r.attachments)));
  Json user = visible_user_message(r, asked_at);
  if (edit_index) user["edited"] = true;
  append_visible(chat, std::move(user));
  chat["llm_messages"] = p.messages;
  chat["model"] = r.model;
  chat["updated_at"] = asked_at;
  // The user's message is kept before the model is asked. Not flushed: the
  // rename keeps it through a crash of the program, and the turn's last save,
  // flushed, follows within the turn; the first token does not wait for the disk.
  save_chat_record(rq, chat, false);
  emit("chat", Json::object({{"chat", public_chat_record(chat)}}));
  return run_turn(rq, STREAMED_TURN, r, std::move(chat), std::move(p), asked_at, emit, &running, client_left);
}

}  // namespace halvane
