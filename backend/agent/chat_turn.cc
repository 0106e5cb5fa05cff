#include "agent/chat_turn.h"

#include <chrono>
#include <optional>

#include "agent/approval_question.h"
#include "agent/approval_settings.h"
#include "agent/conversation.h"
#include "agent/prompts.h"
#include "agent/running_turns.h"
#include "agent/tool_protocol.h"
#include "agent/tools/registry.h"
#include "agent/turn_figures.h"
#include "agent/turn_request.h"
#include "core/app_error.h"
#include "core/router.h"
#include "core/text.h"
#include "model/model_client.h"
#include "workspace/chat_record.h"
#include "workspace/chat_store.h"
#include "workspace/edit_journal.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

// How long a step waits for the user's approval before it counts as declined.
constexpr std::chrono::minutes APPROVAL_WAIT{30};

Json assistant_message(const std::string& text, const Json& calls) {
  Json m = chat_message("assistant", text);
  if (!calls.empty()) m["tool_calls"] = calls;
  return m;
}

Json thought(const std::string& text) {
  Json t = Json::object();
  t["kind"] = "draft";
  t["content"] = trim(text);
  return t;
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

bool is_role(const Json& message, const char* role) {
  return message.is_object() && message.value("role", Json()) == role;
}

// The turn: the request, the chat it answers in, the conversation as it
// stands, and what the model has produced so far, kept so that a turn that
// ends early (the user's Stop, a client that left, a failure) saves the
// model's words instead of dropping them. A streamed turn (with a channel)
// reports every step and every piece of the model's answer as an event; the
// whole answer reports nothing on the way.
//
// A call of a category the user wants to approve (agent/approval_settings.h)
// waits for the decision (`approval` and `approval_end` events; the question
// is kept with the running turn for a page opened later). From the first
// such wait on, the turn no longer depends on its client: a departed client
// does not stop it, events to it are dropped, and the answer is saved at
// the end as usual. The whole answer cannot ask: such a call does not run
// and says why.
class ChatTurn final : private ReplyListener {
 public:
  // Keeps references to the request and the channel (nullptr: a whole
  // answer), which outlive the turn.
  ChatTurn(RequestScope& rq, TurnRequest request, const TurnServices& services, TurnChannel* channel)
      : rq_(rq), r_(std::move(request)), model_(services.model), settings_(services.settings), channel_(channel) {}

  Json run();

 private:
  // The chat opened for the way in, with the user's message kept before the
  // model is asked.
  void open();
  void open_continued();
  void start_edits(const std::string& asked_at);
  // The steps until an answer without calls, or the step limit's final answer.
  void loop();
  void step_status(std::int64_t step);
  ModelReply ask(const Json& tools);
  void run_call(const Json& call);
  // nullopt when the call may run.
  std::optional<NotApproved> approve(const Json& name, const Json& args);
  void final_answer();
  Json finish();
  Json stopped();
  // The early end of a turn: every call the model asked for and that did not
  // run gets a result saying so (the conversation stays well-formed for the
  // next request), the text streamed so far becomes the answer, marked with
  // how the turn ended ("stopped" by the user, or "interrupted").
  void save_early_end(const char* ended, const std::string& error = "");
  // The trimmed conversation, model, time and title go into the chat with
  // the visible answer, and the chat is saved.
  void save_answer(const std::string& answer, const std::string& ended_at, const Json& ending);
  Json response_body(const std::string& answer, const std::string& timestamp) const;

  // A new step's text begins: what the last one streamed is done with.
  void new_step_text();
  void check_stop() const;
  // Every event passes here after what it carries was noted, so a token
  // that could not reach a departed client is still kept.
  void report(const std::string& event, const Json& data);

  void text(std::string piece, std::int64_t pieces) override;
  void reasoning(std::string piece, std::int64_t pieces) override;
  void tool_call_started() override;
  void waiting() override;

  RequestScope& rq_;
  TurnRequest r_;
  ChatModel& model_;
  AgentSettings settings_;
  TurnChannel* channel_;
  std::string system_prompt_;  // made once per turn
  std::optional<ChatRecord> chat_;
  std::optional<RunningTurn> running_;
  EditTurn edits_;  // the turn the file tools journal their writes under

  Json messages_;                     // the conversation as it stands
  Json steps_ = Json::array();        // finished tool calls
  Json thoughts_ = Json::array();
  Json unanswered_ = Json::array();   // calls of the running step not yet run
  std::string prefix_;                // the stopped answer this turn continues
  std::string partial_;               // text streamed in the running step
  bool partial_is_draft_ = false;     // the running step has begun a tool call
  std::string reasoning_;             // the model's reasoning, kept apart from its answer
  std::string answer_;                // the last step's text
  bool step_limit_reached_ = false;
  TurnFigures figures_;
};

Json ChatTurn::run() {
  open();
  try {
    loop();
  } catch (const TurnStopRequested&) {
    return stopped();
  } catch (const ClientDisconnected&) {
    if (channel_) save_early_end("interrupted");
    throw;
  } catch (const std::exception& e) {
    // A failure after the model has written something or a step has run
    // keeps what there is: an expected one, and also a model server that
    // broke off mid-stream.
    if (!steps_.empty() || !trim(prefix_ + partial_).empty())
      save_early_end("interrupted", dynamic_cast<const AppError*>(&e) ? e.what() : hide_absolute_paths(e.what()));
    throw;
  }
  return finish();
}

void ChatTurn::open() {
  system_prompt_ = system_prompt(rq_, settings_);
  if (r_.way == TurnWay::go_on) return open_continued();
  if (r_.model.empty()) r_.model = settings_.default_model;
  chat_.emplace(r_.session_id.empty() ? new_chat_record(chat_title_from_message(r_.text), system_prompt_)
                                      : load_chat_record(rq_, r_.session_id, system_prompt_));
  running_.emplace(turn_key(rq_, chat_->id()));
  if (r_.way == TurnWay::edit) {
    Json& visible = chat_->messages();
    if (r_.edit_index < 0 || r_.edit_index >= static_cast<std::int64_t>(visible.size()))
      throw AppError("Message to edit was not found", 404);
    if (!is_role(visible[static_cast<std::size_t>(r_.edit_index)], "user"))
      throw AppError("Only user messages can be edited", 400);
    visible.erase(visible.begin() + r_.edit_index, visible.end());
    messages_ = llm_messages_from_visible(rq_, visible, system_prompt_);
    if (r_.edit_index == 0) chat_->set_title(chat_title_from_message(r_.text));
  } else {
    messages_ = conversation_with_prompt(chat_->conversation(), system_prompt_);
  }
  std::string asked_at = now_iso();
  messages_.push_back(
      chat_message("user", build_user_content(rq_, r_.text, r_.tags, r_.attachments, r_.current_file)));
  Json user = Json::object({{"role", "user"}, {"content", r_.text}, {"timestamp", asked_at}});
  user["task_tags"] = r_.tags;
  user["attachments"] = r_.attachments;
  if (r_.way == TurnWay::edit) user["edited"] = true;
  chat_->messages().push_back(std::move(user));
  chat_->conversation() = messages_;
  chat_->set_model(r_.model);
  chat_->set_updated_at(asked_at);
  // The user's message is kept before the model is asked. Not flushed: the
  // rename keeps it through a crash of the program, and the turn's last save,
  // flushed, follows within the turn; the first token does not wait for the disk.
  save_chat_record(rq_, chat_->json(), false);
  start_edits(asked_at);
  if (channel_) channel_->send("chat", Json::object({{"chat", chat_->public_view()}}));
}

// Going on with the chat's last answer, which ended early: the answer leaves
// the visible messages (the turn saves it again, longer), its text, tool
// steps and thoughts carry over, and the model is asked to go on from where
// it was cut off, the cut answer being the conversation's last assistant
// message. An answer cut short goes on from where it stopped; one that used
// every step goes on with fresh steps.
void ChatTurn::open_continued() {
  chat_.emplace(load_chat_record(rq_, r_.session_id, system_prompt_));
  running_.emplace(turn_key(rq_, chat_->id()));
  Json& visible = chat_->messages();
  if (visible.size() < 2 || !is_role(visible.back(), "assistant") ||
      !(visible.back().contains("ended") || visible.back().contains("step_limit")) ||
      !is_role(visible[visible.size() - 2], "user"))
    throw AppError("Продолжать нечего: последний ответ этого чата не был прерван.", 400);
  Json cut = visible.back();
  bool more_steps = !cut.contains("ended");
  visible.erase(visible.size() - 1);
  const Json& question = visible.back();

  r_.text = json_member_text(question, "content");
  if (r_.model.empty()) r_.model = json_member_text(cut, "model");
  if (r_.model.empty()) r_.model = settings_.default_model;
  r_.tags = normalize_task_tags(question.value("task_tags", Json()));
  r_.attachments = question.value("attachments", Json::array());
  r_.temperature = task_temperature(r_.tags);

  messages_ = conversation_with_prompt(chat_->conversation(), system_prompt_);
  messages_.push_back(chat_message(
      "user", build_user_content(rq_, more_steps ? CONTINUE_WORK_PROMPT : CONTINUE_ANSWER_PROMPT, Json(), Json(),
                                 r_.current_file)));
  prefix_ = json_member_text(cut, "content");
  if (more_steps && !prefix_.empty()) prefix_ += "\n\n";
  if (cut.contains("reasoning") && cut["reasoning"].is_string()) reasoning_ = cut["reasoning"].get<std::string>();
  if (cut.contains("steps") && cut["steps"].is_array()) steps_ = cut["steps"];
  if (cut.contains("thoughts") && cut["thoughts"].is_array()) thoughts_ = cut["thoughts"];
  chat_->set_model(r_.model);
  start_edits(json_member_text(question, "timestamp"));
  if (!channel_) return;
  Json continued = Json::object({{"content", prefix_}, {"steps", steps_}, {"thoughts", thoughts_}});
  if (!reasoning_.empty()) continued["reasoning"] = reasoning_;
  channel_->send("chat", Json::object({{"chat", chat_->public_view()}, {"continued", continued}}));
}

// The turn under which the file tools journal their writes: the chat and
// the user's message, the last visible one.
void ChatTurn::start_edits(const std::string& asked_at) {
  edits_.chat_id = chat_->id();
  edits_.turn = new_edit_turn_id();
  edits_.message_index = static_cast<std::int64_t>(chat_->messages().size()) - 1;
  edits_.asked_at = asked_at;
}

void ChatTurn::loop() {
  if (channel_) figures_.set_context(0, model_.context_length(r_.model));
  for (std::int64_t step = 0; step < r_.max_steps; ++step) {
    step_status(step);
    rq_.reread_access_mode();  // the tool list offered follows the mode as it is now
    ModelReply reply = ask(tool_schemas(rq_));
    if (reply.tool_calls.empty()) reply.tool_calls = extract_text_tool_calls(reply.text);
    messages_.push_back(assistant_message(reply.text, reply.tool_calls));
    unanswered_ = std::move(reply.tool_calls);
    answer_ = std::move(reply.text);
    if (unanswered_.empty()) return;
    if (!trim(answer_).empty()) thoughts_.push_back(thought(answer_));
    new_step_text();
    report("replace", Json::object({{"content", ""}}));
    Json calls = unanswered_;
    for (const Json& call : calls) run_call(call);
  }
  // Every step was used: the model answers without tools, and the page may
  // offer to go on with fresh steps.
  step_limit_reached_ = true;
  report("step_limit", Json::object({{"max_steps", r_.max_steps}}));
  new_step_text();
  report("replace", Json::object({{"content", ""}}));
  final_answer();
}

// Each step says which it is and how full the context is as it is asked.
void ChatTurn::step_status(std::int64_t step) {
  figures_.set_context(estimated_tokens(messages_), figures_.context_length());
  Json status = Json::object({{"status", "thinking"}, {"step", step + 1}, {"max_steps", r_.max_steps}});
  status["context_tokens"] = figures_.context_tokens();
  status["context_length"] = figures_.context_length() ? Json(*figures_.context_length()) : Json();
  new_step_text();
  report("status", status);
}

ModelReply ChatTurn::ask(const Json& tools) {
  ModelReply reply = model_.reply(ModelStep{messages_, tools, r_.model, r_.temperature, channel_ != nullptr}, *this);
  // A stream noted its reasoning piece by piece.
  if (!channel_ && !trim(reply.reasoning).empty()) {
    if (!reasoning_.empty()) reasoning_ += "\n\n";
    reasoning_ += reply.reasoning;
  }
  return reply;
}

void ChatTurn::run_call(const Json& call) {
  const Json& fn = call.is_object() ? call.value("function", Json::object()) : Json::object();
  Json name = fn.is_object() ? fn.value("name", Json()) : Json();
  Json args = normalize_tool_arguments(fn.is_object() ? fn.value("arguments", Json()) : Json());
  // The mode and the approval choices as they are now: a mode switched off
  // mid-turn refuses the next call, and the question shows what the step
  // may reach.
  rq_.reread_access_mode();
  std::optional<NotApproved> refused = approve(name, args);
  report("tool_start", Json::object({{"tool", name}, {"args", args}}));
  edits_.step = static_cast<std::int64_t>(steps_.size());
  ToolCallRun run = refused ? not_approved_call(call, name, args, *refused)
                            : run_tool_call(ToolContext{rq_, &edits_}, call);
  // The call has run: its result is part of the turn whatever happens next.
  unanswered_.erase(unanswered_.begin());
  steps_.push_back(run.step);
  messages_.push_back(std::move(run.message));
  report("tool_end", run.step);
}

// The state read last (reread_access_mode) says which categories ask.
std::optional<NotApproved> ChatTurn::approve(const Json& name, const Json& args) {
  if (!name.is_string() || !approval_asked(rq_.state(), name.get<std::string>())) return std::nullopt;
  if (!channel_) return NotApproved::cannot_ask;
  Json question = approval_question(rq_, name, args, static_cast<std::int64_t>(steps_.size()));
  channel_->detach();
  running_->ask_approval(question);  // decidable as soon as the page can know it
  report("approval", question);
  ApprovalOutcome outcome = running_->await_approval(APPROVAL_WAIT);
  rq_.reread_access_mode();  // a mode switched off during the wait refuses the call
  Json end = Json::object({{"id", question["id"]}, {"approved", outcome == ApprovalOutcome::approved}});
  end["outcome"] = outcome_name(outcome);
  channel_->send("approval_end", end);
  switch (outcome) {
    case ApprovalOutcome::approved: return std::nullopt;
    case ApprovalOutcome::stopped: throw TurnStopRequested{};
    case ApprovalOutcome::timed_out: return NotApproved::timed_out;
    case ApprovalOutcome::declined: break;
  }
  return NotApproved::declined;
}

// The answer asked for without tools once the step limit is reached; a
// reply without text says there is none (the last step's text only
// introduced its calls).
void ChatTurn::final_answer() {
  messages_.push_back(chat_message("user", FINAL_ANSWER_PROMPT));
  messages_ = trim_session(messages_, settings_.max_session_messages);
  ModelReply reply = ask(Json());
  answer_ = trim(reply.text);
  if (answer_.empty()) {
    answer_ = channel_ ? STREAM_FINAL_ANSWER_FALLBACK : FINAL_ANSWER_FALLBACK;
    if (channel_) text(answer_, 1);  // the page shows what is saved
  }
  messages_.push_back(chat_message("assistant", answer_));
}

Json ChatTurn::finish() {
  unanswered_ = Json::array();
  std::string answer = prefix_ + answer_;
  std::string ended_at = now_iso();
  Json extra = Json::object();
  if (!trim(reasoning_).empty()) extra["reasoning"] = reasoning_;
  if (channel_) extra["figures"] = figures_.to_json();
  if (step_limit_reached_) extra["step_limit"] = r_.max_steps;
  save_answer(answer, ended_at, extra);
  Json done = response_body(answer, ended_at);
  if (channel_) channel_->send("done", done);
  return done;
}

// The user's Stop saves the answer as "stopped"; the backend's own stop (it
// is shutting down) as "interrupted", which the page offers to go on with.
Json ChatTurn::stopped() {
  const char* ended = shutdown_requested() ? "interrupted" : "stopped";
  save_early_end(ended);
  Json out = Json::object({{"chat", chat_->public_view()}, {"ended", ended}});
  if (!channel_) return out;
  try {
    channel_->send("stopped", out);
  } catch (const ClientDisconnected&) {
  }
  return out;
}

void ChatTurn::save_early_end(const char* ended, const std::string& error) {
  for (const Json& call : unanswered_) {
    const Json& fn = call.is_object() ? call.value("function", Json::object()) : Json::object();
    Json outcome = Json::object({{"ok", false}, {"error", "Не выполнено: ответ был остановлен до этого вызова."}});
    messages_.push_back(tool_message(call, fn.is_object() ? fn.value("name", Json()) : Json(), outcome));
  }
  unanswered_ = Json::array();
  std::string answer = prefix_;
  if (partial_is_draft_) {
    if (!trim(partial_).empty()) thoughts_.push_back(thought(partial_));
  } else {
    answer += partial_;
  }
  if (!trim(answer).empty()) messages_.push_back(chat_message("assistant", answer));
  Json ending = Json::object({{"ended", ended}});
  if (!error.empty()) ending["error"] = error;
  if (!trim(reasoning_).empty()) ending["reasoning"] = reasoning_;
  ending["figures"] = figures_.to_json();
  save_answer(answer, now_iso(), ending);
}

void ChatTurn::save_answer(const std::string& answer, const std::string& ended_at, const Json& ending) {
  chat_->conversation() = trim_session(messages_, settings_.max_session_messages);
  chat_->set_model(r_.model);
  chat_->set_updated_at(ended_at);
  std::string title = chat_->title();
  if (title.empty() || title == NEW_CHAT_TITLE) chat_->set_title(chat_title_from_message(r_.text));
  Json visible = Json::object();
  visible["role"] = "assistant";
  visible["content"] = answer;
  visible["timestamp"] = ended_at;
  visible["model"] = r_.model;
  visible["steps"] = steps_;
  visible["thoughts"] = thoughts_;
  for (auto it = ending.begin(); it != ending.end(); ++it) visible[it.key()] = it.value();
  chat_->messages().push_back(std::move(visible));
  save_chat_record(rq_, chat_->json());
}

Json ChatTurn::response_body(const std::string& answer, const std::string& timestamp) const {
  Json out = Json::object();
  out["session_id"] = chat_->id();
  out["chat"] = chat_->public_view();
  out["model"] = r_.model;
  out["answer"] = answer;
  out["steps"] = steps_;
  auto root = rq_.workspace();
  out["workspace"] = root ? root->string() : std::string();
  out["timestamp"] = timestamp;
  return out;
}

void ChatTurn::new_step_text() {
  partial_.clear();
  partial_is_draft_ = false;
  figures_.end_step();
}

void ChatTurn::check_stop() const {
  if (running_ && running_->stop_requested()) throw TurnStopRequested{};
}

void ChatTurn::report(const std::string& event, const Json& data) {
  check_stop();
  if (channel_) channel_->send(event, data);
}

void ChatTurn::text(std::string piece, std::int64_t pieces) {
  partial_ += piece;
  figures_.note_pieces(pieces);
  Json data = Json::object({{"content", std::move(piece)}});
  if (pieces > 1) data["pieces"] = pieces;
  report("token", data);
}

void ChatTurn::reasoning(std::string piece, std::int64_t pieces) {
  reasoning_ += piece;
  figures_.note_pieces(pieces);
  Json data = Json::object({{"content", std::move(piece)}});
  if (pieces > 1) data["pieces"] = pieces;
  report("reasoning", data);
}

void ChatTurn::tool_call_started() {
  partial_is_draft_ = true;
  report("tool_delta", Json::object());
}

// While the model is awaited (a whole answer too, so Stop ends it without
// waiting for the model); a client gone while events are written is found
// by the write itself, so the socket is asked only here, not per token.
void ChatTurn::waiting() {
  check_stop();
  if (channel_ && channel_->client_left()) throw ClientDisconnected{};
}

}  // namespace

TurnServices live_turn_services() { return TurnServices{model_server(), agent_settings()}; }

Json chat_agent(RequestScope& rq, const Json& body, const TurnServices& services) {
  return ChatTurn(rq, read_turn_request(rq, body), services, nullptr).run();
}

Json chat_agent_stream(RequestScope& rq, const Json& body, TurnChannel& channel, const TurnServices& services) {
  return ChatTurn(rq, read_turn_request(rq, body), services, &channel).run();
}

}  // namespace halvane
