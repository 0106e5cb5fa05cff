// The streamed chat end to end: the real backend against the scripted model
// server, read event by event as a browser would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/prompts.h"
#include "support/backend_process.h"
#include "support/event_stream.h"
#include "support/model_backend_suite.h"
#include "support/scripted_ollama.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::ChatTurn;
using test::ScriptedOllama;
using test::ScriptedReply;

using test::Event;
using test::EventStream;
using test::event_names;

// Each test queues the model's replies on `ollama_`, posts a turn to the backend and then compares
// up to three views of it: the events the client read, the chat file on disk and the requests the
// model server received. `backend_` and `ollama_` are shared by the tests of the suite, and this
// class clears nothing between them itself. So a test that counts requests calls
// `clear_requests()` first, and each turn needs one queued reply for every request it makes to the
// model.
class ChatStream : public test::ModelBackendSuite<ChatStream> {
 protected:
  // Returns only once the stream has ended, and the response head is lost with the temporary. A
  // test that checks the head or must act between events builds its own EventStream.
  static std::vector<Event> stream(const Json& body) { return EventStream(backend_->port(), body).all(); }
  // Reads the file rather than the API because the checks also need `llm_messages`, the
  // conversation as the model is sent it, which is kept apart from the `messages` shown to the
  // user.
  static Json stored_chat(const std::string& id) {
    return Json::parse(test::read_text(backend_->workspace() / ".morva-lite/users/local/chats" / (id + ".json")));
  }
  // The same `list_files` call in the two forms a model may use: written as JSON in the answer's
  // text, or as a proper tool call after some ordinary text. The two forms give different event
  // sequences.
  static ChatTurn list_call(bool as_text) {
    ChatTurn t;
    if (as_text) {
      // Neither piece is valid JSON alone; only joined do they give the call, so the backend has
      // to gather the text before it can recognise it.
      t.pieces = {"{\"name\": \"list_files\", ", "\"arguments\": {\"path\": \".\"}}"};
    } else {
      t.pieces = {"Смотрю."};
      t.tool_calls = {{"list_files", "{\"path\": \".\"}", ""}};
    }
    return t;
  }

};

TEST_F(ChatStream, ATurnWithoutToolsIsChatStatusTokensDone) {
  ollama_->push_chat(ChatTurn{{"При", "вет", "!"}, {}});
  // Kept as a named object because `head` is checked after the events are read.
  EventStream s(backend_->port(), {{"message", "Привет"}});
  auto events = s.all();
  EXPECT_NE(s.head.find("HTTP/1.0 200"), std::string::npos) << s.head;
  EXPECT_NE(s.head.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos) << s.head;
  // The head goes out before the answer's length is known, so no length may be promised.
  EXPECT_EQ(s.head.find("Content-Length"), std::string::npos) << s.head;
  // Three model pieces give three tokens: they are neither merged nor split on the way.
  EXPECT_EQ(event_names(events), (std::vector<std::string>{"chat", "status", "token", "token", "token", "done"}));
  // The step it is, of how many, and about how full the model's context is
  // (the scripted server does not say how large it is).
  EXPECT_EQ(events[1].data["status"], "thinking");
  EXPECT_EQ(events[1].data["step"], 1);
  // The request names no `max_steps`, so 8 is the limit the backend applies by itself.
  EXPECT_EQ(events[1].data["max_steps"], 8);
  EXPECT_GT(events[1].data["context_tokens"].get<int>(), 100) << "the system prompt alone is longer";
  EXPECT_TRUE(events[1].data["context_length"].is_null());
  EXPECT_EQ(events[3].data, Json({{"content", "вет"}}));
  const Json& done = events.back().data;
  EXPECT_EQ(done["answer"], "Привет!");
  // The whole key list is compared, so a field added to the "done" event has to be added here too.
  EXPECT_EQ(test::keys_of(done),
            (std::vector<std::string>{"session_id", "chat", "model", "answer", "steps", "workspace", "timestamp"}));
  Json chat = stored_chat(done["session_id"]);
  // The time announced to the client is the one saved with the chat, so the page and the file
  // agree.
  EXPECT_EQ(chat["updated_at"], done["timestamp"]);
  EXPECT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(events[0].data["chat"]["messages"].size(), 1u) << "the user's message is stored first";
}

