// The model server the user chooses in the app: set and checked through the
// settings routes, in force at once, kept across restarts of the backend,
// winning over the address the backend was started with, and forgotten on
// request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "core/json.h"
#include "support/loopback_listener.h"
#include "support/backend_process.h"
#include "support/scripted_ollama.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::ChatTurn;
using test::ScriptedOllama;
using test::ScriptedReply;
using test::TempDir;

const char* const KEY_MESSAGE = "Невалидный API-ключ. Требуется новый ключ в настройках.";

// A backend started as the desktop program starts it (its own address and
// where that came from), on a user data folder that outlives it.
struct Restartable {
  explicit Restartable(const std::string& start_url) {
    options.env["OLLAMA_BASE_URL"] = start_url;
    options.env["HALVANE_ENDPOINT_SOURCE"] = "desktop_config";
    options.env["MORVA_LITE_USER_DATA_DIR"] = (data.path() / "data").string();
    start();
  }
  void start() {
    backend.reset();
    backend = std::make_unique<BackendProcess>(options);
  }
  fs::path secrets() const { return data.path() / "data" / "secrets.json"; }

  TempDir data;
  BackendOptions options;
  std::unique_ptr<BackendProcess> backend;
};

TEST(ModelServerChoice, TheChosenServerWinsAtOnceAndAfterARestartUntilForgotten) {
  ScriptedOllama started, chosen;
  chosen.set_models({"chosen-model:7b"});
  Restartable app(started.base_url());
  Json s = app.backend->get("/api/settings").json();
  EXPECT_EQ(s["endpoint"], started.base_url());
  EXPECT_EQ(s["endpoint_source"], "desktop_config");
  EXPECT_EQ(s["start_endpoint"], started.base_url());

  // Typed with blanks and a trailing slash: kept uniform.
  auto r = app.backend->post("/api/settings", {{"ollama_base_url", "  " + chosen.base_url() + "/ "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["endpoint"], chosen.base_url());
  EXPECT_EQ(r.json()["endpoint_source"], "app");
  EXPECT_EQ(r.json()["start_endpoint"], started.base_url());
  Json file = Json::parse(test::read_text(app.secrets()));
  EXPECT_EQ(file["ollama_base_url"], chosen.base_url());
  struct stat st {};
  ASSERT_EQ(::stat(app.secrets().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every later call goes to the chosen server: a chat, the model list, health.
  chosen.push_chat(ChatTurn{{"Ответ выбранного сервера"}, {}});
  auto chat = app.backend->post("/api/chat", {{"message", "Вопрос"}, {"model", "chosen-model:7b"}});
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(chat.json()["answer"], "Ответ выбранного сервера");
  EXPECT_TRUE(started.requests_to("/v1/chat/completions").empty());
  Json models = app.backend->get("/api/models").json();
  ASSERT_EQ(models["models"].size(), 1u);
  EXPECT_EQ(models["models"][0]["name"], "chosen-model:7b");
  Json health = app.backend->get("/api/health").json();
  EXPECT_EQ(health["ollama_base_url"], chosen.base_url());
  EXPECT_EQ(health["ollama"]["ok"], true);

  // A restart with the same start address keeps the user's choice.
  app.start();
  s = app.backend->get("/api/settings").json();
  EXPECT_EQ(s["endpoint"], chosen.base_url());
  EXPECT_EQ(s["endpoint_source"], "app");

  // Forgetting it returns to the start address, now and after a restart.
  r = app.backend->post("/api/settings", {{"ollama_base_url", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["endpoint"], started.base_url());
  EXPECT_EQ(r.json()["endpoint_source"], "desktop_config");
  EXPECT_FALSE(Json::parse(test::read_text(app.secrets())).contains("ollama_base_url"));
  app.start();
  EXPECT_EQ(app.backend->get("/api/settings").json()["endpoint"], started.base_url());
}

TEST(ModelServerChoice, AnAddressThatIsNoServerIsRefusedAndChangesNothing) {
  ScriptedOllama started;
  Restartable app(started.base_url());
  app.backend->post("/api/settings", {{"model_api_key", "sk-before"}});
  std::string before = test::read_text(app.secrets());
  for (const Json& bad : {Json("127.0.0.1:11434"), Json("ftp://host"), Json("http://"), Json("http://u:p@host"),
                          Json("http://host/?x=1"), Json("http://ho st"), Json(42), Json::array()}) {
    auto r = app.backend->post("/api/settings", {{"ollama_base_url", bad}, {"model_api_key", "sk-after"}});
    EXPECT_EQ(r.status, 400) << bad.dump();
    std::string error = r.json().value("error", "");
    EXPECT_NE(error.find("http://127.0.0.1:11434"), std::string::npos) << bad.dump() << ": " << error;
    EXPECT_EQ(test::read_text(app.secrets()), before) << "nothing written for " << bad.dump();
    EXPECT_EQ(app.backend->get("/api/settings").json()["endpoint"], started.base_url());
  }
}

TEST(ModelServerCheck, ReportsTheServersVersionAndModelsOrWhatWentWrong) {
  ScriptedOllama live, other, remote(0, "127.0.0.2");
  other.set_models({"qwen2.5-coder:7b", "llama3.2:3b"});
  test::LoopbackListener silent;
  Restartable app(live.base_url());
  auto check = [&](const Json& body) {
    auto r = app.backend->post("/api/settings/check", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };

  Json ok = check({{"ollama_base_url", other.base_url() + "/"}});
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["endpoint"], other.base_url());
  EXPECT_EQ(ok["version"], "0.6.2");
  ASSERT_EQ(ok["models"].size(), 2u);
  EXPECT_EQ(ok["models"][1]["name"], "llama3.2:3b");
  EXPECT_EQ(app.backend->get("/api/settings").json()["endpoint"], live.base_url()) << "a check changes nothing";
  EXPECT_EQ(check(Json::object())["endpoint"], live.base_url()) << "no address: the live one";

  // Nothing listens.
  auto closed_port = [] {
    test::LoopbackListener gone;
    return gone.url();
  }();
  Json unreachable = check({{"ollama_base_url", closed_port}});
  EXPECT_EQ(unreachable["ok"], false);
  EXPECT_EQ(unreachable["status"], 502);
  EXPECT_NE(unreachable["error"].get<std::string>().find("Ollama endpoint is not reachable at " + closed_port),
            std::string::npos)
      << unreachable.dump();

  // A remote server with no key given: refused before anything leaves.
  Json no_key = check({{"ollama_base_url", remote.base_url()}});
  EXPECT_EQ(no_key["ok"], false);
  EXPECT_EQ(no_key["requires_model_api_key"], true);
  EXPECT_EQ(no_key["model_api_key_configured"], false);
  EXPECT_EQ(no_key["error"], KEY_MESSAGE);
  EXPECT_TRUE(remote.requests_to("/api/version").empty());

  // The server refuses the key it was given.
  app.backend->post("/api/settings", {{"model_api_key", "sk-wrong"}});
  remote.push_reply("GET", "/api/version", ScriptedReply::error(401, "unauthorized"));
  Json refused = check({{"ollama_base_url", remote.base_url()}});
  EXPECT_EQ(refused["error"], KEY_MESSAGE);
  EXPECT_EQ(refused["status"], 401);
  EXPECT_EQ(refused["model_api_key_configured"], true);
  EXPECT_EQ(refused.dump().find("sk-wrong"), std::string::npos);

  // A server that takes the connection and never answers: given up after
  // the probe's time limit, as a time-out.
  Json silent_answer = check({{"ollama_base_url", silent.url()}});
  EXPECT_EQ(silent_answer["ok"], false);
  EXPECT_EQ(silent_answer["status"], 504);
  EXPECT_NE(silent_answer["error"].get<std::string>().find("timed out"), std::string::npos) << silent_answer.dump();

  auto bad = app.backend->post("/api/settings/check", {{"ollama_base_url", "localhost:11434"}});
  EXPECT_EQ(bad.status, 400);
}

}  // namespace
}  // namespace halvane
