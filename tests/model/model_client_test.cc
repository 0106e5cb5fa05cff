#include "model/model_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/app_error.h"
#include "core/settings.h"
#include "support/http_client.h"
#include "support/reply_log.h"
#include "support/scripted_ollama.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

// The tool list a caller offers: the client sends it as given.
Json probe_tools() {
  return Json::parse(R"([{"type": "function", "function": {"name": "probe", "parameters": {"type": "object"}}}])");
}

using test::keys_of;
using test::status_of;

using test::ChatTurn;
using test::ScriptedOllama;
using test::ScriptedReply;
using test::SettingsFixture;

Json conversation() {
  return Json::array({{{"role", "system"}, {"content", "Ты помощник."}}, {{"role", "user"}, {"content", "Привет"}}});
}

using test::ReplyLog;

// One step as the agent asks it: streamed through `log`, or whole without one.
ModelReply step_of(ReplyLog* log, const Json& tools = probe_tools(), const std::string& model = "m",
                   double temperature = DEFAULT_CHAT_TEMPERATURE) {
  Json messages = conversation();
  ReplyLog whole;
  return ollama_chat_reply(ModelStep{messages, tools, model, temperature, log != nullptr}, log ? *log : whole);
}
ModelReply stream_step(ReplyLog& log) { return step_of(&log); }
std::string stream_text(ReplyLog& log) { return step_of(&log, Json()).text; }

class ModelClientTest : public ::testing::Test {
 protected:
  ModelClientTest() : fixture_({{"OLLAMA_BASE_URL", server_.base_url() + "/"}}) { set_model_api_key(""); }
  ~ModelClientTest() override { set_model_api_key(""); }

  ScriptedOllama server_;
  SettingsFixture fixture_;
  RequestScope rq;
};

TEST_F(ModelClientTest, BaseUrlLosesItsTrailingSlashAndRoutesAreAppended) {
  EXPECT_EQ(ollama_url(), server_.base_url());
  EXPECT_EQ(ollama_url("/api/tags"), server_.base_url() + "/api/tags");
}

TEST_F(ModelClientTest, WholeChatSendsTheExactBodyWithToolsInOrder) {
  ModelReply answer = step_of(nullptr, probe_tools(), "qwen-test");
  EXPECT_EQ(answer.text, "ok");

  auto sent = server_.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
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

TEST_F(ModelClientTest, ChatWithoutToolsLeavesOutToolsAndPassesTheTemperature) {
  step_of(nullptr, Json(), "m", 0.4);
  ReplyLog log;
  step_of(&log, Json(), "m", 0.7);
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

TEST_F(ModelClientTest, StreamedStepSendsToolsAndStreamTrue) {
  ReplyLog log;
  stream_step(log);
  auto sent = server_.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  Json body = sent[0].json();
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"model", "messages", "tools", "tool_choice", "temperature", "stream"}));
  EXPECT_EQ(body["tools"], probe_tools());
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["temperature"], 0.15);
}

// A whole answer is read here as a stream is: its "<think>" text and its
// "reasoning" are kept apart from the text, and its calls are taken only
// when tools were offered. Without choices a step with tools fails, a final
// answer without tools is empty.
TEST_F(ModelClientTest, AWholeAnswerIsPartedLikeAStream) {
  Json calls = Json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "probe"}, {"arguments", "{}"}}}}});
  Json message = {{"role", "assistant"}, {"content", "<think>план</think>\n\nОтвет"}, {"reasoning", " и ещё"},
                  {"tool_calls", calls}};
  for (const Json& tools : {probe_tools(), Json()}) {
    server_.push_chat_reply(ScriptedReply::json({{"choices", Json::array({{{"message", message}}})}}));
    ReplyLog log;
    Json messages = conversation();
    ModelReply r = ollama_chat_reply(ModelStep{messages, tools, "m", 0.15, false}, log);
    EXPECT_EQ(r.text, "Ответ");
    EXPECT_EQ(r.reasoning, "план и ещё");
    EXPECT_EQ(r.tool_calls, tools.is_null() ? Json::array() : calls);
    EXPECT_TRUE(log.events.empty()) << "a whole answer streams nothing";
  }
  server_.push_chat_reply(ScriptedReply::json({{"choices", Json::array()}}));
  std::string error;
  EXPECT_EQ(status_of([&] { step_of(nullptr); }, &error), 502);
  EXPECT_EQ(error, R"(Ollama returned no choices: {"choices":[]})");
  server_.push_chat_reply(ScriptedReply::json({{"choices", Json::array()}}));
  EXPECT_EQ(step_of(nullptr, Json()).text, "");
}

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
  server_.push_chat_reply(ScriptedReply::error(500, "boom"));
  ReplyLog log;
  std::string message;
  EXPECT_EQ(status_of([&] { stream_step(log); }, &message), 401);
  EXPECT_EQ(status_of([&] { stream_text(log); }, &message), 502);
  EXPECT_EQ(message, "Ollama HTTP 500: {\"error\":\"boom\"}");
  EXPECT_TRUE(log.events.empty());
}

