// Which model server the client may ask and how it says it cannot: a
// remote relay needs a key (none is sent without one), loopback names need
// none, and a server that does not answer is 502 with a hint.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/settings.h"
#include "model/model_client.h"
#include "model/model_events.h"
#include "support/http_client.h"
#include "support/scripted_ollama.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::conversation;
using test::EventLog;
using test::probe_tools;
using test::ScriptedOllama;
using test::ScriptedReply;
using test::SettingsFixture;
using test::status_of;

// A relay on a non-loopback-named address counts as remote.
class RemoteEndpointTest : public ::testing::Test {
 protected:
  // Clearing the key matters on both sides of a test: it is set through a free function and
  // belongs to no fixture object, so a key left by one test would still be there for the next.
  RemoteEndpointTest() : fixture_({{"OLLAMA_BASE_URL", relay_.base_url()}}) { set_model_api_key(""); }
  ~RemoteEndpointTest() override { set_model_api_key(""); }
  // Must stay declared before fixture_: members are built in declaration order, and the settings
  // are filled from this server's base_url().
  ScriptedOllama relay_{0, "127.0.0.2"};
  SettingsFixture fixture_;
};

// Runs each client call that reaches the model server through the same check: status 401, the
// fixed message, and nothing recorded by the relay.
TEST_F(RemoteEndpointTest, WithoutAKeyEveryRequestIsRefusedBeforeSending) {
  EXPECT_TRUE(model_endpoint_requires_api_key());
  EventLog log;
  std::vector<std::function<void()>> calls = {
      [] { ollama_request_json("/api/version"); },
      [] { ollama_chat(conversation(), probe_tools(), "m"); },
      [&] { ollama_chat_stream_step(conversation(), probe_tools(), "m", log.fn()); },
      [&] { ollama_chat_no_tools_stream(conversation(), "m", log.fn()); },
      [] { get_models(); },
      [] { ensure_ollama_model("m"); },
  };
  // Three spaces stand in for a key here, so a blank key has to be treated like a missing one and
  // not sent as a header value.
  set_model_api_key("   ");
  for (auto& call : calls) {
    std::string message;
    EXPECT_EQ(status_of(call, &message), 401);
    EXPECT_EQ(message, INVALID_API_KEY_MESSAGE);
  }
  // Checked after the whole loop, so one stray request from any of the six calls fails it.
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(RemoteEndpointTest, WithAKeyTheRelayIsAskedAndItsRefusalIs401) {
  set_model_api_key("relay-key");
  EXPECT_EQ(ollama_request_json("/api/version")["version"], "0.6.2");
  ASSERT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(relay_.requests()[0].header("Authorization"), "Bearer relay-key");
  // The first request got the relay's ordinary answer; this queued 403 meets the second one. The
  // caller sees 401 instead, the same status as for a missing key.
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
  // rfind with position 0 can match only at the start, so this is a prefix test. The cause that
  // follows the colon is left open, since its wording is not fixed here.
  EXPECT_EQ(message.rfind("Ollama endpoint is not reachable at " + base + ": ", 0), 0u) << message;
  const std::string whole_hint = ". Start Ollama or the SSH tunnel, then retry.";
  EXPECT_EQ(message.substr(message.size() - whole_hint.size()), whole_hint);

  EventLog log;
  // The same dead endpoint gives the same status and opening through the streaming call, but the
  // ending differs: it speaks of the reconnect and names a log.
  EXPECT_EQ(status_of([&] { ollama_chat_stream_step(conversation(), probe_tools(), "m", log.fn()); }, &message), 502);
  const std::string stream_hint = ". Auto-reconnect was attempted; check logs/local-morva-auto-tunnel.err.log.";
  EXPECT_EQ(message.rfind("Ollama endpoint is not reachable at " + base + ": ", 0), 0u) << message;
  EXPECT_EQ(message.substr(message.size() - stream_hint.size()), stream_hint);
}

}  // namespace
}  // namespace halvane
