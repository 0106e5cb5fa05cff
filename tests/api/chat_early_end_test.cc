// A streamed turn that ends early keeps what the model wrote: the user's
// Stop, a client that leaves, and going on with the cut answer afterwards,
// against the real backend and a scripted model server that holds its
// answer at a chosen point.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "agent/prompts.h"
#include "support/backend_process.h"
#include "support/model_backend_suite.h"
#include "support/event_stream.h"
#include "support/held_reply.h"
#include "support/scripted_ollama.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::ChatTurn;
using test::Event;
using test::EventStream;
using test::Gate;
using test::held;
using test::ScriptedOllama;
using test::ScriptedReply;

// How often `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Commands are allowed: some tests run one.
class EarlyEnd : public test::ModelBackendSuite<EarlyEnd> {
 public:
  static std::map<std::string, std::string> extra_env() { return {{"MORVA_LITE_ALLOW_COMMANDS", "1"}}; }

 protected:
  void SetUp() override {
    ollama_->clear_chats();
    ollama_->clear_requests();
  }

  static Json stored_chat(const std::string& id) {
    return Json::parse(test::read_text(backend_->workspace() / ".morva-lite/users/local/chats" / (id + ".json")));
  }
  static Json stop(const std::string& id) { return backend_->post("/api/chat/stop", {{"session_id", id}}).json(); }

  // A chat whose answer the user stopped after "Первая часть, вторая"; the
  // model's third piece is never sent.
  static std::string stopped_chat() {
    auto gate = std::make_shared<Gate>();
    ollama_->push_chat_reply(held(ChatTurn{{"Первая часть, ", "вторая", " третья"}, {}}, 2, gate));
    EventStream s(backend_->port(), {{"message", "Расскажи длинно"}});
    std::vector<Event> events = s.until("token");
    auto more = s.until("token");
    events.insert(events.end(), more.begin(), more.end());
    std::string id = events.at(0).data["chat"]["id"];
    EXPECT_EQ(stop(id)["stopping"], true);
    more = s.all();
    gate->release();
    EXPECT_FALSE(more.empty());
    if (!more.empty()) {
      EXPECT_EQ(more.back().name, "stopped");
    }
    return id;
  }

};

TEST_F(EarlyEnd, TheUsersStopKeepsTheAnswerSoFarAndEndsTheStream) {
  auto gate = std::make_shared<Gate>();
  ollama_->push_chat_reply(held(ChatTurn{{"Первая часть, ", "вторая", " третья"}, {}}, 2, gate));
  EventStream s(backend_->port(), {{"message", "Расскажи длинно"}});
  std::vector<Event> events = s.until("token");
  auto second = s.until("token");
  events.insert(events.end(), second.begin(), second.end());
  ASSERT_EQ(events.at(0).name, "chat");
  std::string id = events[0].data["chat"]["id"];

  // While the model is silent the chat says its answer is still coming, and
  // a second turn on it is refused before it touches the chat.
  EXPECT_EQ(backend_->get("/api/chats/" + id).json()["running"], true);
  auto refused = EventStream(backend_->port(), {{"message", "Ещё"}, {"session_id", id}}).all();
  ASSERT_EQ(test::event_names(refused), std::vector<std::string>{"error"});
  EXPECT_EQ(refused[0].data["status"], 409);

  // The model sends nothing more: the Stop must end the turn all the same.
  EXPECT_EQ(stop(id), Json({{"ok", true}, {"stopping", true}}));
  auto rest = s.all();
  gate->release();
  ASSERT_EQ(test::event_names(rest), std::vector<std::string>{"stopped"});
  EXPECT_EQ(rest[0].data["ended"], "stopped");
  Json shown = rest[0].data["chat"]["messages"];
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["content"], "Первая часть, вторая");

  Json chat = stored_chat(id);
  ASSERT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(chat["messages"][1]["role"], "assistant");
  EXPECT_EQ(chat["messages"][1]["content"], "Первая часть, вторая");
  EXPECT_EQ(chat["messages"][1]["ended"], "stopped");
  EXPECT_EQ(chat["llm_messages"].back()["content"], "Первая часть, вторая");
  EXPECT_EQ(backend_->get("/api/chats/" + id).json()["running"], false);
  EXPECT_EQ(stop(id)["stopping"], false) << "no turn is left to stop";
  EXPECT_EQ(ollama_->requests_to("/v1/chat/completions").size(), 1u);
}