TEST_F(ModelClientTest, EmptyBodyIsAnEmptyObjectAndBadJsonIsRefused) {
  server_.push_reply("GET", "/api/tags", ScriptedReply::text(200, ""));
  EXPECT_EQ(ollama_request_json("/api/tags"), Json::object());
  server_.push_reply("GET", "/api/tags", ScriptedReply::text(200, ""));
  Json models = get_models();
  EXPECT_EQ(models, (Json{{"models", Json::array()}, {"default_model", settings().default_model}}));

  server_.push_reply("GET", "/api/tags", ScriptedReply::text(200, "<html>\n\x01</html>"));
  std::string message;
  EXPECT_EQ(status_of([] { ollama_request_json("/api/tags"); }, &message), 502);
  EXPECT_EQ(message, "Ollama returned invalid JSON: <html>\\n\\x01</html>");

  server_.push_reply("GET", "/api/tags", ScriptedReply::text(200, std::string(1000, 'x')));
  status_of([] { ollama_request_json("/api/tags"); }, &message);
  EXPECT_EQ(message, "Ollama returned invalid JSON: " + std::string(300, 'x'));
}

TEST_F(ModelClientTest, StreamedTextIsEmittedPieceByPiece) {
  ChatTurn turn;
  turn.pieces = {"При", "вет", ", ", "мир"};
  server_.push_chat(turn);
  ReplyLog log;
  ModelReply result = stream_step(log);
  EXPECT_EQ(result.text, "Привет, мир");
  EXPECT_TRUE(result.tool_calls.empty());
  ASSERT_GE(log.events.size(), 1u);
  ASSERT_LE(log.events.size(), 4u);
  EXPECT_EQ(log.joined(), (std::vector<std::pair<std::string, Json>>{
                              {"token", Json{{"content", "Привет, мир"}, {"pieces", 4}}}}));
  for (const auto& [name, data] : log.events)  // "pieces" only where pieces were joined
    EXPECT_EQ(data.contains("pieces"), data.value("pieces", 1) > 1) << data.dump();
}

// State shared with a server thread that may still be running when the
// test body ends (the server is stopped by the fixture afterwards).
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
  bool held = false;  // the server waited until the gate opened
  void open() {
    std::lock_guard<std::mutex> lock(m);
    opened = true;
    cv.notify_all();
  }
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
  reply.before_piece = [gate](std::size_t index) {
    if (index == 1) gate->wait();
  };
  server_.push_chat_reply(reply);
  ReplyLog log;
  log.on_event = [gate](const std::string&) { gate->open(); };
  EXPECT_EQ(stream_step(log).text, "firstsecond");
  EXPECT_TRUE(gate->was_held());
}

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
  ReplyLog log;
  log.on_event = [&](const std::string&) {
    ++emitted;
    throw ClientDisconnected();
  };
  EXPECT_THROW(stream_step(log), ClientDisconnected);
  gate->open();
  EXPECT_EQ(emitted, 1);
}

TEST_F(ModelClientTest, OllamaShapedToolCallsArriveWholeAndInOrder) {
  ChatTurn turn;
  turn.pieces = {"Смотрю файлы."};
  turn.tool_calls = {{"list_files", R"({"path": "."})", "call_ab12cd34"},
                     {"read_file", R"({"path": "main.py"})", "call_ef56gh78"}};
  server_.push_chat(turn);
  ReplyLog log;
  ModelReply result = stream_step(log);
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
  turn.fragment_tool_calls = true;
  server_.push_chat(turn);
  ReplyLog log;
  ModelReply result = stream_step(log);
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
  ReplyLog log;
  EXPECT_EQ(stream_step(log).text, "one twothree");
  EXPECT_EQ(log.joined(), (std::vector<std::pair<std::string, Json>>{
                              {"token", Json{{"content", "one twothree"}, {"pieces", 3}}}}));
}

