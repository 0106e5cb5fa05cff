// One chat turn in process against the scripted model server: the loop's
// requests, the step limit and its final answer, history rules, titles, and
// the records the turn stores.
#include "agent/chat_turn.h"

#include <gtest/gtest.h>

#include "agent/conversation.h"
#include "agent/prompts.h"
#include "core/users.h"
#include "support/scripted_ollama.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "workspace/chat_store.h"

namespace halvane {
namespace {

using test::ChatTurn;
using test::ScriptedOllama;
using test::set_full_access;
using test::status_of;

// Runs each turn against the scripted server with "coder:1" as the model and a fresh, empty
// project folder as the saved workspace. Turns that pass no project_path therefore work in root_,
// and tests put files there before asking about them.
class ChatTurnTest : public ::testing::Test {
 protected:
  ChatTurnTest() : fx_({{"OLLAMA_BASE_URL", ollama_.base_url()}, {"MORVA_LITE_MODEL", "coder:1"}}) {
    root_ = fx_.tmp() / "proj";
    fs::create_directories(root_);
    rq.set_saved_workspace(root_);
  }
  // The parsed bodies of the completion requests in the order they were sent. Tests that run
  // several turns call clear_requests() in between, or the counts would include earlier turns.
  std::vector<Json> chat_requests() {
    std::vector<Json> out;
    for (const auto& r : ollama_.requests_to("/v1/chat/completions")) out.push_back(r.json());
    return out;
  }
  static ChatTurn text(std::string t) { return ChatTurn{{std::move(t)}, {}}; }
  // A model step that says a sentence and calls list_files once. The sentence lets tests see what
  // becomes of text that comes with a call. `path` is pasted into the JSON arguments without
  // escaping, so it must hold no quotes or backslashes.
  static ChatTurn calls_list(const std::string& path) {
    ChatTurn t;
    t.pieces = {"Смотрю файлы."};
    t.tool_calls = {{"list_files", "{\"path\": \"" + path + "\"}", ""}};
    return t;
  }

  // Must stay above fx_: members are constructed in the order of declaration, and fx_'s
  // initializer already asks this server for its URL.
  ScriptedOllama ollama_;
  test::SettingsFixture fx_;
  RequestScope rq;
  fs::path root_;
};

TEST(ChatHistory, TrimKeepsTheSystemMessageAndTheLatest) {
  Json list = Json::array();
  for (int i = 0; i < 6; ++i) list.push_back({{"role", i ? "user" : "system"}, {"content", std::to_string(i)}});
  // From "0" to "5" a limit of 4 keeps "0" and the last three, "3", "4" and "5". Plainly taking
  // the last four would start at "2" and lose the system message.
  Json cut = trim_session(list, 4);
  ASSERT_EQ(cut.size(), 4u);
  EXPECT_EQ(cut[0]["content"], "0");
  EXPECT_EQ(cut[1]["content"], "3");
  EXPECT_EQ(cut[3]["content"], "5");
  // A list exactly as long as the limit comes back unchanged.
  Json short_list(list.begin(), list.begin() + 4);
  EXPECT_EQ(trim_session(short_list, 4), short_list);
}

TEST(ChatHistory, RebuildFromVisibleKeepsOnlyTexts) {
  test::SettingsFixture fx;
  RequestScope rq;
  // Of the five entries two survive: the blank answer, the tool message and the bare string are
  // dropped, and the kept answer loses its steps. With the system message in front that makes
  // three.
  Json visible = Json::parse(R"([
    {"role": "user", "content": "  Вопрос  ", "task_tags": ["tests", "nope"], "attachments": []},
    {"role": "assistant", "content": "Ответ", "steps": [{"tool": "read_file"}]},
    {"role": "assistant", "content": "   "},
    {"role": "tool", "content": "x"},
    "junk"
  ])");
  Json rebuilt = llm_messages_from_visible(rq, visible, "Подсказка");
  ASSERT_EQ(rebuilt.size(), 3u);
  EXPECT_EQ(rebuilt[0], Json({{"role", "system"}, {"content", "Подсказка"}}));
  // The text is trimmed and the unknown tag "nope" is gone, so the content equals one built from
  // "tests" alone.
  EXPECT_EQ(rebuilt[1]["content"], build_user_content(rq, "Вопрос", Json::parse(R"(["tests"])")));
  EXPECT_EQ(rebuilt[2], Json({{"role", "assistant"}, {"content", "Ответ"}}));
}

TEST_F(ChatTurnTest, AnAnswerWithoutCallsIsOneRequest) {
  ollama_.push_chat(text("Привет!"));
  Json out = chat_agent(rq, {{"message", "  Здравствуй  "}, {"current_file", "src/a.cc"}});
  EXPECT_EQ(test::keys_of(out),
            (std::vector<std::string>{"session_id", "chat", "model", "answer", "steps", "workspace", "timestamp"}));
  EXPECT_EQ(out["answer"], "Привет!");
  EXPECT_EQ(out["model"], "coder:1");
  EXPECT_EQ(out["steps"], Json::array());
  EXPECT_EQ(out["workspace"], root_.string());
  auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].contains("tools"));
  // The open file is added only to what the model reads; the visible message checked below holds
  // the trimmed question without it.
  EXPECT_EQ(requests[0]["messages"].back()["content"], "Здравствуй\n\nТекущий файл в интерфейсе: src/a.cc");

  Json chat = load_chat_record(rq, out["session_id"].get<std::string>(), system_prompt(rq));
  EXPECT_EQ(chat["title"], "Здравствуй");
  ASSERT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(test::keys_of(chat["messages"][0]),
            (std::vector<std::string>{"role", "content", "timestamp", "task_tags", "attachments"}));
  EXPECT_EQ(chat["messages"][0]["content"], "Здравствуй");
  EXPECT_EQ(test::keys_of(chat["messages"][1]),
            (std::vector<std::string>{"role", "content", "timestamp", "model", "steps", "thoughts"}));
  EXPECT_EQ(chat["messages"][1]["thoughts"], Json::array());
  // The system message, the question and the answer.
  EXPECT_EQ(chat["llm_messages"].size(), 3u);
}

