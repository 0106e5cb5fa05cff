// The chat turn over an in-process model: no socket and no process-wide
// settings (the project folder holds the chats). Every way in reads the
// request alike: the current file reaches the model, one turn runs per chat,
// and Stop ends whichever way the turn came in.
#include "agent/chat_turn.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>

#include "agent/prompts.h"
#include "agent/running_turns.h"
#include "agent/tools/registry.h"
#include "core/app_error.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "workspace/chat_store.h"

namespace halvane {
namespace {

using test::status_of;

// One scripted reply: its text in pieces, the tool calls it asks for, and
// something to do while it is "streaming" (after the first piece).
struct FakeReply {
  std::vector<std::string> pieces;
  Json calls = Json::array();
  std::function<void()> during = {};
};

FakeReply said(std::vector<std::string> pieces, Json calls = Json::array()) {
  return FakeReply{std::move(pieces), std::move(calls)};
}

// A model in the same process: replies in order, records each request.
class FakeModel : public ChatModel {
 public:
  struct Asked {
    Json messages, tools;
    std::string model;
    double temperature;
    bool streamed;
  };
  std::deque<FakeReply> replies;
  std::vector<Asked> asked;

  ModelReply reply(const ModelStep& step, ReplyListener& listener) override {
    asked.push_back({step.messages, step.tools, step.model, step.temperature, step.stream});
    if (replies.empty()) throw AppError("Ollama HTTP 500: no reply scripted", 502);
    FakeReply next = std::move(replies.front());
    replies.pop_front();
    ModelReply out;
    for (std::size_t i = 0; i < next.pieces.size(); ++i) {
      out.text += next.pieces[i];
      if (step.stream) listener.text(next.pieces[i], 1);
      if (i == 0 && next.during) next.during();
      listener.waiting();
    }
    if (next.pieces.empty() && next.during) next.during();
    if (!step.tools.is_null()) out.tool_calls = next.calls;
    if (step.stream && !out.tool_calls.empty()) listener.tool_call_started();
    return out;
  }
  std::optional<std::int64_t> context_length(const std::string&) override { return 8192; }
};

Json call_of(const std::string& name, const Json& args) {
  return Json::object({{"id", "call_" + name},
                       {"type", "function"},
                       {"function", {{"name", name}, {"arguments", json_dumps(args)}}}});
}

class TurnTest : public ::testing::Test {
 protected:
  TurnTest() : services_{model_, own_settings()} {
    root_ = tmp_ / "proj";
    fs::create_directories(root_);
    write_file(root_ / "notes.md", "первая строка\n");
    rq.override_workspace(root_);
  }
  static AgentSettings own_settings() {
    AgentSettings s;
    s.default_model = "fake-coder:1b";
    s.vision_model = "fake-vision:1b";
    s.model_endpoint = "http://model.test:1";
    s.max_session_messages = 40;
    return s;
  }
  static void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Runs a turn the way `streamed` says, with the events of a stream kept.
  Json turn(const Json& body, bool streamed) {
    if (!streamed) return chat_agent(rq, body, services_);
    TurnChannel channel([this](const std::string& e, const Json&) { events.push_back(e); });
    return chat_agent_stream(rq, body, channel, services_);
  }
  Json stored(const std::string& id) { return load_chat_record(rq, id, "p"); }

  test::TempDir tmp_;
  fs::path root_;
  FakeModel model_;
  TurnServices services_;
  RequestScope rq;
  std::vector<std::string> events;
};

TEST_F(TurnTest, BothWaysAskTheSameConversationAndKeepTheSameRecord) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "whole");
    model_.asked.clear();
    events.clear();
    model_.replies = {said({"Читаю."}, Json::array({call_of("read_file", {{"path", "notes.md"}})})),
                      said({"В файле ", "одна строка."})};
    Json done = turn({{"message", "Что в notes.md?"}, {"current_file", "src/a.cc"}}, streamed);

    ASSERT_EQ(model_.asked.size(), 2u);
    const FakeModel::Asked& first = model_.asked[0];
    EXPECT_EQ(first.streamed, streamed);
    EXPECT_EQ(first.model, "fake-coder:1b") << "the default model of the turn's own settings";
    EXPECT_EQ(first.messages[0]["content"], system_prompt(rq, own_settings()));
    std::string prompt = first.messages[0]["content"];
    EXPECT_NE(prompt.find("http://model.test:1"), std::string::npos);
    EXPECT_NE(prompt.find("fake-vision:1b"), std::string::npos);
    EXPECT_EQ(first.messages.back()["content"], "Что в notes.md?\n\nТекущий файл в интерфейсе: src/a.cc");
    EXPECT_EQ(first.tools, tool_schemas(rq));
    const Json& second = model_.asked[1].messages;
    EXPECT_EQ(second[second.size() - 1]["role"], "tool");
    EXPECT_NE(second.back()["content"].get<std::string>().find("первая строка"), std::string::npos);

    EXPECT_EQ(done["answer"], "В файле одна строка.");
    Json chat = stored(done["session_id"]);
    ASSERT_EQ(chat["messages"].size(), 2u);
    const Json& answer = chat["messages"][1];
    EXPECT_EQ(answer["content"], "В файле одна строка.");
    EXPECT_EQ(answer["steps"][0]["facts"], (Json{{"kind", "read"}, {"path", "notes.md"}, {"from", 1}, {"to", 1}}));
    EXPECT_EQ(answer["thoughts"][0]["content"], "Читаю.");
    EXPECT_EQ(chat["model"], "fake-coder:1b");
    EXPECT_EQ(answer.contains("figures"), streamed);
    if (streamed) {
      EXPECT_EQ(events, (std::vector<std::string>{"chat", "status", "token", "tool_delta", "replace", "tool_start",
                                                  "tool_end", "status", "token", "token", "done"}));
    }
  }
}

