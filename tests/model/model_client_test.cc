// The model client against a scripted model server: the bodies and headers
// it sends, how it maps failures, and what the streamed calls emit. The
// stream's reader on its own and the choice of endpoint have files of their
// own.
#include "model/model_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/app_error.h"
#include "core/settings.h"
#include "model/model_events.h"
#include "support/http_client.h"
#include "support/scripted_ollama.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::ChatTurn;
using test::conversation;
using test::EventLog;
using test::keys_of;
using test::probe_tools;
using test::ScriptedOllama;
using test::ScriptedReply;
using test::SettingsFixture;
using test::status_of;

// The server is declared before the settings because its address goes into them, and it outlives
// them on destruction. The key is cleared on both sides of a test since it is set through a global
// function and would otherwise reach the next test's headers.
class ModelClientTest : public ::testing::Test {
 protected:
  ModelClientTest() : fixture_({{"OLLAMA_BASE_URL", server_.base_url() + "/"}}) { set_model_api_key(""); }
  ~ModelClientTest() override { set_model_api_key(""); }

  ScriptedOllama server_;
  SettingsFixture fixture_;
  RequestScope rq;
};

// The fixture configures the address with a trailing slash on purpose; left in place, it would
// give "//api/tags" in the joined route.
TEST_F(ModelClientTest, BaseUrlLosesItsTrailingSlashAndRoutesAreAppended) {
  EXPECT_EQ(ollama_url(), server_.base_url());
  EXPECT_EQ(ollama_url("/api/tags"), server_.base_url() + "/api/tags");
}

// The expected body is compared as text, not as parsed JSON, so key order, spacing and the form of
// numbers all count.
TEST_F(ModelClientTest, WholeChatSendsTheExactBodyWithToolsInOrder) {
  Json answer = ollama_chat(conversation(), probe_tools(), "qwen-test");
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "ok");

  auto sent = server_.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Keys are added one at a time because their insertion order is the order written out.
  Json expected = Json::object();
  expected["model"] = "qwen-test";
  expected["messages"] = conversation();
  expected["tools"] = probe_tools();
  expected["tool_choice"] = "auto";
  expected["temperature"] = 0.15;
  expected["stream"] = false;
  // Byte for byte: compact, keys in this order, Cyrillic written as itself.
  EXPECT_EQ(sent[0].body, json_dumps(expected));
  EXPECT_NE(sent[0].body.find("\"Привет\""), std::string::npos);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

// The keys "tools" and "tool_choice" must be absent, not empty. The two calls use different
// temperatures, 0.4 and 0.7, neither equal to the 0.15 of the calls with tools, so a fixed value
// would be noticed.
TEST_F(ModelClientTest, ChatWithoutToolsLeavesOutToolsAndPassesTheTemperature) {
  ollama_chat_no_tools(conversation(), "m", 0.4);
  EventLog log;
  ollama_chat_no_tools_stream(conversation(), "m", log.fn(), 0.7);
  auto sent = server_.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  Json whole = sent[0].json();
  EXPECT_EQ(keys_of(whole), (std::vector<std::string>{"model", "messages", "temperature", "stream"}));
  EXPECT_EQ(whole["temperature"], 0.4);
  EXPECT_EQ(whole["stream"], false);
  Json streamed = sent[1].json();
  EXPECT_EQ(keys_of(streamed), (std::vector<std::string>{"model", "messages", "temperature", "stream"}));
  EXPECT_EQ(streamed["temperature"], 0.7);
  EXPECT_EQ(streamed["stream"], true);
}

// Same keys and order as the whole chat with tools; only the value of "stream" differs.
TEST_F(ModelClientTest, StreamedStepSendsToolsAndStreamTrue) {
  EventLog log;
  ollama_chat_stream_step(conversation(), probe_tools(), "m", log.fn());
  auto sent = server_.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  Json body = sent[0].json();
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"model", "messages", "tools", "tool_choice", "temperature", "stream"}));
  EXPECT_EQ(body["tools"], probe_tools());
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["temperature"], 0.15);
}