TEST_F(ChatTurnTest, CallsInEveryStepEndWithOneRequestWithoutTools) {
  test::write_text(root_ / "a.txt", "x");
  // Three calls use up the limit of 3, which is given as a string here. The fourth reply answers
  // the request without tools, and as it is empty the turn falls back to its fixed text.
  for (int i = 0; i < 3; ++i) ollama_.push_chat(calls_list("."));
  ollama_.push_chat(text(""));
  Json out = chat_agent(rq, {{"message", "Что в проекте?"}, {"max_steps", "3"}});
  auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(requests[i].contains("tools")) << i;
  EXPECT_FALSE(requests[3].contains("tools"));
  EXPECT_EQ(requests[3]["messages"].back()["content"], FINAL_ANSWER_PROMPT);
  EXPECT_EQ(out["answer"], FINAL_ANSWER_FALLBACK);
  ASSERT_EQ(out["steps"].size(), 3u);
  EXPECT_EQ(out["steps"][0]["tool"], "list_files");
  EXPECT_EQ(out["steps"][0]["ok"], true);
  Json chat = load_chat_record(rq, out["session_id"].get<std::string>(), system_prompt(rq));
  // One thought for each step: the text that came with a call is kept as a draft and does not
  // become the answer.
  EXPECT_EQ(chat["messages"][1]["thoughts"].size(), 3u);
  EXPECT_EQ(chat["messages"][1]["thoughts"][0], Json({{"kind", "draft"}, {"content", "Смотрю файлы."}}));
  // The final prompt stays in the stored conversation.
  const Json& stored = chat["llm_messages"];
  EXPECT_EQ(stored[stored.size() - 2]["content"], FINAL_ANSWER_PROMPT);
}

TEST_F(ChatTurnTest, CallsWrittenInTheTextRunLikeNativeOnes) {
  test::write_text(root_ / "notes.md", "заметки");
  // The call comes as a fenced JSON block in the answer text, with no native tool call beside it,
  // so the turn has to find it in the text.
  ollama_.push_chat(text("```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"notes.md\"}}\n```"));
  ollama_.push_chat(text("В файле заметки."));
  Json out = chat_agent(rq, {{"message", "Прочитай notes.md"}});
  ASSERT_EQ(out["steps"].size(), 1u);
  EXPECT_EQ(out["steps"][0]["tool"], "read_file");
  EXPECT_EQ(out["steps"][0]["ok"], true);
  EXPECT_EQ(out["answer"], "В файле заметки.");
  auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request replays the call in the native shape, followed by its result. The assistant
  // message is therefore second from the end and the tool message last.
  const Json& sent = requests[1]["messages"];
  EXPECT_EQ(sent[sent.size() - 2]["tool_calls"][0]["function"]["name"], "read_file");
  EXPECT_EQ(sent.back()["role"], "tool");
  EXPECT_NE(sent.back()["content"].get<std::string>().find("заметки"), std::string::npos);
}

// The final answer without text, whether the server sent no choices or an
// empty one, says there is none (the last step's text only introduced a call).
TEST_F(ChatTurnTest, AFinalAnswerWithoutTextIsTheFallback) {
  // With a limit of 1 the first reply uses the only step, so the malformed reply meets the final
  // request. There it gives the fallback text, whereas in a step with tools a reply without
  // choices fails the turn with 502.
  for (const Json& reply : {Json::parse(R"({"choices": []})"), Json::parse(R"({"choices": [{"message": {}}]})")}) {
    ollama_.push_chat(calls_list("."));
    ollama_.push_chat_reply(test::ScriptedReply::json(reply));
    Json out = chat_agent(rq, {{"message", "x"}, {"max_steps", 1}});
    EXPECT_EQ(out["answer"], FINAL_ANSWER_FALLBACK) << reply.dump();
  }
}

