// What a model server may do to the client beyond answering: redirect it to
// another host, echo the request (key headers included) in an error, or nest
// its JSON without end. The key stays with the model server's own origin and
// out of every error text; too deep an answer is a model error.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "model/model_client.h"
#include "core/app_error.h"
#include "core/settings.h"
#include "support/backend_process.h"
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

using test::ChatTurn;
using test::RecordedRequest;
using test::ScriptedOllama;
using test::ScriptedReply;
using test::ScriptedServer;
using test::SettingsFixture;
using test::status_of;

// Distinctive enough that finding it as a substring of a header or message can only mean the key
// itself got there.
constexpr const char* kKey = "sk-peer-secret-4711";

Json conversation() { return Json::array({{{"role", "user"}, {"content", "Привет"}}}); }

// A streamed step with the tools, its events dropped.
void streamed_step() {
  test::ReplyLog log;
  Json messages = conversation(), tools = probe_tools();
  ollama_chat_reply(ModelStep{messages, tools, "m"}, log);
}

// Looks through the values of all headers, whatever their names, and matches a substring, so a key
// behind a prefix such as "Bearer " is found too.
bool carries_key(const RecordedRequest& r) {
  for (const auto& [name, value] : r.headers)
    if (value.find(kKey) != std::string::npos) return true;
  return false;
}

// The model server (127.0.0.2, so the key is required and sent) and a
// stranger on another loopback address.
class ModelRedirects : public ::testing::Test {
 protected:
  ModelRedirects() : fixture_({{"OLLAMA_BASE_URL", model_.base_url()}}) { set_model_api_key(kKey); }
  ~ModelRedirects() override { set_model_api_key(""); }

  // The three servers come before fixture_ because its settings need model_.base_url(). Compared
  // with model_, stranger_ differs in address and same_host_other_port_ only in port, which
  // separates a check of the whole origin from one of the host alone.
  ScriptedOllama model_{0, "127.0.0.2"};
  ScriptedOllama stranger_{0, "127.0.0.3"};
  ScriptedOllama same_host_other_port_{0, "127.0.0.2"};
  SettingsFixture fixture_;
};

TEST_F(ModelRedirects, KeyHeadersGoOnlyToTheModelServersOrigin) {
  struct Case {
    const char* name;
    std::string location;
    const ScriptedServer* target;
    bool key_expected;
  } cases[] = {
      {"another host", stranger_.base_url() + "/api/tags", &stranger_, false},
      {"same host, another port", same_host_other_port_.base_url() + "/api/tags", &same_host_other_port_, false},
      {"same origin, another path", model_.base_url() + "/api/tags?again", &model_, true},
  };
  for (const auto& c : cases) {
    // The servers live through all three cases, so without clearing, at(0) and back() below could
    // pick up requests of an earlier case.
    model_.clear_requests();
    stranger_.clear_requests();
    same_host_other_port_.clear_requests();
    // Queued for one request only. In the third case the redirect leads back to model_, which must
    // then answer the second request with a model list and not with another redirect.
    model_.push_reply("GET", "/api/tags", ScriptedReply::redirect(302, c.location));
    Json models = get_models();
    EXPECT_TRUE(models["models"].is_array()) << c.name;
    ASSERT_EQ(model_.requests().at(0).header("X-Halvane-Key"), kKey) << c.name;
    auto reached = c.target->requests();
    ASSERT_FALSE(reached.empty()) << c.name;
    // The last request is the redirected one. When the target is model_ itself, its log holds two:
    // the original first, then the one for "/api/tags?again".
    const RecordedRequest& last = reached.back();
    EXPECT_EQ(carries_key(last), c.key_expected) << c.name;
    if (!c.key_expected) {
      // carries_key sees only values that contain the key; this also rejects a key header that is
      // sent on with some other value.
      for (const char* header : {"X-Halvane-Key", "X-Local-Morva-Key", "Authorization"})
        EXPECT_FALSE(last.header(header)) << c.name << ": " << header;
    }
  }
}

// The path is model_, stranger_, model_. Comparing each hop with the configured origin alone would
// attach the key again on the last one, so the client has to remember that the chain has left that
// origin.
TEST_F(ModelRedirects, KeyStaysDroppedWhenTheRedirectLeadsBack) {
  model_.push_reply("POST", "/v1/chat/completions", ScriptedReply::redirect(307, stranger_.base_url() + "/v1/chat/completions"));
  stranger_.push_reply("POST", "/v1/chat/completions",
                       ScriptedReply::redirect(307, model_.base_url() + "/v1/chat/completions"));
  Json messages = conversation(), tools = probe_tools();
  test::ReplyLog log;
  // Neither queued reply holds an answer, so "ok" comes from model_ on the second visit, once its
  // redirect is used up.
  EXPECT_EQ(ollama_chat_reply(ModelStep{messages, tools, "m", DEFAULT_CHAT_TEMPERATURE, false}, log).text, "ok");
  auto at_model = model_.requests_to("/v1/chat/completions");
  ASSERT_EQ(at_model.size(), 2u);
  EXPECT_TRUE(carries_key(at_model[0]));
  EXPECT_FALSE(carries_key(at_model[1]));  // came back through the stranger
  // 307 repeats the request as it was: POST with the same body.
  EXPECT_EQ(at_model[1].method, "POST");
  // A follow-up that lost or rebuilt the conversation would differ here, even if it were still a
  // POST.
  EXPECT_EQ(at_model[1].body, at_model[0].body);
  ASSERT_EQ(stranger_.requests().size(), 1u);
  EXPECT_FALSE(carries_key(stranger_.requests()[0]));
}

