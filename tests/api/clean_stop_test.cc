// SIGTERM while a chat turn runs: the backend asks the turn to stop, the turn
// saves the answer so far marked "interrupted" and ends its stream, and the
// process ends by itself with exit code 0. Against the real backend and a
// scripted model server that holds its answer at a chosen point.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "support/backend_process.h"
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
using test::ScriptedOllama;

// A scripted model server and a backend asking it, for one test (the test
// stops the backend). The gate, opened at the end whatever happens, holds
// the model's streamed answers.
class CleanStop : public ::testing::Test {
 protected:
  CleanStop() : backend_(options(ollama_)) {}
  ~CleanStop() override { gate_->release(); }

  static BackendOptions options(const ScriptedOllama& ollama) {
    BackendOptions o;
    o.env["OLLAMA_BASE_URL"] = ollama.base_url();
    return o;
  }
  Json stored_chat(const std::string& id) const {
    return Json::parse(test::read_text(backend_.workspace() / ".morva-lite/users/local/chats" / (id + ".json")));
  }
  // SIGTERM, then the process's exit status (-1: still running after a
  // minute, far longer than any stop takes).
  int terminate() {
    EXPECT_EQ(::kill(backend_.pid(), SIGTERM), 0);
    return backend_.wait_exit(60);
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  ScriptedOllama ollama_;
  BackendProcess backend_;
};

const Event* find_event(const std::vector<Event>& events, const std::string& name) {
  for (const Event& e : events)
    if (e.name == name) return &e;
  return nullptr;
}

TEST_F(CleanStop, AStreamedAnswerIsSavedInterruptedAndTheProcessEndsWithZero) {
  // The model stops sending after two pieces and holds its stream open.
  ollama_.push_chat_reply(test::held(ChatTurn{{"Первая часть, ", "вторая", " третья"}, {}}, 2, gate_));
  EventStream s(backend_.port(), {{"message", "Расскажи длинно"}});
  std::vector<Event> events = s.until("token");
  auto second = s.until("token");
  ASSERT_EQ(events.at(0).name, "chat");
  ASSERT_EQ(second.back().name, "token");
  const std::string id = events[0].data["chat"]["id"];

  const int status = terminate();
  auto rest = s.all();
  EXPECT_EQ(status, 0) << backend_.stderr_text();
  EXPECT_NE(backend_.stdout_text().find("Stopping Halvane server..."), std::string::npos);
  ASSERT_EQ(test::event_names(rest), std::vector<std::string>{"stopped"});
  EXPECT_EQ(rest[0].data["ended"], "interrupted");

  Json chat = stored_chat(id);
  ASSERT_EQ(chat["messages"].size(), 2u) << chat.dump();
  EXPECT_EQ(chat["messages"][1]["role"], "assistant");
  EXPECT_EQ(chat["messages"][1]["content"], "Первая часть, вторая");
  EXPECT_EQ(chat["messages"][1]["ended"], "interrupted");
  EXPECT_EQ(chat["llm_messages"].back()["content"], "Первая часть, вторая");
}

TEST_F(CleanStop, ATurnWaitingForApprovalEndsAndIsSavedWithoutRunningTheCall) {
  ASSERT_EQ(backend_.post("/api/approvals", {{"writes", "ask"}}).status, 200);
  test::write_text(backend_.workspace() / "notes.txt", "старая строка\n");
  ollama_.push_chat(
      ChatTurn{{"Пишу."}, {{"write_file", R"({"path": "notes.txt", "content": "новая строка\n"})", "call_write"}}});
  EventStream s(backend_.port(), {{"message", "Перепиши notes.txt"}});
  std::vector<Event> events = s.until("approval");
  ASSERT_EQ(events.back().name, "approval") << events.back().data.dump();
  const std::string id = events.at(0).data["chat"]["id"];

  const int status = terminate();
  auto rest = s.all();
  EXPECT_EQ(status, 0) << backend_.stderr_text();
  const Event* end = find_event(rest, "approval_end");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->data["outcome"], "stopped");
  EXPECT_EQ(end->data["approved"], false);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().name, "stopped");
  EXPECT_EQ(rest.back().data["ended"], "interrupted");
  EXPECT_EQ(find_event(rest, "tool_start"), nullptr) << "the call never ran";
  EXPECT_EQ(test::read_text(backend_.workspace() / "notes.txt"), "старая строка\n");

  // The chat keeps the question and the call's result saying it did not run.
  Json chat = stored_chat(id);
  ASSERT_EQ(chat["messages"].size(), 2u) << chat.dump();
  EXPECT_EQ(chat["messages"][0]["content"], "Перепиши notes.txt");
  EXPECT_EQ(chat["messages"][1]["ended"], "interrupted");
  const Json& llm = chat["llm_messages"];
  ASSERT_FALSE(llm.empty());
  EXPECT_EQ(llm.back()["role"], "tool") << llm.dump();
  EXPECT_NE(llm.back()["content"].get<std::string>().find("Не выполнено"), std::string::npos) << llm.back().dump();
}

TEST_F(CleanStop, AnIdleBackendStopsWithZeroOnSigintAndSigterm) {
  ASSERT_EQ(backend_.get("/api/chats").status, 200);
  EXPECT_EQ(terminate(), 0) << backend_.stderr_text();
  BackendProcess other(options(ollama_));
  ASSERT_EQ(other.get("/api/chats").status, 200);
  EXPECT_EQ(other.interrupt_and_wait(), 0) << other.stderr_text();
}

}  // namespace
}  // namespace halvane