// Two requests on either side of setting the key show that it is read for each request. Without a
// key the three headers are left out entirely, while Content-Type goes out even on a GET with no
// body.
TEST_F(ModelClientTest, KeyHeadersAreSentOnlyWithAKey) {
  ollama_request_json("/api/version");
  set_model_api_key("sk-local-1");
  ollama_request_json("/api/version");
  auto sent = server_.requests_to("/api/version");
  ASSERT_EQ(sent.size(), 2u);
  for (const char* name : {"X-Halvane-Key", "X-Local-Morva-Key", "Authorization"})
    EXPECT_FALSE(sent[0].header(name)) << name;
  EXPECT_EQ(sent[1].header("X-Halvane-Key"), "sk-local-1");
  EXPECT_EQ(sent[1].header("X-Local-Morva-Key"), "sk-local-1");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer sk-local-1");
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

// Both 401 and 403 come back as 401 with one fixed message that hides the server's text. Other
// error statuses become 502, with the original status and body quoted in the message. The stray
// byte 0xFF is replaced by U+FFFD, written EF BF BD, so the message stays valid UTF-8.
TEST_F(ModelClientTest, ErrorStatusesMapToFixedMessages) {
  struct Case {
    ScriptedReply reply;
    int status;
    std::string message;
  } cases[] = {
      {ScriptedReply::error(401, "bad key"), 401, INVALID_API_KEY_MESSAGE},
      {ScriptedReply::error(403, "forbidden"), 401, INVALID_API_KEY_MESSAGE},
      {ScriptedReply::error(404, "model 'x' not found"), 502, "Ollama HTTP 404: {\"error\":\"model 'x' not found\"}"},
      {ScriptedReply::text(500, "CUDA error: out of memory \xff"), 502,
       "Ollama HTTP 500: CUDA error: out of memory \xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    server_.push_reply("GET", "/api/tags", c.reply);
    std::string message;
    EXPECT_EQ(status_of([] { ollama_request_json("/api/tags"); }, &message), c.status);
    EXPECT_EQ(message, c.message);
  }
  // The streamed calls map error answers the same way.
  server_.push_chat_reply(ScriptedReply::error(403, "no"));
  // Queued replies are used in order: the 403 answers the step with tools, the 500 the call
  // without them.
  server_.push_chat_reply(ScriptedReply::error(500, "boom"));
  EventLog log;
  std::string message;
  EXPECT_EQ(status_of([&] { ollama_chat_stream_step(conversation(), probe_tools(), "m", log.fn()); }, &message), 401);
  EXPECT_EQ(status_of([&] { ollama_chat_no_tools_stream(conversation(), "m", log.fn()); }, &message), 502);
  EXPECT_EQ(message, "Ollama HTTP 500: {\"error\":\"boom\"}");
  // An error answer must not leak into the stream as an event.
  EXPECT_TRUE(log.events.empty());
}

TEST_F(ModelClientTest, EmptyBodyIsAnEmptyObjectAndBadJsonIsRefused) {
  server_.push_reply("GET", "/api/tags", ScriptedReply::text(200, ""));
  EXPECT_EQ(ollama_request_json("/api/tags"), Json::object());
  server_.push_reply("GET", "/api/tags", ScriptedReply::text(200, ""));
  // Built on an empty object, the listing still carries both keys: an empty array and the
  // configured default model.
  Json models = get_models();
  EXPECT_EQ(models, (Json{{"models", Json::array()}, {"default_model", settings().default_model}}));

  // The line break and the control byte appear in the message as the visible escapes \n and \x01,
  // which keeps it on one line.
  server_.push_reply("GET", "/api/tags", ScriptedReply::text(200, "<html>\n\x01</html>"));
  std::string message;
  EXPECT_EQ(status_of([] { ollama_request_json("/api/tags"); }, &message), 502);
  EXPECT_EQ(message, "Ollama returned invalid JSON: <html>\\n\\x01</html>");

  // Of the 1000 characters received, the message quotes the first 300.
  server_.push_reply("GET", "/api/tags", ScriptedReply::text(200, std::string(1000, 'x')));
  status_of([] { ollama_request_json("/api/tags"); }, &message);
  EXPECT_EQ(message, "Ollama returned invalid JSON: " + std::string(300, 'x'));
}

// How many pieces one network read brings is not fixed, so the four pieces may arrive as one event
// or as up to four. The exact checks therefore use the joined log, where the counts add up to 4
// however the reads fell.
TEST_F(ModelClientTest, StreamedTextIsEmittedPieceByPiece) {
  ChatTurn turn;
  turn.pieces = {"При", "вет", ", ", "мир"};
  server_.push_chat(turn);
  EventLog log;
  StreamStepResult result = ollama_chat_stream_step(conversation(), probe_tools(), "m", log.fn());
  EXPECT_EQ(result.text, "Привет, мир");
  EXPECT_TRUE(result.tool_calls.empty());
  ASSERT_GE(log.events.size(), 1u);
  ASSERT_LE(log.events.size(), 4u);
  EXPECT_EQ(log.joined(), (std::vector<std::pair<std::string, Json>>{
                              {"token", Json{{"content", "Привет, мир"}, {"pieces", 4}}}}));
  // An event holding a single piece must leave the count out, so "pieces" may appear only with a
  // value above 1.
  for (const auto& [name, data] : log.events)  // "pieces" only where pieces were joined
    EXPECT_EQ(data.contains("pieces"), data.value("pieces", 1) > 1) << data.dump();
}


// State shared with a server thread that may still be running when the
// test body ends (the server is stopped by the fixture afterwards).
struct Gate {
  // Guards both flags, since the client side opens the gate while a server thread waits on it.
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
  bool held = false;  // the server waited until the gate opened
  // Opening twice is harmless, and opening before anyone waits is not lost, because the flag stays
  // set.
  void open() {
    std::lock_guard<std::mutex> lock(m);
    opened = true;
    cv.notify_all();
  }
  // Returns at once if the gate is already open. After 20 seconds it gives up and leaves held
  // false, so a client that never emits makes the test fail instead of hanging.
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    held = cv.wait_for(lock, std::chrono::seconds(20), [&] { return opened; });
  }
  bool was_held() {
    std::lock_guard<std::mutex> lock(m);
    return held;
  }
};

TEST_F(ModelClientTest, EachPieceReachesEmitBeforeTheNextIsSent) {
  // The server holds piece 1 until the client has emitted piece 0; a client
  // that buffered the answer would never emit before the stream ends.
  auto gate = std::make_shared<Gate>();
  ChatTurn turn;
  turn.pieces = {"first", "second"};
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.pieces = ScriptedOllama::stream_body(turn);
  // The callback holds its own shared pointer, so the gate stays alive for a server thread that
  // outlasts the test body.
  reply.before_piece = [gate](std::size_t index) {
    if (index == 1) gate->wait();
  };
  server_.push_chat_reply(reply);
  EmitFn emit = [gate](const std::string&, const Json&) { gate->open(); };
  // A buffering client would still return the right text here, once the server's wait had timed
  // out. Only the was_held() check below tells the two apart.
  EXPECT_EQ(ollama_chat_stream_step(conversation(), probe_tools(), "m", emit).text, "firstsecond");
  EXPECT_TRUE(gate->was_held());
}

// An exception thrown by emit must leave the streamed call as it is, without being turned into a
// model error. The gate holds back everything after the first piece, so exactly one emit can
// happen before the throw.
TEST_F(ModelClientTest, ClientDisconnectedPassesThroughUnchanged) {
  auto gate = std::make_shared<Gate>();
  ChatTurn turn;
  turn.pieces = {"a", "b", "c"};
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.pieces = ScriptedOllama::stream_body(turn);
  reply.before_piece = [gate](std::size_t index) {
    if (index == 1) gate->wait();
  };
  server_.push_chat_reply(reply);
  int emitted = 0;
  EmitFn emit = [&](const std::string&, const Json&) {
    ++emitted;
    throw ClientDisconnected();
  };
  EXPECT_THROW(ollama_chat_stream_step(conversation(), probe_tools(), "m", emit), ClientDisconnected);
  // Nothing else opens the gate here, as emit only throws; without this the server thread would
  // sit out its 20 seconds.
  gate->open();
  EXPECT_EQ(emitted, 1);
}

// Two calls give a single "tool_delta" event with an empty object: it only signals that tool calls
// have begun. The calls themselves come back in the result, with their arguments still as JSON
// text rather than parsed values.
TEST_F(ModelClientTest, OllamaShapedToolCallsArriveWholeAndInOrder) {
  ChatTurn turn;
  turn.pieces = {"Смотрю файлы."};
  turn.tool_calls = {{"list_files", R"({"path": "."})", "call_ab12cd34"},
                     {"read_file", R"({"path": "main.py"})", "call_ef56gh78"}};
  server_.push_chat(turn);
  EventLog log;
  StreamStepResult result = ollama_chat_stream_step(conversation(), probe_tools(), "m", log.fn());
  EXPECT_EQ(result.text, "Смотрю файлы.");
  EXPECT_EQ(log.names(), (std::vector<std::string>{"token", "tool_delta"}));
  EXPECT_EQ(log.events[1].second, Json::object());
  Json expected = Json::array(
      {{{"id", "call_ab12cd34"},
        {"type", "function"},
        {"function", {{"name", "list_files"}, {"arguments", R"({"path": "."})"}}}},
       {{"id", "call_ef56gh78"},
        {"type", "function"},
        {"function", {{"name", "read_file"}, {"arguments", R"({"path": "main.py"})"}}}}});
  EXPECT_EQ(result.tool_calls, expected);
}

TEST_F(ModelClientTest, FragmentedToolCallsAreMergedByIndex) {
  ChatTurn turn;
  turn.tool_calls = {{"search_files", R"({"query": "TODO", "glob": "*.cc"})", "call_1"},
                     {"run_command", R"({"command": "make test"})", "call_2"}};
  // The arguments now arrive in parts that must be joined under the right index. However many
  // parts there are, one "tool_delta" goes out.
  turn.fragment_tool_calls = true;
  server_.push_chat(turn);
  EventLog log;
  StreamStepResult result = ollama_chat_stream_step(conversation(), probe_tools(), "m", log.fn());
  EXPECT_EQ(log.names(), (std::vector<std::string>{"tool_delta"}));
  ASSERT_EQ(result.tool_calls.size(), 2u);
  EXPECT_EQ(result.tool_calls[0]["id"], "call_1");
  EXPECT_EQ(result.tool_calls[0]["function"]["name"], "search_files");
  EXPECT_EQ(result.tool_calls[0]["function"]["arguments"], R"({"query": "TODO", "glob": "*.cc"})");
  EXPECT_EQ(result.tool_calls[1]["function"]["arguments"], R"({"command": "make test"})");
}


TEST_F(ModelClientTest, StreamOddities) {
  // Lines that are not data, not JSON, chunks without choices, CR LF line
  // ends, and a body that ends without [DONE].
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.pieces = {": keep-alive\n\n",
                  "data: {not json}\n\n",
                  "data: {\"choices\": []}\r\n\r\n",
                  "data: {\"object\": \"chat.completion.chunk\"}\n\n",
                  ScriptedOllama::sse_line(ScriptedOllama::stream_chunk({{"content", "one "}})),
                  "event: x\n",
                  "data:" + json_dumps(ScriptedOllama::stream_chunk({{"content", "two"}})) + "\r\n",
                  "data: {\"choices\": [{\"delta\": {\"content\": \"three\"}}]}"};  // no line end
  server_.push_chat_reply(reply);
  EventLog log;
  // The comment line, the broken JSON, the chunks without usable choices and the "event:" line add
  // nothing and do not stop the reading. "two" follows "data:" without a space, and "three" has no
  // line end, so it is read only when the body finishes. The only space in the result belongs to
  // "one ".
  EXPECT_EQ(ollama_chat_stream_step(conversation(), probe_tools(), "m", log.fn()).text, "one twothree");
  EXPECT_EQ(log.joined(), (std::vector<std::pair<std::string, Json>>{
                              {"token", Json{{"content", "one twothree"}, {"pieces", 3}}}}));
}

// Reasoning comes as its own delta ("reasoning", or "reasoning_content") or
// as "<think>" text that opens the answer: either way it is emitted as
// "reasoning" and kept out of the answer's text.
TEST_F(ModelClientTest, ReasoningIsEmittedApartAndKeptOutOfTheText) {
  // Turns each delta into one SSE line and closes the stream with [DONE].
  auto stream = [](std::vector<Json> deltas) {
    ScriptedReply reply;
    reply.content_type = "text/event-stream";
    for (const Json& d : deltas) reply.pieces.push_back(ScriptedOllama::sse_line(ScriptedOllama::stream_chunk(d)));
    reply.pieces.push_back("data: [DONE]\n\n");
    return reply;
  };
  // Both field names feed the same reasoning text. The empty "content" beside them must not
  // produce a "token" event, or the joined names would show one before the answer.
  server_.push_chat_reply(stream({{{"content", ""}, {"reasoning", "Думаю"}},
                                  {{"content", ""}, {"reasoning_content", " ещё"}},
                                  {{"content", "Ответ"}}}));
  EventLog log;
  StreamStepResult r = ollama_chat_stream_step(conversation(), probe_tools(), "m", log.fn());
  EXPECT_EQ(r.text, "Ответ");
  EXPECT_EQ(r.reasoning, "Думаю ещё");
  EXPECT_EQ(log.joined_names(), (std::vector<std::string>{"reasoning", "token"}));

  // The opening tag is split over two chunks, so "<thi" has to be held back until the next chunk
  // settles whether it is a tag. The blank lines after the closing tag are dropped, leaving just
  // the last word as the answer.
  server_.push_chat_reply(stream({{{"content", "<thi"}}, {{"content", "nk>план"}}, {{"content", "</think>\n\nИтог"}}}));
  EventLog tags;
  EXPECT_EQ(ollama_chat_no_tools_stream(conversation(), "m", tags.fn()), "Итог");
  ASSERT_EQ(tags.joined_names(), (std::vector<std::string>{"reasoning", "token"}));
  EXPECT_EQ(tags.joined()[0].second["content"], "план");

  // An answer that is all reasoning, cut before its closing tag.
  server_.push_chat_reply(stream({{{"content", "<think>обрыв</th"}}}));
  EventLog cut;
  StreamStepResult c = ollama_chat_stream_step(conversation(), probe_tools(), "m", cut.fn());
  // "</th" might be the start of the closing tag, but the stream ends before that is known. It is
  // then handed over as reasoning, so no characters are lost and the answer stays empty.
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.reasoning, "обрыв</th");
}

