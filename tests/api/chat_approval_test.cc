// Steps that wait for the user's approval, against the real backend and a
// scripted model server: the per-user choice of what to ask (GET and POST
// /api/approvals), the question a streamed turn sends and keeps for a page
// opened later, its decision (POST /api/chat/approve), the Stop while it
// waits, a decision after the page left, and the whole answer that cannot ask.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/backend_process.h"
#include "support/model_backend_suite.h"
#include "support/event_stream.h"
#include "support/scripted_ollama.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::ChatTurn;
using test::Event;
using test::EventStream;
using test::ScriptedOllama;

// Lets all three categories run without a question. SetUp posts it before each test, and tests
// copy it to build the settings they expect.
const Json ALL_ALLOWED = {{"writes", "allow"}, {"commands", "allow"}, {"web_search", "allow"}};

// The first event named `name`, or null.
const Event* find_event(const std::vector<Event>& events, const std::string& name) {
  // The pointer leads into the caller's vector, so it is valid only while that vector lives
  // unchanged. When several events share the name, the first one is returned.
  for (const Event& e : events)
    if (e.name == name) return &e;
  return nullptr;
}

// In UTF-8 the byte 0xD0 leads U+0400 to U+043F, which covers the capitals and а to п; р to я
// start with 0xD1 and don't count. One letter from the first range is enough, as П (D0 9F) in
// "Пользователь".
bool has_cyrillic(const std::string& text) { return text.find("\xD0") != std::string::npos; }

// Commands are allowed: some tests run one.
class Approvals : public test::ModelBackendSuite<Approvals> {
 public:
  static std::map<std::string, std::string> extra_env() { return {{"MORVA_LITE_ALLOW_COMMANDS", "1"}}; }

 protected:
  // The backend and the model server are shared by the tests of this suite, so unused replies,
  // counted requests and changed settings would leak from one test to the next. Tests that count
  // requests rely on this reset. If the ASSERT fails, the test body does not run.
  void SetUp() override {
    ollama_->clear_chats();
    ollama_->clear_requests();
    ASSERT_EQ(backend_->post("/api/approvals", ALL_ALLOWED).status, 200);
    test::write_text(backend_->workspace() / "notes.txt", "старая строка\n");
  }