// With one step allowed, the tool call uses it up. The backend then asks once more, without tools
// and with FINAL_ANSWER_PROMPT last, and the blank reply makes it put its own sentence in place of
// an answer. The second half runs the text form of the call with steps to spare.
TEST_F(ChatStream, ToolStepsWithTheLimitAndAnEmptyFinalAnswer) {
  ollama_->clear_requests();
  ollama_->push_chat(list_call(false));
  ollama_->push_chat(ChatTurn{{"  "}, {}});
  auto events = stream({{"message", "Что тут?"}, {"max_steps", 1}});
  auto sent = ollama_->requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].json().contains("tools"));
  EXPECT_EQ(sent[1].json()["messages"].back()["content"], FINAL_ANSWER_PROMPT);
  // The indexes used below follow this order: 5 and 6 are the tool's start and end, 7 the limit, 9
  // the model's blank piece and 10 the fallback sentence.
  EXPECT_EQ(event_names(events), (std::vector<std::string>{"chat", "status", "token", "tool_delta", "replace", "tool_start",
                                                     "tool_end", "step_limit", "replace", "token", "token", "done"}));
  // The model sent the arguments as a string; the event carries them parsed, as an object.
  EXPECT_EQ(events[5].data, Json({{"tool", "list_files"}, {"args", {{"path", "."}}}}));
  EXPECT_EQ(events[6].data["ok"], true);
  // The card can be opened to what the model was given.
  Json given = Json::parse(events[6].data["result"].get<std::string>());
  // `result` is a string that itself holds JSON, hence the second parse.
  EXPECT_TRUE(given["result"]["entries"].is_array()) << given.dump();
  EXPECT_EQ(events[7].data, Json({{"max_steps", 1}}));
  EXPECT_EQ(events[10].data["content"], "Не смог собрать финальный ответ из уже полученного контекста.");
  Json limited = stored_chat(events.back().data["session_id"])["messages"].back();
  EXPECT_EQ(limited["step_limit"], 1) << "the page offers fresh steps for this answer";
  EXPECT_EQ(events.back().data["answer"], "Не смог собрать финальный ответ из уже полученного контекста.");

  ollama_->push_chat(list_call(true));
  ollama_->push_chat(ChatTurn{{"Готово"}, {}});
  events = stream({{"message", "Ещё"}});
  // The call's text is first streamed as two tokens, then "replace" follows once it proves to be a
  // call. There is no "tool_delta" in this form, and a second "status" stands where the limited
  // turn had "step_limit".
  EXPECT_EQ(event_names(events), (std::vector<std::string>{"chat", "status", "token", "token", "replace", "tool_start",
                                                     "tool_end", "status", "token", "done"}));
}

// A reasoning model's "<think>" part streams as "reasoning" and is stored
// beside the answer, never in it nor in what the model is sent next; the
// answer keeps its figures.
TEST_F(ChatStream, ReasoningIsStoredApartWithTheAnswersFigures) {
  // The opening and closing tags arrive in different pieces, so the parser must remember between
  // pieces that it is inside the reasoning. The blank lines after the closing tag must not reach
  // the answer.
  ollama_->push_chat(ChatTurn{{"<think>Сначала", " подумаю</think>", "\n\nОтвет"}, {}});
  auto events = stream({{"message", "Вопрос с размышлением"}});
  EXPECT_EQ(event_names(events), (std::vector<std::string>{"chat", "status", "reasoning", "reasoning", "token", "done"}));
  EXPECT_EQ(events.back().data["answer"], "Ответ");
  Json chat = stored_chat(events.back().data["session_id"]);
  const Json& answer = chat["messages"].back();
  EXPECT_EQ(answer["content"], "Ответ");
  EXPECT_EQ(answer["reasoning"], "Сначала подумаю");
  EXPECT_EQ(chat["llm_messages"].back()["content"], "Ответ");
  const Json& figures = answer["figures"];
  // Matches the three pieces sent, the two of reasoning included; it is marked as estimated.
  EXPECT_EQ(figures["tokens"], 3);
  EXPECT_EQ(figures["estimated"], true);
  EXPECT_GT(figures["context_tokens"].get<int>(), 100);
  EXPECT_TRUE(figures["tokens_per_second"].is_null()) << "three pieces at once say nothing about speed";
  EXPECT_TRUE(figures["context_length"].is_null());
}