// The context window: the server's num_ctx when it runs the model with one,
// else the model's own length; asked once per model.
TEST_F(ModelClientTest, ContextLengthComesFromTheServersModelInfo) {
  // This reply carries both numbers; the 8192 of num_ctx wins over the model's own 32768.
  server_.push_reply("POST", "/api/show",
                     ScriptedReply::json({{"parameters", "stop \"<|im_end|>\"\nnum_ctx                        8192"},
                                          {"model_info", {{"qwen2.context_length", 32768}}}}));
  EXPECT_EQ(model_context_length("a:7b"), 8192);
  // No parameters here, so the model's own length is used. The key's prefix differs from the first
  // reply's, so the lookup cannot depend on one model family.
  server_.push_reply("POST", "/api/show", ScriptedReply::json({{"model_info", {{"llama.context_length", 131072}}}}));
  EXPECT_EQ(model_context_length("b:3b"), 131072);
  server_.push_reply("POST", "/api/show", ScriptedReply::error(404, "model 'c' not found"));
  EXPECT_EQ(model_context_length("c:1b"), std::nullopt);
  auto shown = server_.requests_to("/api/show");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].json()["model"], "a:7b");
  // No further replies are queued for these repeats. They must be answered from what was
  // remembered, including the failed lookup, which stays an empty optional.
  EXPECT_EQ(model_context_length("a:7b"), 8192);
  EXPECT_EQ(model_context_length("c:1b"), std::nullopt);
  EXPECT_EQ(server_.requests_to("/api/show").size(), 3u) << "asked once per model, failures too";
}