  // Posts one category only; the others keep their values. The ASSERT leaves just this helper, so
  // a test goes on after a failure here, though it is reported.
  static void ask_for(const char* category) {
    auto r = backend_->post("/api/approvals", {{category, "ask"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Reads the record from disk, not through the API, so it shows what was saved. Call it once the
  // turn has ended.
  static Json stored_chat(const std::string& id) {
    return Json::parse(test::read_text(backend_->workspace() / ".morva-lite/users/local/chats" / (id + ".json")));
  }
  static std::string notes() { return test::read_text(backend_->workspace() / "notes.txt"); }
  // Takes JSON values so that the id can be passed on just as the event gave it. The response is
  // returned unchecked, since several tests expect a refusal.
  static test::HttpResponse decide(const std::string& chat, const Json& id, const Json& approve) {
    return backend_->post("/api/chat/approve", {{"session_id", chat}, {"id", id}, {"approve", approve}});
  }
  // A turn whose model writes notes.txt, then says "Готово."
  static void push_write() {
    // The first reply asks for the write, the second answers the request that follows the call's
    // result. When a turn is stopped in between, the second stays queued until the next SetUp
    // clears it.
    ollama_->push_chat(ChatTurn{{"Пишу."}, {{"write_file", R"({"path": "notes.txt", "content": "новая строка\n"})", "call_write"}}});
    ollama_->push_chat(ChatTurn{{"Готово."}, {}});
  }

};

TEST_F(Approvals, SettingsDefaultToAllowAndABadValueChangesNothing) {
  EXPECT_EQ(backend_->get("/api/approvals").json(), ALL_ALLOWED);
  auto changed = backend_->post("/api/approvals", {{"commands", "ask"}});
  ASSERT_EQ(changed.status, 200);
  // Only the posted category may differ from the base; the response and a later GET must both show
  // the full set.
  Json expected = ALL_ALLOWED;
  expected["commands"] = "ask";
  EXPECT_EQ(changed.json(), expected);
  EXPECT_EQ(backend_->get("/api/approvals").json(), expected);

  // A body is refused as a whole. In the mixed row web_search has a valid value, yet it must still
  // read "allow" afterwards, which the comparison of the full settings in the loop checks.
  const Json bad[] = {
      {{"writes", "maybe"}},
      {{"writes", true}},
      {{"writes", nullptr}},
      {{"web_search", "ask"}, {"commands", "ASK"}},  // one good value does not pass alone
      {{"everything", "ask"}},
  };
  for (const Json& body : bad) {
    auto r = backend_->post("/api/approvals", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_TRUE(has_cyrillic(r.json().value("error", ""))) << r.body;
    EXPECT_EQ(backend_->get("/api/approvals").json(), expected) << body.dump();
  }
}

TEST_F(Approvals, AnApprovedWriteRunsAndTheQuestionIsAnsweredOnce) {
  ask_for("writes");
  push_write();
  EventStream s(backend_->port(), {{"message", "Перепиши notes.txt"}});
  // Reading stops at the named event, which is then the last one. Should the turn end early, the
  // last event is a different one, so the ASSERT checks the name and prints its data.
  std::vector<Event> events = s.until("approval");
  ASSERT_EQ(events.back().name, "approval") << events.back().data.dump();
  std::string chat = events.at(0).data["chat"]["id"];
  Json question = events.back().data;
  EXPECT_EQ(question["tool"], "write_file");
  EXPECT_EQ(question["step"], 0);
  // The preview holds the file's present text beside the proposed one, while the file on disk is
  // still unchanged.
  EXPECT_EQ(question["preview"],
            Json({{"path", "notes.txt"}, {"old", "старая строка\n"}, {"new", "новая строка\n"}}));
  EXPECT_EQ(find_event(events, "tool_start"), nullptr) << "the call waits before it starts";
  EXPECT_EQ(notes(), "старая строка\n");
  // The chat must return the very question the stream sent, id included, because a page opened
  // later has no other copy of it.
  EXPECT_EQ(backend_->get("/api/chats/" + chat).json()["pending_approval"], question);

  // The decision arrives on a separate request while the stream stays open; the same stream then
  // carries approval_end, the tool's events and done.
  auto r = decide(chat, question["id"], true);
  ASSERT_EQ(r.status, 200) << r.body;
  auto rest = s.all();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().name, "done");
  const Event* end = find_event(rest, "approval_end");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->data["id"], question["id"]);
  EXPECT_EQ(end->data["approved"], true);
  const Event* tool_end = find_event(rest, "tool_end");
  ASSERT_NE(tool_end, nullptr);
  EXPECT_EQ(tool_end->data["ok"], true);
  EXPECT_EQ(notes(), "новая строка\n");

  // The opposite answer is sent on purpose: a question that was already decided gives 409, and the
  // write that ran stays.
  auto again = decide(chat, question["id"], false);
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(has_cyrillic(again.json().value("error", ""))) << again.body;
  Json reopened = backend_->get("/api/chats/" + chat).json();
  EXPECT_TRUE(reopened["pending_approval"].is_null());
  EXPECT_EQ(reopened["running"], false);
}

TEST_F(Approvals, ADeclinedWriteLeavesTheFileAndTheModelIsToldSo) {
  ask_for("writes");
  push_write();
  EventStream s(backend_->port(), {{"message", "Перепиши notes.txt"}});
  std::vector<Event> events = s.until("approval");
  ASSERT_EQ(events.back().name, "approval");
  std::string chat = events.at(0).data["chat"]["id"];
  ASSERT_EQ(decide(chat, events.back().data["id"], false).status, 200);
  auto rest = s.all();
  ASSERT_FALSE(rest.empty());
  // Declining ends the call, not the turn: the model gets another request and its second reply
  // becomes the answer.
  EXPECT_EQ(rest.back().name, "done") << rest.back().data.dump();
  EXPECT_EQ(rest.back().data["answer"], "Готово.");
  const Event* end = find_event(rest, "approval_end");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->data["approved"], false);
  EXPECT_EQ(notes(), "старая строка\n");

  // The model's next request carries the refusal as the call's result.
  auto sent = ollama_->requests_to("/v1/chat/completions");
  // One request asked for the write and one followed the refusal; SetUp cleared the requests of
  // earlier tests.
  ASSERT_EQ(sent.size(), 2u);
  Json last = sent[1].json()["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["tool_call_id"], "call_write");
  // The content of a tool message is itself JSON text, so it is parsed a second time.
  Json result = Json::parse(last["content"].get<std::string>());
  EXPECT_EQ(result["ok"], false);
  // With position 0, rfind tests for a prefix: the error must begin with these words, whatever
  // follows them.
  EXPECT_EQ(result["error"].get<std::string>().rfind("Пользователь отклонил", 0), 0u) << result.dump();

  // Message 0 is the user's and message 1 the answer. The declined call is kept as a step with its
  // own mark, which sets it apart from a call that ran and failed.
  Json step = stored_chat(chat)["messages"][1]["steps"][0];
  EXPECT_EQ(step["tool"], "write_file");
  EXPECT_EQ(step["ok"], false);
  EXPECT_EQ(step["declined"], true);
  EXPECT_TRUE(has_cyrillic(step["summary"].get<std::string>())) << step.dump();
}

// Each category asks with its own preview; a category left on "allow", and
// tools outside every category, never ask.
TEST_F(Approvals, EachCategoryAsksWithItsPreview) {
  test::write_text(backend_->workspace() / "src/app.txt", "alpha beta\n");
  // A patch shows the whole current text with the find and replace strings. For a new file, and
  // for a path that leads out of the project, old is null. A command without a cwd is shown with
  // ".", the project folder.
  struct Case {
    const char* category;
    const char* tool;
    const char* arguments;
    Json preview;
  } cases[] = {
      {"writes", "patch_file", R"({"path": "src/app.txt", "find": "alpha", "replace": "gamma"})",
       {{"path", "src/app.txt"}, {"old", "alpha beta\n"}, {"find", "alpha"}, {"replace", "gamma"}}},
      {"writes", "write_file", R"({"path": "fresh/new.txt", "content": "x"})",
       {{"path", "fresh/new.txt"}, {"old", nullptr}, {"new", "x"}}},
      {"writes", "write_file", R"({"path": "../outside.txt", "content": "x"})",
       {{"path", "../outside.txt"}, {"old", nullptr}, {"new", "x"}}},
      {"commands", "run_command", R"({"command": "touch ran.txt", "cwd": "src"})",
       {{"command", "touch ran.txt"}, {"cwd", "src"}}},
      {"commands", "run_command", R"({"command": "touch ran.txt"})", {{"command", "touch ran.txt"}, {"cwd", "."}}},
      {"web_search", "web_search", R"({"query": "погода в Казани"})", {{"query", "погода в Казани"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // SetUp runs once per test, not per row, so the category set by the previous row has to be put
    // back here; otherwise a later row could pass thanks to the wrong setting.
    ASSERT_EQ(backend_->post("/api/approvals", ALL_ALLOWED).status, 200);
    ask_for(c.category);
    ollama_->clear_chats();
    // Both calls come in one reply. list_files belongs to no category and runs first as step 0, so
    // the question has to name step 1.
    ollama_->push_chat(ChatTurn{{}, {{"list_files", R"({"path": "."})", "call_list"}, {c.tool, c.arguments, "call_x"}}});
    ollama_->push_chat(ChatTurn{{"Ладно."}, {}});
    EventStream s(backend_->port(), {{"message", "Сделай"}});
    std::vector<Event> events = s.until("approval");
    ASSERT_EQ(events.back().name, "approval");
    const Event* listed = find_event(events, "tool_end");
    ASSERT_NE(listed, nullptr) << "list_files ran without asking";
    EXPECT_EQ(listed->data["tool"], "list_files");
    Json question = events.back().data;
    EXPECT_EQ(question["tool"], c.tool);
    EXPECT_EQ(question["step"], 1);
    EXPECT_EQ(question["preview"], c.preview);
    // Every row is declined, so no command or web search is started, and the file checks after the
    // loop can prove that nothing ran.
    ASSERT_EQ(decide(events.at(0).data["chat"]["id"], question["id"], false).status, 200);
    auto rest = s.all();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().name, "done");
  }
  EXPECT_EQ(test::read_text(backend_->workspace() / "src/app.txt"), "alpha beta\n");
  EXPECT_FALSE(fs::exists(backend_->workspace() / "fresh"));
  EXPECT_FALSE(fs::exists(backend_->workspace() / "src/ran.txt"));
  EXPECT_FALSE(fs::exists(backend_->workspace() / "ran.txt"));
}

TEST_F(Approvals, AQuestionOutlivesItsPageAndIsDecidedFromTheReopenedChat) {
  ask_for("writes");
  push_write();
  // The backend's error output grows over the whole suite, and another test may have logged a
  // stop. The search at the end starts at this offset, so only this turn's lines count.
  std::size_t stopped_before = backend_->stderr_text().size();
  std::string chat;
  Json question;
  {
    // The inner scope ends the client's side of the stream before the decision; the chat id and
    // the question are declared outside because the later steps need them.
    EventStream s(backend_->port(), {{"message", "Перепиши notes.txt"}});
    std::vector<Event> events = s.until("approval");
    ASSERT_EQ(events.back().name, "approval");
    chat = events.at(0).data["chat"]["id"];
    question = events.back().data;
    s.close();  // the page was reloaded
  }
  // The reopened chat finds the turn still running and its question.
  Json reopened = backend_->get("/api/chats/" + chat).json();
  EXPECT_EQ(reopened["running"], true);
  EXPECT_EQ(reopened["pending_approval"], question);
  ASSERT_EQ(decide(chat, question["id"], true).status, 200);

  // The turn goes on without its client and saves the whole answer.
  for (int i = 0; i < 3000 && backend_->get("/api/chats/" + chat).json()["running"] == true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 3000 polls with 10 ms sleeps, roughly 30 seconds plus the
  // requests. This fresh read tells a finished turn from one that ran out of time.
  Json record = backend_->get("/api/chats/" + chat).json();
  ASSERT_EQ(record["running"], false) << "the turn never ended";
  EXPECT_EQ(notes(), "новая строка\n");
  Json stored = stored_chat(chat);
  ASSERT_EQ(stored["messages"].size(), 2u);
  EXPECT_EQ(stored["messages"][1]["content"], "Готово.");
  // An answer that was cut short carries "ended"; its absence shows that losing the client did not
  // count as a stop.
  EXPECT_FALSE(stored["messages"][1].contains("ended")) << stored["messages"][1].dump();
  EXPECT_EQ(stored["messages"][1]["steps"][0]["ok"], true);
  EXPECT_EQ(backend_->stderr_text().find("the turn was stopped", stopped_before), std::string::npos);
}

TEST_F(Approvals, StopWhileWaitingSavesTheAnswerAndTheCallDoesNotRun) {
  ask_for("writes");
  push_write();
  EventStream s(backend_->port(), {{"message", "Перепиши notes.txt"}});
  std::vector<Event> events = s.until("approval");
  ASSERT_EQ(events.back().name, "approval");
  std::string chat = events.at(0).data["chat"]["id"];
  Json question = events.back().data;
  // Stop has to wake a turn that is waiting for the user, not for the model. "stopping" is true
  // because it found a running turn.
  EXPECT_EQ(backend_->post("/api/chat/stop", {{"session_id", chat}}).json()["stopping"], true);
  auto rest = s.all();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().name, "stopped");
  EXPECT_EQ(find_event(rest, "tool_start"), nullptr);
  EXPECT_EQ(notes(), "старая строка\n");
  EXPECT_EQ(decide(chat, question["id"], true).status, 409) << "a stopped turn takes no decision";
  EXPECT_EQ(notes(), "старая строка\n");

  Json stored = stored_chat(chat);
  EXPECT_EQ(stored["messages"][1]["ended"], "stopped");
  // A call that never started leaves no step.
  EXPECT_EQ(stored["messages"][1]["steps"].size(), 0u);
  // The history kept for the model still gets a result for call_write. A tool call without its
  // result would leave that history incomplete for the next request to the chat API.
  Json last = stored["llm_messages"].back();
  EXPECT_EQ(last["tool_call_id"], "call_write");
  EXPECT_NE(last["content"].get<std::string>().find("Не выполнено"), std::string::npos) << last.dump();
  // The second scripted reply was never asked for: the stop ends the turn without telling the
  // model.
  EXPECT_EQ(ollama_->requests_to("/v1/chat/completions").size(), 1u);
}

TEST_F(Approvals, ADecisionThatDoesNotFitIsRefusedAndTheQuestionStays) {
  ask_for("writes");
  push_write();
  // A real chat with no turn running. Sending it the right question id must give 409, while an
  // unknown id sent to the right chat gives 404.
  Json other = backend_->post("/api/chats", {{"title", "Другой"}}).json();
  EventStream s(backend_->port(), {{"message", "Перепиши notes.txt"}});
  std::vector<Event> events = s.until("approval");
  ASSERT_EQ(events.back().name, "approval");
  std::string chat = events.at(0).data["chat"]["id"];
  Json id = events.back().data["id"];
  // The other rows give 400: approve must be a JSON boolean, so "да" fails, and none of the three
  // fields may be left out.
  struct Case {
    Json body;
    int status;
  } cases[] = {
      {{{"session_id", chat}, {"id", "approval_0000000000000000"}, {"approve", true}}, 404},
      {{{"session_id", other["id"]}, {"id", id}, {"approve", true}}, 409},
      {{{"session_id", chat}, {"id", id}, {"approve", "да"}}, 400},
      {{{"session_id", chat}, {"id", id}}, 400},
      {{{"session_id", chat}, {"approve", true}}, 400},
      {{{"id", id}, {"approve", true}}, 400},
  };
  for (const Case& c : cases) {
    auto r = backend_->post("/api/chat/approve", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_TRUE(has_cyrillic(r.json().value("error", ""))) << r.body;
  }
  // After all the refusals the same question must still be waiting, so the proper decision below
  // can run the write.
  EXPECT_EQ(backend_->get("/api/chats/" + chat).json()["pending_approval"]["id"], id);
  EXPECT_EQ(notes(), "старая строка\n");
  ASSERT_EQ(decide(chat, id, true).status, 200);
  auto rest = s.all();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().name, "done");
  EXPECT_EQ(notes(), "новая строка\n");
}

// The whole answer cannot show a question: the call does not run and the
// model is told why.
TEST_F(Approvals, TheWholeAnswerDoesNotRunACallThatWantsApproval) {
  ask_for("writes");
  push_write();
  auto r = backend_->post("/api/chat", {{"message", "Перепиши notes.txt"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  // The refused call is still listed as a step, with ok false, and the request as a whole succeeds
  // with 200.
  ASSERT_EQ(body["steps"].size(), 1u);
  EXPECT_EQ(body["steps"][0]["ok"], false);
  EXPECT_EQ(notes(), "старая строка\n");
  auto sent = ollama_->requests_to("/v1/chat/completions");
  // The turn goes on after the refusal: the second request carries the reason as the call's
  // result.
  ASSERT_EQ(sent.size(), 2u);
  std::string result = sent[1].json()["messages"].back()["content"];
  EXPECT_NE(result.find("требует подтверждения"), std::string::npos) << result;
}

// Two projects hold a chat of the same id (a cloned repository may ship
// one with any id). A streamed turn waits for approval in each at once;
// a Stop and a decision for one project's chat reach that turn only, and a
// Stop of the saved project's chat (which has none of that id) reaches
// neither.
TEST_F(Approvals, TheSameChatIdInTwoProjectsAreTwoTurns) {
  ask_for("writes");
  const std::string chat = "5a5e1d00-0000-4000-8000-000000000001";
  // Both folders lie apart from the workspace, which stays the saved project, so three projects
  // are in play.
  const fs::path projects[] = {backend_->root() / "same-id" / "one", backend_->root() / "same-id" / "two"};
  for (const fs::path& project : projects) {
    test::write_text(project / "notes.txt", "старая строка\n");
    test::write_text(project / ".morva-lite/users/local/chats" / (chat + ".json"),
                     Json({{"id", chat}, {"title", project.filename().string()}, {"messages", Json::array()}}).dump());
  }
  // Adds the chat and the project to a copy of the body. Requests sent without this helper have no
  // project_path and so go to the saved project.
  auto in = [&](int i, Json body) {
    body["session_id"] = chat;
    body["project_path"] = projects[i].string();
    return body;
  };
  // Queues only the write call, unlike push_write. Both turns draw on one queue, so a "Готово."
  // queued for the first turn would be taken by the second turn's first request.
  auto write_call = [] {
    ollama_->push_chat(ChatTurn{{"Пишу."}, {{"write_file", R"({"path": "notes.txt", "content": "новая строка\n"})", "call_write"}}});
  };
  write_call();
  EventStream one(backend_->port(), in(0, {{"message", "Перепиши notes.txt"}}));
  std::vector<Event> one_events = one.until("approval");
  ASSERT_EQ(one_events.back().name, "approval") << one_events.back().data.dump();
  write_call();
  EventStream two(backend_->port(), in(1, {{"message", "Перепиши notes.txt"}}));
  std::vector<Event> two_events = two.until("approval");
  ASSERT_EQ(two_events.back().name, "approval") << "not refused as a second turn of one chat: "
                                                << two_events.back().data.dump();
  Json question_one = one_events.back().data, question_two = two_events.back().data;

  // The saved project has no such chat: its Stop reaches no turn.
  EXPECT_EQ(backend_->post("/api/chat/stop", {{"session_id", chat}}).json()["stopping"], false);
  // The question id is right, but without a project_path the chat is looked up in the saved
  // project, where no turn waits.
  EXPECT_EQ(decide(chat, question_one["id"], true).status, 409);

  // Project two's Stop stops project two's turn only.
  EXPECT_EQ(backend_->post("/api/chat/stop", in(1, Json::object())).json()["stopping"], true);
  std::vector<Event> rest_two = two.all();
  ASSERT_FALSE(rest_two.empty());
  EXPECT_EQ(rest_two.back().name, "stopped");
  // The stopped turn's question is gone, even when the right project is named.
  EXPECT_EQ(backend_->post("/api/chat/approve", in(1, {{"id", question_two["id"]}, {"approve", true}})).status, 409);

  // Project one's turn still waits on its question, as its reopened chat says.
  ASSERT_EQ(backend_->post("/api/projects/open", {{"path", projects[0].string()}}).status, 200);
  Json reopened = backend_->get("/api/chats/" + chat).json();
  EXPECT_EQ(reopened["running"], true);
  EXPECT_EQ(reopened["pending_approval"], question_one);
  ASSERT_EQ(backend_->post("/api/projects/open", {{"path", projects[1].string()}}).status, 200);
  reopened = backend_->get("/api/chats/" + chat).json();
  EXPECT_EQ(reopened["running"], false);
  EXPECT_TRUE(reopened["pending_approval"].is_null());
  // Makes the workspace the saved project again. The decision for project one therefore has to
  // find its turn through project_path alone, and later tests find the project they expect.
  ASSERT_EQ(backend_->post("/api/projects/open", {{"path", backend_->workspace().string()}}).status, 200);

  // Its decision, for project one, runs project one's write only.
  ollama_->push_chat(ChatTurn{{"Готово."}, {}});
  // The last reply was queued just before this, when the second turn had already ended, so only
  // project one's turn can take it.
  auto r = backend_->post("/api/chat/approve", in(0, {{"id", question_one["id"]}, {"approve", true}}));
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<Event> rest_one = one.all();
  ASSERT_FALSE(rest_one.empty());
  EXPECT_EQ(rest_one.back().name, "done");
  EXPECT_EQ(test::read_text(projects[0] / "notes.txt"), "новая строка\n");
  EXPECT_EQ(test::read_text(projects[1] / "notes.txt"), "старая строка\n");
  EXPECT_EQ(notes(), "старая строка\n") << "the saved project is untouched";
  // Each answer went into its own project's chat file.
  for (int i = 0; i < 2; ++i) {
    Json stored = Json::parse(test::read_text(projects[i] / ".morva-lite/users/local/chats" / (chat + ".json")));
    ASSERT_EQ(stored["messages"].size(), 2u) << stored.dump();
    // The default is null, so project one's answer must have no "ended" at all, while project
    // two's says "stopped". Both files began with no messages, so two means one question and one
    // answer.
    EXPECT_EQ(stored["messages"][1].value("ended", Json()), i == 0 ? Json() : Json("stopped"));
  }
}

}  // namespace
}  // namespace halvane