TEST_F(ChatTurnTest, MaxStepsIsReadClampedAndChecked) {
  struct Case {
    Json value;
    std::size_t requests_with_tools;
  } cases[] = {{Json(100), 14}, {Json(-3), 1}, {Json(2.9), 2}, {Json(0), 8}, {Json(""), 8}};
  for (const auto& c : cases) {
    ollama_.clear_requests();
    // Exactly the answers the limit allows, then the final answer: a loop
    // that asked once more would get "ok" with tools, and be counted.
    for (std::size_t i = 0; i < c.requests_with_tools; ++i) ollama_.push_chat(calls_list("."));
    ollama_.push_chat(text("итог"));
    Json out = chat_agent(rq, {{"message", "x"}, {"max_steps", c.value}});
    std::size_t with_tools = 0;
    for (const auto& r : chat_requests()) with_tools += r.contains("tools");
    EXPECT_EQ(with_tools, c.requests_with_tools) << c.value.dump();
    EXPECT_EQ(out["answer"], "итог") << c.value.dump();
  }
}

TEST_F(ChatTurnTest, FailuresAndTheirStatuses) {
  std::string message;
  EXPECT_EQ(status_of([&] { chat_agent(rq, {{"message", " \n "}}); }, &message), 400);
  EXPECT_EQ(message, "message is required");
  EXPECT_EQ(status_of([&] { chat_agent(rq, {{"message", "x"}, {"project_path", "/no/such/dir"}}); }, &message), 404);
  EXPECT_EQ(message, "Project folder not found: /no/such/dir");
  // A limit that is no number throws std::invalid_argument instead of an error with a status, so
  // status_of is not used here.
  EXPECT_THROW(chat_agent(rq, {{"message", "x"}, {"max_steps", "много"}}), std::invalid_argument);
  EXPECT_EQ(status_of([&] { chat_agent(rq, {{"message", "x"}, {"session_id", std::string(32, 'a')}}); }, &message), 404);

  ollama_.push_chat_reply(test::ScriptedReply::json(Json::parse(R"({"choices": []})")));
  EXPECT_EQ(status_of([&] { chat_agent(rq, {{"message", "Новая тема"}}); }, &message), 502);
  EXPECT_EQ(message, R"(Ollama returned no choices: {"choices":[]})");
  // The new chat was stored with its title and the question, before the model was asked.
  Json chats = list_chat_records(rq);
  bool found = false;
  // A count of 1 means that the question was stored and no answer followed it.
  for (const auto& c : chats)
    if (c["title"] == "Новая тема") found = c["message_count"] == 1;
  EXPECT_TRUE(found) << chats.dump();
}

TEST_F(ChatTurnTest, TheSystemPromptFollowsTheRequestAndTitlesStayUserChosen) {
  ollama_.push_chat(text("1"));
  Json first = chat_agent(rq, {{"message", "Первый"}});
  std::string id = first["session_id"];
  // The first turn named the chat after its message; once renamed, the second turn must leave the
  // title alone.
  rename_chat_record(rq, id, "Мой заголовок", system_prompt(rq));
  Json chat = load_chat_record(rq, id, system_prompt(rq));
  chat["llm_messages"].erase(chat["llm_messages"].begin());  // a stored conversation without system message
  save_chat_record(rq, chat);
  ollama_.clear_requests();
  ollama_.push_chat(text("2"));
  Json second = chat_agent(rq, {{"message", "Второй"}, {"session_id", id}});
  auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["messages"][0]["role"], "system");
  EXPECT_EQ(requests[0]["messages"][0]["content"], system_prompt(rq));
  EXPECT_EQ(second["chat"]["title"], "Мой заголовок");
}

// With a limit of 6, the stored conversation is trimmed only when the turn is saved. A cut between
// steps could part a tool call from its result.
TEST(ChatTurnLimits, ATurnSendsMoreThanTheLimitButStoresExactlyIt) {
  ScriptedOllama ollama;
  test::SettingsFixture fx(std::map<std::string, std::string>{{"OLLAMA_BASE_URL", ollama.base_url()},
                                                              {"MORVA_LITE_MAX_SESSION_MESSAGES", "6"}});
  RequestScope rq;
  Json chat = create_chat_record(rq, "t", system_prompt(rq));
  // Five old messages and the system message from create_chat_record() fill the limit of six
  // exactly.
  for (int i = 0; i < 5; ++i)
    chat["llm_messages"].push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "old " + std::to_string(i)}});
  save_chat_record(rq, chat);
  ChatTurn call;
  call.tool_calls = {{"list_files", "{}", ""}};
  ollama.push_chat(call);
  ollama.push_chat(ChatTurn{{"конец"}, {}});
  set_full_access(rq, true);  // list_files runs without a project
  chat_agent(rq, {{"message", "новое"}, {"session_id", chat["id"]}});
  auto requests = ollama.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json()["messages"].size(), 7u) << "six stored and the new message";
  // The seven from before, the assistant's call and the tool's result.
  EXPECT_EQ(requests[1].json()["messages"].size(), 9u) << "within a turn nothing is cut";
  // The final answer makes ten messages. Saving cuts them to the system message and the last five,
  // so the answer stays at index 5.
  Json stored = load_chat_record(rq, chat["id"].get<std::string>(), system_prompt(rq))["llm_messages"];
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[0]["role"], "system");
  EXPECT_EQ(stored[5]["content"], "конец");
}

}  // namespace
}  // namespace halvane