// An answer given when every step was used can go on: the model gets fresh
// steps and its tools, and the old and new text are kept as one answer.
TEST_F(ChatStream, AnAnswerThatUsedEveryStepGoesOnWithFreshSteps) {
  ollama_->push_chat(list_call(false));
  ollama_->push_chat(ChatTurn{{"Промежуточный итог"}, {}});
  // The tool call spends the single step and the second reply is the forced final answer, which is
  // what leaves `step_limit` on the stored message.
  std::string id = stream({{"message", "Разбери проект"}, {"max_steps", 1}}).back().data["session_id"];
  ASSERT_EQ(stored_chat(id)["messages"].back()["step_limit"], 1);

  ollama_->clear_requests();
  ollama_->push_chat(list_call(false));
  ollama_->push_chat(ChatTurn{{"Готово"}, {}});
  // Three steps are allowed and only two requests are made, so this turn ends below its limit and
  // the mark must disappear.
  auto events = stream({{"continue", true}, {"session_id", id}, {"max_steps", 3}});
  ASSERT_EQ(events.back().name, "done") << events.back().data.dump();
  auto sent = ollama_->requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].json().contains("tools")) << "the tools are back";
  // Going on after the step limit uses a different prompt from going on with an answer that was
  // cut off.
  EXPECT_EQ(sent[0].json()["messages"].back()["content"], CONTINUE_WORK_PROMPT);
  Json chat = stored_chat(id);
  ASSERT_EQ(chat["messages"].size(), 2u) << "still one question and one answer";
  const Json& answer = chat["messages"].back();
  // The two texts are joined by a blank line, since the first was complete in itself. The words
  // the model wrote before its tool calls are not part of the answer.
  EXPECT_EQ(answer["content"], "Промежуточный итог\n\nГотово");
  // One step from each turn: the continuation adds to the earlier steps instead of replacing them.
  EXPECT_EQ(answer["steps"].size(), 2u);
  EXPECT_FALSE(answer.contains("step_limit"));
}

TEST_F(ChatStream, EditingReplacesTheMessageAndWhatFollows) {
  ollama_->push_chat(ChatTurn{{"один"}, {}});
  std::string id = stream({{"message", "Первый вопрос"}}).back().data["session_id"];
  ollama_->push_chat(ChatTurn{{"два"}, {}});
  stream({{"message", "Второй"}, {"session_id", id}});
  // Indexes 0 and 2 are now the user's messages, 1 and 3 the answers; the edit cases below rely on
  // this.
  ASSERT_EQ(stored_chat(id)["messages"].size(), 4u);

  // Sends a turn that must be refused with a single "error" event, without even a "chat" event
  // before it. It uses EXPECT because gtest's ASSERT macros cannot return from a lambda that
  // yields a value; an empty stream gives a null Json, so the caller's comparison fails instead of
  // reading past the end.
  auto error_of = [&](const Json& body) {
    auto events = stream(body);
    EXPECT_EQ(event_names(events), std::vector<std::string>{"error"});
    return events.empty() ? Json() : events[0].data;
  };
  EXPECT_EQ(error_of({{"message", "x"}, {"session_id", id}, {"edit_message_index", 1}}),
            Json({{"status", 400}, {"error", "Only user messages can be edited"}}));
  // The first index past the end: four messages occupy 0 to 3.
  EXPECT_EQ(error_of({{"message", "x"}, {"session_id", id}, {"edit_message_index", 4}}),
            Json({{"status", 404}, {"error", "Message to edit was not found"}}));
  EXPECT_EQ(error_of({{"message", "x"}, {"session_id", id}, {"edit_message_index", "два"}}),
            Json({{"status", 400}, {"error", "edit_message_index must be a number"}}));
  EXPECT_EQ(error_of({{"message", "x"}, {"edit_message_index", 0}}),
            Json({{"status", 400}, {"error", "session_id is required for editing a message"}}));
  EXPECT_EQ(error_of({{"message", "   "}}), Json({{"status", 400}, {"error", "message is required"}}));

  ollama_->clear_requests();
  ollama_->push_chat(ChatTurn{{"заново"}, {}});
  // Editing message 0 drops all four old messages, leaving the new question and its answer.
  auto events = stream({{"message", "Новый первый"}, {"session_id", id}, {"edit_message_index", 0}});
  ASSERT_EQ(events.back().name, "done");
  Json chat = stored_chat(id);
  ASSERT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(chat["messages"][0]["content"], "Новый первый");
  EXPECT_EQ(chat["messages"][0]["edited"], true);
  // The title came from the first message, so editing that message renames the chat.
  EXPECT_EQ(chat["title"], "Новый первый");
  auto sent = ollama_->requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["messages"].size(), 2u) << "system and the new message only";
}