TEST_F(EarlyEnd, AClientThatLeavesKeepsTheAnswerMarkedInterrupted) {
  auto gate = std::make_shared<Gate>();
  ollama_->push_chat_reply(held(ChatTurn{{"раз ", "два ", "три"}, {}}, 2, gate));
  std::size_t stopped_before = count_of(backend_->stderr_text(), "the turn was stopped");
  std::string id;
  {
    EventStream s(backend_->port(), {{"message", "Ухожу"}});
    auto events = s.until("token");
    auto more = s.until("token");
    ASSERT_EQ(events.at(0).name, "chat");
    id = events[0].data["chat"]["id"];
    s.close();  // the tab was reloaded
  }
  // The model is still silent: the turn notices the departed client on its
  // own, not at its next event.
  const std::string stopped = "the client left the chat stream; the turn was stopped";
  for (int i = 0; i < 3000 && count_of(backend_->stderr_text(), stopped) <= stopped_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  gate->release();
  ASSERT_GT(count_of(backend_->stderr_text(), stopped), stopped_before) << "the turn never stopped";
  Json chat = stored_chat(id);
  ASSERT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(chat["messages"][1]["content"], "раз два ");
  EXPECT_EQ(chat["messages"][1]["ended"], "interrupted");
  EXPECT_EQ(backend_->get("/api/chats/" + id).json()["running"], false);
  EXPECT_EQ(backend_->get("/api/access").status, 200);
}

// The model server breaks off in the middle of its answer (it crashed, the
// relay dropped it): what was written is kept, marked as interrupted, with
// the failure, and can be continued.
TEST_F(EarlyEnd, AModelServerThatBreaksOffMidAnswerKeepsWhatItWrote) {
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.pieces = ScriptedOllama::stream_body(ChatTurn{{"Начало ответа, ", "середина"}, {}});
  reply.pieces.resize(reply.pieces.size() - 2);  // neither the last chunk nor [DONE]
  reply.cut_stream = true;
  ollama_->push_chat_reply(reply);
  auto events = EventStream(backend_->port(), {{"message", "Оборвётся"}}).all();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "error") << events.back().data.dump();
  std::string id = events.at(0).data["chat"]["id"];
  Json chat = stored_chat(id);
  ASSERT_EQ(chat["messages"].size(), 2u);
  const Json& answer = chat["messages"][1];
  EXPECT_EQ(answer["content"], "Начало ответа, середина");
  EXPECT_EQ(answer["ended"], "interrupted");
  EXPECT_FALSE(answer.value("error", "").empty());
  EXPECT_EQ(answer.value("error", "").find(backend_->root().string()), std::string::npos);
}

TEST_F(EarlyEnd, ContinueGoesOnFromTheCutAnswer) {
  std::string id = stopped_chat();
  ollama_->clear_requests();
  ollama_->push_chat(ChatTurn{{" и конец."}, {}});
  auto events = EventStream(backend_->port(), {{"continue", true}, {"session_id", id}}).all();
  ASSERT_EQ(test::event_names(events), (std::vector<std::string>{"chat", "status", "token", "done"}));
  EXPECT_EQ(events[0].data["continued"]["content"], "Первая часть, вторая");
  EXPECT_EQ(events[0].data["chat"]["messages"].size(), 1u) << "the cut answer goes on in the live turn";
  EXPECT_EQ(events[3].data["answer"], "Первая часть, вторая и конец.");

  Json chat = stored_chat(id);
  ASSERT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(chat["messages"][1]["content"], "Первая часть, вторая и конец.");
  EXPECT_FALSE(chat["messages"][1].contains("ended"));

  // The model got the cut answer as its own last words, and the request to go on.
  auto sent = ollama_->requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  Json messages = sent[0].json()["messages"];
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[messages.size() - 2]["role"], "assistant");
  EXPECT_EQ(messages[messages.size() - 2]["content"], "Первая часть, вторая");
  EXPECT_EQ(messages.back()["role"], "user");
  EXPECT_EQ(messages.back()["content"], CONTINUE_ANSWER_PROMPT);
}

TEST_F(EarlyEnd, ContinueIsRefusedWhereNothingWasCut) {
  ollama_->push_chat(ChatTurn{{"Полный ответ."}, {}});
  auto whole = EventStream(backend_->port(), {{"message", "Вопрос"}}).all();
  std::string complete = whole.at(0).data["chat"]["id"];
  struct Case {
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {{{"continue", true}}, 400, "session_id is required to continue an answer"},
      {{{"continue", true}, {"session_id", complete}}, 400,
       "Продолжать нечего: последний ответ этого чата не был прерван."},
      {{{"continue", true}, {"session_id", "0123456789abcdef0123456789abcdef"}}, 404, "Chat not found"},
  };
  for (const auto& c : cases) {
    auto events = EventStream(backend_->port(), c.body).all();
    ASSERT_EQ(test::event_names(events), std::vector<std::string>{"error"}) << c.body.dump();
    EXPECT_EQ(events[0].data["status"], c.status) << c.body.dump();
    EXPECT_EQ(events[0].data["error"], c.message) << c.body.dump();
  }
  EXPECT_EQ(stored_chat(complete)["messages"].size(), 2u);
}

TEST_F(EarlyEnd, AStopBetweenToolCallsAnswersTheCallsThatDidNotRun) {
  ChatTurn calls{{}, {{"run_command", R"({"command": "sleep 2"})", "call_sleep"},
                      {"list_files", R"({"path": "."})", "call_list"}}};
  ollama_->push_chat(calls);
  EventStream s(backend_->port(), {{"message", "Подожди и посмотри"}});
  auto events = s.until("tool_start");
  ASSERT_EQ(events.back().name, "tool_start");
  std::string id = events.at(0).data["chat"]["id"];
  EXPECT_EQ(stop(id)["stopping"], true);
  auto rest = s.all();
  ASSERT_EQ(test::event_names(rest), std::vector<std::string>{"stopped"});

  Json chat = stored_chat(id);
  Json answer = chat["messages"][1];
  EXPECT_EQ(answer["ended"], "stopped");
  ASSERT_EQ(answer["steps"].size(), 1u) << "the command that ran is part of the turn";
  EXPECT_EQ(answer["steps"][0]["tool"], "run_command");
  // The conversation stays well-formed for the next request: both calls have a result.
  Json llm = chat["llm_messages"];
  ASSERT_GE(llm.size(), 4u);
  Json last = llm[llm.size() - 1], before = llm[llm.size() - 2];
  EXPECT_EQ(before["tool_call_id"], "call_sleep");
  EXPECT_EQ(last["tool_call_id"], "call_list");
  EXPECT_NE(last["content"].get<std::string>().find("Не выполнено"), std::string::npos) << last.dump();
  EXPECT_EQ(ollama_->requests_to("/v1/chat/completions").size(), 1u);
}

}  // namespace
}  // namespace halvane