// Reasoning comes as its own delta ("reasoning", or "reasoning_content") or
// as "<think>" text that opens the answer: either way it is emitted as
// "reasoning" and kept out of the answer's text.
TEST_F(ModelClientTest, ReasoningIsEmittedApartAndKeptOutOfTheText) {
  auto stream = [](std::vector<Json> deltas) {
    ScriptedReply reply;
    reply.content_type = "text/event-stream";
    for (const Json& d : deltas) reply.pieces.push_back(ScriptedOllama::sse_line(ScriptedOllama::stream_chunk(d)));
    reply.pieces.push_back("data: [DONE]\n\n");
    return reply;
  };
  server_.push_chat_reply(stream({{{"content", ""}, {"reasoning", "Думаю"}},
                                  {{"content", ""}, {"reasoning_content", " ещё"}},
                                  {{"content", "Ответ"}}}));
  ReplyLog log;
  ModelReply r = stream_step(log);
  EXPECT_EQ(r.text, "Ответ");
  EXPECT_EQ(r.reasoning, "Думаю ещё");
  EXPECT_EQ(log.joined_names(), (std::vector<std::string>{"reasoning", "token"}));

  server_.push_chat_reply(stream({{{"content", "<thi"}}, {{"content", "nk>план"}}, {{"content", "</think>\n\nИтог"}}}));
  ReplyLog tags;
  EXPECT_EQ(stream_text(tags), "Итог");
  ASSERT_EQ(tags.joined_names(), (std::vector<std::string>{"reasoning", "token"}));
  EXPECT_EQ(tags.joined()[0].second["content"], "план");

  // An answer that is all reasoning, cut before its closing tag.
  server_.push_chat_reply(stream({{{"content", "<think>обрыв</th"}}}));
  ReplyLog cut;
  ModelReply c = stream_step(cut);
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.reasoning, "обрыв</th");
}

// The context window: the server's num_ctx when it runs the model with one,
// else the model's own length; asked once per model.
TEST_F(ModelClientTest, ContextLengthComesFromTheServersModelInfo) {
  server_.push_reply("POST", "/api/show",
                     ScriptedReply::json({{"parameters", "stop \"<|im_end|>\"\nnum_ctx                        8192"},
                                          {"model_info", {{"qwen2.context_length", 32768}}}}));
  EXPECT_EQ(model_context_length("a:7b"), 8192);
  server_.push_reply("POST", "/api/show", ScriptedReply::json({{"model_info", {{"llama.context_length", 131072}}}}));
  EXPECT_EQ(model_context_length("b:3b"), 131072);
  server_.push_reply("POST", "/api/show", ScriptedReply::error(404, "model 'c' not found"));
  EXPECT_EQ(model_context_length("c:1b"), std::nullopt);
  auto shown = server_.requests_to("/api/show");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].json()["model"], "a:7b");
  EXPECT_EQ(model_context_length("a:7b"), 8192);
  EXPECT_EQ(model_context_length("c:1b"), std::nullopt);
  EXPECT_EQ(server_.requests_to("/api/show").size(), 3u) << "asked once per model, failures too";
}

TEST_F(ModelClientTest, ReadingStopsAtDone) {
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.pieces = {ScriptedOllama::sse_line(ScriptedOllama::stream_chunk({{"content", "kept"}})), "data: [DONE]\n\n",
                  ScriptedOllama::sse_line(ScriptedOllama::stream_chunk({{"content", "ignored"}}))};
  server_.push_chat_reply(reply);
  ReplyLog log;
  EXPECT_EQ(stream_text(log), "kept");
}

TEST_F(ModelClientTest, StreamWithoutDoneReturnsWhatWasCollected) {
  ChatTurn turn;
  turn.pieces = {"partial"};
  turn.tool_calls = {{"web_search", R"({"query": "x"})", ""}};
  turn.end_with_done = false;
  server_.push_chat(turn);
  ReplyLog log;
  ModelReply result = stream_step(log);
  EXPECT_EQ(result.text, "partial");
  ASSERT_EQ(result.tool_calls.size(), 1u);
  EXPECT_EQ(result.tool_calls[0]["function"]["name"], "web_search");
}

TEST_F(ModelClientTest, NoToolsStreamIgnoresToolFragments) {
  ChatTurn turn;
  turn.pieces = {"text"};
  turn.tool_calls = {{"web_search", R"({"query": "x"})", ""}};
  server_.push_chat(turn);
  ReplyLog log;
  EXPECT_EQ(stream_text(log), "text");
  EXPECT_EQ(log.names(), (std::vector<std::string>{"token"}));
}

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

TEST_F(ModelClientTest, ModelNamesFallBackToModelAndSkipNonObjects) {
  server_.push_reply("GET", "/api/tags",
                     ScriptedReply::json({{"models", Json::array({{{"name", "a"}}, {{"model", "b"}}, 7, {{"size", 1}}})}}));
  EXPECT_EQ(ollama_model_names(), (std::set<std::string>{"a", "b", ""}));
}