// The scripted server and this test run in step: the server's hook waits on `cv` until `seen`
// shows that the client has read the earlier tokens, and the reading loop raises `seen` and wakes
// it. `m` guards the state the two sides share.
TEST_F(ChatStream, EachTokenReachesTheClientBeforeTheNextIsSent) {
  std::mutex m;
  std::condition_variable cv;
  int seen = 0;
  bool late = false;
  ChatTurn turn{{"a", "b", "c", "d"}, {}};
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.pieces = ScriptedOllama::stream_body(turn);
  // Piece i + 1 of the model's stream is held until the client has read the
  // token of piece i: a server that buffered tokens would never get there.
  reply.before_piece = [&](std::size_t index) {
    std::unique_lock<std::mutex> lock(m);
    // Piece 0 goes out at once, piece 2 waits for two tokens. The stream's closing pieces carry no
    // token, so the count is capped at 4: without the cap, piece 5 would wait for a fifth token
    // that never comes.
    int want = static_cast<int>(std::min<std::size_t>(index, 4));
    // The time limit turns a withheld token into a failed check rather than a test that hangs. The
    // predicate also covers a token read before the wait began.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen >= want; })) late = true;
  };
  ollama_->push_chat_reply(reply);
  EventStream s(backend_->port(), {{"message", "буквы"}});
  std::string text;
  while (auto e = s.next()) {
    if (e->name == "token") {
      std::lock_guard<std::mutex> lock(m);
      ++seen;
      text += e->data["content"].get<std::string>();
      cv.notify_all();
    }
    if (e->name == "done") break;
  }
  EXPECT_EQ(text, "abcd");
  EXPECT_FALSE(late) << "a token was held back by the server";
}

TEST(ChatStreamServer, AnUnreachableModelServerIsAnErrorEvent) {
  BackendOptions options;
  // A port that was just found free, so nothing is expected to answer there.
  options.env["OLLAMA_BASE_URL"] = "http://127.0.0.1:" + std::to_string(test::free_port());
  BackendProcess backend(options);
  auto events = EventStream(backend.port(), {{"message", "Алло"}}).all();
  // The stream has already begun when the connection fails, so the failure can no longer be the
  // HTTP status; the 502 travels inside the event.
  ASSERT_EQ(event_names(events), (std::vector<std::string>{"chat", "status", "error"}));
  EXPECT_EQ(events[2].data["status"], 502);
  EXPECT_TRUE(events[2].data["error"].is_string());
}

