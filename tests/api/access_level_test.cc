// The access level the page switches: the user's own "allow_commands" (kept
// in their state, winning over the start setting) decides whether the model
// is offered run_command, and full access stays its own switch.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/backend_process.h"
#include "support/scripted_ollama.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::ChatTurn;
using test::ScriptedOllama;

// The tool names offered in the last chat request.
std::vector<std::string> offered(const ScriptedOllama& ollama) {
  std::vector<std::string> names;
  auto sent = ollama.requests_to("/v1/chat/completions");
  if (sent.empty()) return names;
  for (const Json& tool : sent.back().json().value("tools", Json::array())) names.push_back(tool["function"]["name"]);
  return names;
}

bool offers_commands(ScriptedOllama& ollama, const BackendProcess& backend) {
  ollama.push_chat(ChatTurn{{"ok"}, {}});
  auto r = backend.post("/api/chat", {{"message", "Что можно?"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto names = offered(ollama);
  return std::find(names.begin(), names.end(), "run_command") != names.end();
}

TEST(AccessLevel, TheUsersChoiceOfCommandsIsKeptAndDecidesWhatTheModelIsOffered) {
  ScriptedOllama ollama;
  BackendOptions options;
  options.env["OLLAMA_BASE_URL"] = ollama.base_url();
  options.env["MORVA_LITE_ALLOW_COMMANDS"] = "0";
  BackendProcess backend(options);
  backend.post("/api/projects/open", {{"path", backend.workspace().string()}});
  EXPECT_EQ(backend.get("/api/access").json()["allow_commands"], false);
  EXPECT_FALSE(offers_commands(ollama, backend));

  // "Проект и команды".
  Json r = backend.post("/api/access", {{"full_access", false}, {"allow_commands", true}}).json();
  EXPECT_EQ(r["allow_commands"], true);
  EXPECT_EQ(r["full_access"], false);
  EXPECT_EQ(backend.get("/api/access").json()["allow_commands"], true);
  EXPECT_EQ(backend.get("/api/health").json()["allow_commands"], true);
  EXPECT_TRUE(offers_commands(ollama, backend));

  // The settings' full access switch leaves the user's choice of commands alone.
  backend.post("/api/access", {{"full_access", true}});
  backend.post("/api/access", {{"full_access", false}});
  EXPECT_EQ(backend.get("/api/access").json()["allow_commands"], true);

  // Anything but a truth value is refused and changes nothing.
  for (const Json& bad : {Json("yes"), Json(1), Json(nullptr)}) {
    auto refused = backend.post("/api/access", {{"full_access", true}, {"allow_commands", bad}});
    EXPECT_EQ(refused.status, 400) << bad.dump();
    EXPECT_EQ(backend.get("/api/access").json()["full_access"], false) << bad.dump();
  }

  // "Только проект" again.
  backend.post("/api/access", {{"full_access", false}, {"allow_commands", false}});
  EXPECT_FALSE(offers_commands(ollama, backend));
}

TEST(AccessLevel, TheUsersChoiceWinsOverTheStartSetting) {
  ScriptedOllama ollama;
  BackendOptions options;
  options.env["OLLAMA_BASE_URL"] = ollama.base_url();
  options.env["MORVA_LITE_ALLOW_COMMANDS"] = "1";
  BackendProcess backend(options);
  backend.post("/api/projects/open", {{"path", backend.workspace().string()}});
  EXPECT_TRUE(offers_commands(ollama, backend));
  backend.post("/api/access", {{"full_access", false}, {"allow_commands", false}});
  EXPECT_FALSE(offers_commands(ollama, backend));
}

}  // namespace
}  // namespace halvane