// Text sent after [DONE] is not read, even though the server still offers it.
TEST_F(ModelClientTest, ReadingStopsAtDone) {
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.pieces = {ScriptedOllama::sse_line(ScriptedOllama::stream_chunk({{"content", "kept"}})), "data: [DONE]\n\n",
                  ScriptedOllama::sse_line(ScriptedOllama::stream_chunk({{"content", "ignored"}}))};
  server_.push_chat_reply(reply);
  EventLog log;
  EXPECT_EQ(ollama_chat_no_tools_stream(conversation(), "m", log.fn()), "kept");
}

// A body that ends without [DONE] is not an error: both the text and the tool call gathered so far
// are returned.
TEST_F(ModelClientTest, StreamWithoutDoneReturnsWhatWasCollected) {
  ChatTurn turn;
  turn.pieces = {"partial"};
  turn.tool_calls = {{"web_search", R"({"query": "x"})", ""}};
  turn.end_with_done = false;
  server_.push_chat(turn);
  EventLog log;
  StreamStepResult result = ollama_chat_stream_step(conversation(), probe_tools(), "m", log.fn());
  EXPECT_EQ(result.text, "partial");
  ASSERT_EQ(result.tool_calls.size(), 1u);
  EXPECT_EQ(result.tool_calls[0]["function"]["name"], "web_search");
}