TEST(ChatRoute, AnswersOnceAndHealthProbesTheModelServer) {
  ScriptedOllama ollama;
  BackendOptions options;
  options.env["OLLAMA_BASE_URL"] = ollama.base_url();
  BackendProcess backend(options);
  ollama.push_chat(ChatTurn{{"Ответ"}, {}});
  auto r = backend.post("/api/chat", {{"message", "Вопрос"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["answer"], "Ответ");
  // Unlike the streamed route, this one answers only when it is finished, so a refusal is a real
  // HTTP status.
  auto bad = backend.post("/api/chat", {{"message", ""}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "message is required");

  Json health = backend.get("/api/health").json();
  EXPECT_EQ(test::keys_of(health),
            (std::vector<std::string>{"project_name", "workspace", "project", "default_model", "vision_model",
                                      "web_search_enabled", "app_version", "update_manifest_url", "ollama_base_url",
                                      "model_api_key_configured", "requires_model_api_key", "allow_commands",
                                      "full_access", "server_time", "ollama"}));
  EXPECT_EQ(health["ollama"]["ok"], true);
  ollama.push_reply("GET", "/api/version", ScriptedReply::json(Json::object()));
  // A reply without a version still proves that the server is up: `ok` stays true and the version
  // is null.
  EXPECT_EQ(backend.get("/api/health").json()["ollama"], Json({{"ok", true}, {"version", nullptr}}));
  ollama.push_reply("GET", "/api/version", ScriptedReply::error(500, "boom"));
  Json failing = backend.get("/api/health").json()["ollama"];
  EXPECT_EQ(failing["ok"], false);
  EXPECT_TRUE(failing["error"].is_string());
}

TEST(SettingsRoute, SetsAndClearsTheKeyWithoutShowingIt) {
  // Another loopback address, which the backend treats as a remote server that requires a key, so
  // that rule can be tested on one machine.
  test::ScriptedOllama remote(0, "127.0.0.2");
  BackendOptions options;
  options.env["OLLAMA_BASE_URL"] = remote.base_url();
  BackendProcess backend(options);
  fs::path secrets = backend.data_dir() / "secrets.json";
  Json s = backend.get("/api/settings").json();
  EXPECT_EQ(test::keys_of(s),
            (std::vector<std::string>{"endpoint", "endpoint_source", "start_endpoint", "local_endpoint",
                                      "model_api_key_configured", "requires_model_api_key", "web_search_enabled",
                                      "update_manifest_url"}));
  EXPECT_EQ(s["requires_model_api_key"], true);
  EXPECT_EQ(s["model_api_key_configured"], false);
  // No key for a remote server: the health probe never leaves the machine.
  EXPECT_EQ(backend.get("/api/health").json()["ollama"]["ok"], false);
  EXPECT_TRUE(remote.requests_to("/api/version").empty());

  // A key of spaces only counts as no key.
  auto r = backend.post("/api/settings", {{"model_api_key", "   "}});
  EXPECT_EQ(r.json()["model_api_key_configured"], false);
  EXPECT_EQ(Json::parse(test::read_text(secrets)), Json::object()) << "written even when nothing changed";

  r = backend.post("/api/settings", {{"model_api_key", " sk-secret-1 "}});
  EXPECT_EQ(r.json()["model_api_key_configured"], true);
  EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);
  // The spaces around the key are trimmed before it is stored, and the probe below sends the
  // trimmed form.
  EXPECT_EQ(Json::parse(test::read_text(secrets))["model_api_key"], "sk-secret-1");
  EXPECT_EQ(backend.get("/api/health").json()["ollama"]["ok"], true);
  auto probes = remote.requests_to("/api/version");
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.back().header("X-Halvane-Key"), "sk-secret-1");

  // When one request both sets and clears the key, clearing wins, and the earlier key is removed
  // as well.
  r = backend.post("/api/settings", {{"model_api_key", "sk-new"}, {"clear_model_api_key", true}});
  EXPECT_EQ(r.json()["model_api_key_configured"], false);
  EXPECT_FALSE(Json::parse(test::read_text(secrets)).contains("model_api_key"));
  EXPECT_EQ(backend.stdout_text().find("sk-secret"), std::string::npos) << "the key is never logged";
}

}  // namespace
}  // namespace halvane