// The streamed path has to follow redirects as well: the text arrives from stranger_ in two
// pieces, "При" and "вет", and is joined to "Привет", while the one request recorded there carries
// no key.
TEST_F(ModelRedirects, StreamedChatFollowsWithoutTheKey) {
  model_.push_reply("POST", "/v1/chat/completions",
                    ScriptedReply::redirect(308, stranger_.base_url() + "/v1/chat/completions"));
  ChatTurn turn;
  turn.pieces = {"При", "вет"};
  stranger_.push_chat(turn);
  test::ReplyLog log;
  Json messages = conversation();
  std::string text = ollama_chat_reply(ModelStep{messages, Json(), "m"}, log).text;
  EXPECT_EQ(text, "Привет");
  ASSERT_EQ(stranger_.requests().size(), 1u);
  EXPECT_FALSE(carries_key(stranger_.requests()[0]));
}

// Answers every request with its own headers, as some proxies do in errors.
ScriptedReply echo_headers(int status, const RecordedRequest& r) {
  std::string text = "you sent:\n";
  for (const auto& [name, value] : r.headers) text += name + ": " + value + "\n";
  return ScriptedReply::text(status, text);
}

TEST(ModelEcho, ErrorTextsNeverCarryTheKey) {
  // Atomic because the server's handler reads it while the test sets it anew for each case.
  std::atomic<int> status{500};
  ScriptedServer echo([&](const RecordedRequest& r) { return echo_headers(status.load(), r); }, 0, "127.0.0.2");
  SettingsFixture fixture({{"OLLAMA_BASE_URL", echo.base_url()}});
  set_model_api_key(kKey);
  // The status is what the server sends; the client's own error is 502 in all three cases. With
  // 200 the echoed text fails as JSON instead, which is a separate way for the body to get into a
  // message.
  struct Case {
    const char* name;
    int status;
    std::function<void()> call;
    std::string starts_with;
  } cases[] = {
      {"error status", 500, [] { ollama_request_json("/api/tags"); }, "Ollama HTTP 500: you sent:"},
      {"answer that is not JSON", 200, [] { ollama_request_json("/api/tags"); }, "Ollama returned invalid JSON: "},
      {"streamed error status", 502,
       [] { streamed_step(); },
       "Ollama HTTP 502: you sent:"},
  };
  for (const auto& c : cases) {
    status = c.status;
    std::string message;
    EXPECT_EQ(status_of(c.call, &message), 502) << c.name;
    EXPECT_EQ(message.rfind(c.starts_with, 0), 0u) << c.name << ": " << message;
    EXPECT_EQ(message.find(kKey), std::string::npos) << c.name << ": " << message;
    // Needed beside the check above: a message that dropped the echoed text would also be free of
    // the key. The mask shows that the header was quoted and its value replaced.
    EXPECT_NE(message.find("***"), std::string::npos) << c.name << ": " << message;
  }
  // The key outlives this test's local objects, so it is cleared by hand for the tests that
  // follow.
  set_model_api_key("");
}

// The same echo seen from outside: the key reaches a real backend process through its environment,
// and the body of its HTTP answer is searched.
TEST(ModelEcho, TheBackendsAnswerNeverCarriesTheKey) {
  ScriptedServer echo([](const RecordedRequest& r) { return echo_headers(500, r); }, 0, "127.0.0.2");
  test::BackendOptions o;
  o.env["OLLAMA_BASE_URL"] = echo.base_url();
  o.env["MORVA_LITE_MODEL_API_KEY"] = kKey;
  test::BackendProcess b(o);
  test::HttpResponse r = b.get("/api/models");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.find(kKey), std::string::npos) << r.body;
  // The header's name stays readable and only its value is masked.
  EXPECT_NE(r.body.find("X-Halvane-Key: ***"), std::string::npos) << r.body;
  ASSERT_FALSE(echo.requests().empty());
  // Without this the test would also pass if the key had never been sent and there was nothing to
  // mask.
  EXPECT_TRUE(carries_key(echo.requests()[0]));  // it did go to the model server itself
}

TEST(ModelNesting, TooDeepAnAnswerIsAModelError) {
  ScriptedOllama model;
  SettingsFixture fixture({{"OLLAMA_BASE_URL", model.base_url()}});
  // 100,000 arrays inside one another, far past the limit of 512 named in the message below.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  model.push_reply("GET", "/api/tags", ScriptedReply::text(200, "{\"models\":" + deep + "}", "application/json"));
  std::string message;
  EXPECT_EQ(status_of([] { get_models(); }, &message), 502);
  EXPECT_EQ(message.rfind("Ollama returned JSON nested too deeply: nesting deeper than 512 levels", 0), 0u) << message;

  ScriptedReply stream;
  stream.content_type = "text/event-stream";
  // The first event is sound and carries "a"; the second is too deep. The step must therefore fail
  // even after part of the answer has been read.
  stream.pieces = {ScriptedOllama::sse_line(ScriptedOllama::stream_chunk({{"content", "a"}})),
                   "data: {\"choices\":" + deep + "}\n\n", "data: [DONE]\n\n"};
  model.push_chat_reply(stream);
  EXPECT_EQ(status_of([] { streamed_step(); },
                      &message),
            502);
  EXPECT_NE(message.find("nested too deeply"), std::string::npos) << message;

  // Within the limit an answer is read as before.
  std::string fine = std::string(400, '[') + std::string(400, ']');
  // 400 arrays inside one object make 401 levels, below 512. The outermost array has a single
  // element, the next array, hence the size of 1.
  model.push_reply("GET", "/api/tags", ScriptedReply::text(200, "{\"models\":" + fine + "}", "application/json"));
  EXPECT_EQ(ollama_request_json("/api/tags")["models"].size(), 1u);
}

}  // namespace
}  // namespace halvane