// The server sends a tool call although none was offered. It must neither alter the text nor
// produce a "tool_delta" event.
TEST_F(ModelClientTest, NoToolsStreamIgnoresToolFragments) {
  ChatTurn turn;
  turn.pieces = {"text"};
  turn.tool_calls = {{"web_search", R"({"query": "x"})", ""}};
  server_.push_chat(turn);
  EventLog log;
  EXPECT_EQ(ollama_chat_no_tools_stream(conversation(), "m", log.fn()), "text");
  EXPECT_EQ(log.names(), (std::vector<std::string>{"token"}));
}

// The result tells whether a pull was made, not whether the model is present: false, then true for
// the missing model, then false once it has been pulled. The pull asks for a single whole answer
// through "stream":false.
TEST_F(ModelClientTest, EnsureModelPullsOnlyWhenMissing) {
  server_.set_models({"qwen-test"});
  EXPECT_FALSE(ensure_ollama_model("qwen-test"));
  EXPECT_TRUE(server_.requests_to("/api/pull").empty());
  EXPECT_TRUE(ensure_ollama_model("llava:7b"));
  auto pulls = server_.requests_to("/api/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].body, R"({"name":"llava:7b","stream":false})");
  EXPECT_FALSE(ensure_ollama_model("llava:7b"));
  EXPECT_EQ(server_.requests_to("/api/pull").size(), 1u);
}

// "a" comes from "name" and "b" from "model". The bare 7 is skipped, while the object with neither
// key still counts and gives the empty name.
TEST_F(ModelClientTest, ModelNamesFallBackToModelAndSkipNonObjects) {
  server_.push_reply("GET", "/api/tags",
                     ScriptedReply::json({{"models", Json::array({{{"name", "a"}}, {{"model", "b"}}, 7, {{"size", 1}}})}}));
  EXPECT_EQ(ollama_model_names(), (std::set<std::string>{"a", "b", ""}));
}

// The server's order is kept, so "z" stays before "a". Within an entry the fields always come as
// name, size, modified_at, even where the server sent them otherwise; "digest" is dropped and a
// missing field is written as null.
TEST_F(ModelClientTest, GetModelsCopiesThreeFieldsInServerOrder) {
  server_.push_reply("GET", "/api/tags",
                     ScriptedReply::json({{"models", Json::array({{{"name", "z"}, {"size", 5}, {"digest", "d"}},
                                                                  {{"modified_at", "t"}, {"name", "a"}}})}}));
  Json models = get_models();
  EXPECT_EQ(json_dumps(models),
            R"({"models":[{"name":"z","size":5,"modified_at":null},{"name":"a","size":null,"modified_at":"t"}],)"
            R"("default_model":")" + settings().default_model + "\"}");
}


// A connection lost once the request was sent surfaces as the transport error itself. This differs
// from a refused connection, which leads to a recovery attempt and, if that fails, an AppError
// with status 502.
TEST_F(ModelClientTest, DroppedConnectionAfterSendingIsNotMapped) {
  server_.push_reply("GET", "/api/tags", ScriptedReply::dropped());
  EXPECT_THROW(ollama_request_json("/api/tags"), HttpTransportError);
}

}  // namespace
}  // namespace halvane