TEST_F(ModelClientTest, GetModelsCopiesThreeFieldsInServerOrder) {
  server_.push_reply("GET", "/api/tags",
                     ScriptedReply::json({{"models", Json::array({{{"name", "z"}, {"size", 5}, {"digest", "d"}},
                                                                  {{"modified_at", "t"}, {"name", "a"}}})}}));
  Json models = get_models();
  EXPECT_EQ(json_dumps(models),
            R"({"models":[{"name":"z","size":5,"modified_at":null},{"name":"a","size":null,"modified_at":"t"}],)"
            R"("default_model":")" + settings().default_model + "\"}");
}

// A relay on a non-loopback-named address counts as remote.
class RemoteEndpointTest : public ::testing::Test {
 protected:
  RemoteEndpointTest() : fixture_({{"OLLAMA_BASE_URL", relay_.base_url()}}) { set_model_api_key(""); }
  ~RemoteEndpointTest() override { set_model_api_key(""); }
  ScriptedOllama relay_{0, "127.0.0.2"};
  SettingsFixture fixture_;
};

TEST_F(RemoteEndpointTest, WithoutAKeyEveryRequestIsRefusedBeforeSending) {
  EXPECT_TRUE(model_endpoint_requires_api_key());
  ReplyLog log;
  std::vector<std::function<void()>> calls = {
      [] { ollama_request_json("/api/version"); },
      [] { step_of(nullptr); },
      [&] { stream_step(log); },
      [&] { stream_text(log); },
      [] { get_models(); },
      [] { ensure_ollama_model("m"); },
  };
  set_model_api_key("   ");
  for (auto& call : calls) {
    std::string message;
    EXPECT_EQ(status_of(call, &message), 401);
    EXPECT_EQ(message, INVALID_API_KEY_MESSAGE);
  }
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(RemoteEndpointTest, WithAKeyTheRelayIsAskedAndItsRefusalIs401) {
  set_model_api_key("relay-key");
  EXPECT_EQ(ollama_request_json("/api/version")["version"], "0.6.2");
  ASSERT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(relay_.requests()[0].header("Authorization"), "Bearer relay-key");
  relay_.push_reply("GET", "/api/version", ScriptedReply::error(403, "forbidden"));
  EXPECT_EQ(status_of([] { ollama_request_json("/api/version"); }), 401);
}

TEST(ModelEndpointKeyRule, LoopbackNamesNeedNoKey) {
  struct Case {
    const char* url;
    bool remote;
  } cases[] = {{"http://127.0.0.1:11434", false}, {"http://LOCALHOST:11434", false}, {"http://[::1]:11434", false},
               {"https://localhost", false},      {"http://10.0.0.5:11434", true},   {"https://relay.example.com", true},
               {"http://127.0.0.2:11434", true},  {"not a url", false}};
  for (const auto& c : cases) {
    SettingsFixture fixture(std::map<std::string, std::string>{{"OLLAMA_BASE_URL", c.url}});
    EXPECT_EQ(model_endpoint_requires_api_key(), c.remote) << c.url;
  }
}

TEST(ModelClientUnreachable, WholeAndStreamedRequestsName502WithTheirHints) {
  int port = test::free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  SettingsFixture fixture({{"OLLAMA_BASE_URL", base}});
  std::string message;
  EXPECT_EQ(status_of([] { ollama_request_json("/api/tags"); }, &message), 502);
  EXPECT_EQ(message.rfind("Ollama endpoint is not reachable at " + base + ": ", 0), 0u) << message;
  const std::string whole_hint = ". Start Ollama or the SSH tunnel, then retry.";
  EXPECT_EQ(message.substr(message.size() - whole_hint.size()), whole_hint);

  ReplyLog log;
  EXPECT_EQ(status_of([&] { stream_step(log); }, &message), 502);
  const std::string stream_hint = ". Auto-reconnect was attempted; check logs/local-morva-auto-tunnel.err.log.";
  EXPECT_EQ(message.rfind("Ollama endpoint is not reachable at " + base + ": ", 0), 0u) << message;
  EXPECT_EQ(message.substr(message.size() - stream_hint.size()), stream_hint);
}

TEST_F(ModelClientTest, DroppedConnectionAfterSendingIsNotMapped) {
  server_.push_reply("GET", "/api/tags", ScriptedReply::dropped());
  EXPECT_THROW(ollama_request_json("/api/tags"), HttpTransportError);
}

}  // namespace
}  // namespace halvane