// While a turn runs on a chat, no other turn may start on it: not a whole
// answer, not a stream, not a continuation.
TEST_F(TurnTest, OneTurnPerChatWhicheverWayItComesIn) {
  model_.replies = {said({"Привет"})};
  Json first = turn({{"message", "Начало"}}, false);
  std::string id = first["session_id"];
  std::vector<std::pair<std::string, int>> refused;
  FakeReply busy = said({"Долгий ", "ответ"});
  busy.during = [&] {
    struct Way {
      const char* name;
      Json body;
      bool streamed;
    } ways[] = {{"whole", {{"message", "ещё"}, {"session_id", id}}, false},
                {"stream", {{"message", "ещё"}, {"session_id", id}}, true},
                {"continue", {{"continue", true}, {"session_id", id}}, true},
                {"edit", {{"message", "иначе"}, {"session_id", id}, {"edit_message_index", 0}}, false}};
    for (const Way& w : ways) {
      RequestScope other;
      other.override_workspace(root_);
      TurnChannel channel([](const std::string&, const Json&) {});
      int status = status_of([&] {
        if (w.streamed) {
          chat_agent_stream(other, w.body, channel, services_);
        } else {
          chat_agent(other, w.body, services_);
        }
      });
      refused.emplace_back(w.name, status);
    }
  };
  model_.replies = {busy};
  turn({{"message", "второй вопрос"}, {"session_id", id}}, false);
  EXPECT_EQ(refused, (std::vector<std::pair<std::string, int>>{{"whole", 409}, {"stream", 409}, {"continue", 409}, {"edit", 409}}));
  EXPECT_EQ(stored(id)["messages"].size(), 4u) << "the refused turns changed nothing";
}

// Stop reaches a whole answer as it reaches a stream; what the model wrote
// so far is kept and marked, and the next turn can go on with it.
TEST_F(TurnTest, StopEndsEitherWayAndContinueGoesOnFromTheCut) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "whole");
    model_.replies = {said({"Ответ"})};
    Json started = turn({{"message", "Вопрос"}}, false);
    std::string id = started["session_id"];
    FakeReply stopped = said({"Часть "}, Json::array({call_of("list_files", Json::object())}));
    stopped.during = [&] { EXPECT_TRUE(request_turn_stop(turn_key(rq, id))); };
    model_.replies = {stopped};
    Json out = turn({{"message", "Длинный вопрос"}, {"session_id", id}}, streamed);
    EXPECT_EQ(out["ended"], "stopped");
    Json chat = stored(id);
    const Json& cut = chat["messages"].back();
    EXPECT_EQ(cut["ended"], "stopped");
    EXPECT_EQ(cut["content"], streamed ? "Часть " : "") << "a whole answer has no streamed text to keep";
    EXPECT_TRUE(cut["steps"].empty()) << "the stop ends the wait for the model: its call never runs";
    EXPECT_FALSE(turn_running(turn_key(rq, id)));

    // Continuing reads the chat's question, the current file and the model as the other ways do.
    model_.asked.clear();
    model_.replies = {said({"и конец."})};
    Json done = turn({{"continue", true}, {"session_id", id}, {"current_file", "b.txt"}}, streamed);
    ASSERT_EQ(model_.asked.size(), 1u);
    std::string asked = model_.asked[0].messages.back()["content"];
    EXPECT_EQ(asked.rfind(CONTINUE_ANSWER_PROMPT, 0), 0u);
    EXPECT_NE(asked.find("Текущий файл в интерфейсе: b.txt"), std::string::npos);
    EXPECT_EQ(done["answer"], streamed ? "Часть и конец." : "и конец.");
    chat = stored(id);
    EXPECT_EQ(chat["messages"].size(), 4u) << "the continued answer replaces the cut one";
    EXPECT_FALSE(chat["messages"].back().contains("ended"));
  }
}

// A model that fails after a step has run: the step (its writes are in the
// edit journal) stays in the chat, marked interrupted, whichever way the
// turn came in.
TEST_F(TurnTest, AModelFailureAfterAStepKeepsTheStep) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "whole");
    model_.replies = {said({"Начал "}, Json::array({call_of("list_files", Json::object())}))};
    // the second request has no reply: the fake fails it
    std::string message;
    EXPECT_EQ(status_of([&] { turn({{"message", "Вопрос"}}, streamed); }, &message), 502);
    Json chats = list_chat_records(rq);
    ASSERT_FALSE(chats.empty());
    Json chat = stored(chats[0]["id"]);
    ASSERT_EQ(chat["messages"].size(), 2u);
    const Json& kept = chat["messages"].back();
    EXPECT_EQ(kept["ended"], "interrupted");
    EXPECT_EQ(kept["error"], "Ollama HTTP 500: no reply scripted");
    EXPECT_EQ(kept["steps"].size(), 1u) << "the step that ran is kept";
    fs::remove_all(root_ / ".morva-lite");
  }
}

}  // namespace
}  // namespace halvane
