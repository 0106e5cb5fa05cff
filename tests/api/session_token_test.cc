// Only the user's own page and scripts can raise access, change the model
// server, its key or the approvals, answer an approval or install an update:
// those requests need the session token in X-Halvane-Token, which any other
// program on this machine that reaches the port lacks. Lowering access and
// every other route work without it. The token comes from the desktop shell
// (HALVANE_API_TOKEN, never printed) or is made at the start (printed in the
// address to open); either way it is in the token file, for the user alone.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "core/json.h"
#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::Headers;
using test::HttpResponse;

const std::string NO_TOKEN =
    "Это действие доступно только со страницы Halvane: у запроса нет ключа сеанса (заголовок X-Halvane-Token). "
    "Откройте Halvane заново (или адрес с ключом, который halvane-backend напечатал при запуске); "
    "свой скрипт может взять ключ из файла runtime/api-token в папке данных Halvane.";
const std::string WRONG_TOKEN =
    "Это действие доступно только со страницы Halvane: ключ сеанса в запросе неверен или устарел "
    "(ключ меняется при каждом запуске). Откройте Halvane заново (или адрес с ключом, который "
    "halvane-backend напечатал при запуске) и повторите действие.";

BackendOptions quiet_options() {
  BackendOptions o;
  // Nothing may reach the network: the update server is a closed port.
  o.env["MORVA_LITE_UPDATE_MANIFEST_URL"] = "http://127.0.0.1:9/manifest.json";
  return o;
}

bool is_hex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

mode_t file_mode(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct Privileged {
  const char* name;
  const char* path;
  Json body;
  // Whether what the request would change is still as before.
  std::function<bool(const BackendProcess&)> unchanged;
};

TEST(SessionToken, EveryPrivilegedRequestIsRefusedWithoutTheTokenAndChangesNothing) {
  BackendProcess b(quiet_options());
  const std::string chat = "0123456789abcdef0123456789abcdef";
  auto access = [](const BackendProcess& p) { return p.get("/api/access").json(); };
  auto settings = [](const BackendProcess& p) { return p.get("/api/settings").json(); };
  auto approvals = [](const BackendProcess& p) { return p.get("/api/approvals").json(); };
  const Json access_before = access(b), settings_before = settings(b), approvals_before = approvals(b);
  const Privileged cases[] = {
      {"full access on", "/api/access", {{"full_access", true}},
       [&](const BackendProcess& p) { return access(p) == access_before; }},
      {"full access on, as any truthy value", "/api/access", {{"full_access", "yes"}},
       [&](const BackendProcess& p) { return access(p) == access_before; }},
      {"commands on", "/api/access", {{"full_access", false}, {"allow_commands", true}},
       [&](const BackendProcess& p) { return access(p) == access_before; }},
      {"another model server", "/api/settings", {{"ollama_base_url", "http://127.0.0.1:10"}},
       [&](const BackendProcess& p) { return settings(p) == settings_before; }},
      {"a model key", "/api/settings", {{"model_api_key", "sk-planted-key"}},
       [&](const BackendProcess& p) { return settings(p) == settings_before; }},
      {"approval choices", "/api/approvals", {{"writes", "ask"}, {"commands", "ask"}},
       [&](const BackendProcess& p) { return approvals(p) == approvals_before; }},
      {"an approval answered", "/api/chat/approve", {{"session_id", chat}, {"id", "approval_1"}, {"approve", true}},
       nullptr},
      {"an update installed", "/api/update/install", Json::object(), nullptr},
  };
  const std::string other_token(64, 'a');
  std::string upper_token = b.token();
  for (char& ch : upper_token) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Attempt {
      Headers headers;
      const std::string& error;
    };
    const Attempt attempts[] = {
        {{}, NO_TOKEN},
        {{{"X-Halvane-Token", other_token}}, WRONG_TOKEN},
        {{{"X-Halvane-Token", ""}}, WRONG_TOKEN},
        {{{"X-Halvane-Token", b.token().substr(0, 63)}}, WRONG_TOKEN},
        {{{"X-Halvane-Token", b.token() + "0"}}, WRONG_TOKEN},
        {{{"X-Halvane-Token", upper_token}}, WRONG_TOKEN},
        // Twice, once right: an intermediary could read either.
        {{{"X-Halvane-Token", other_token}, {"X-Halvane-Token", b.token()}}, WRONG_TOKEN},
        {{{"X-Halvane-Token", b.token()}, {"x-halvane-token", b.token()}}, WRONG_TOKEN},
    };
    for (const auto& attempt : attempts) {
      SCOPED_TRACE(Json(attempt.headers).dump());
      HttpResponse r = test::http_post(b.port(), c.path, c.body, attempt.headers);
      test::expect_error(r, 403, attempt.error);
      if (c.unchanged) {
        EXPECT_TRUE(c.unchanged(b));
      }
    }
    // The header's name in any case, with the right token: the route runs.
    HttpResponse r = test::http_post(b.port(), c.path, c.body, {{"x-HALVANE-token", b.token()}});
    EXPECT_NE(r.status, 403) << r.body;
    if (c.unchanged) {
      EXPECT_FALSE(c.unchanged(b)) << "the route changed what it should";
    }
    // Back to the start for the next case.
    ASSERT_EQ(b.post("/api/access", {{"full_access", false}, {"allow_commands", false}}).status, 200);
    ASSERT_EQ(b.post("/api/settings", {{"ollama_base_url", ""}, {"clear_model_api_key", true}}).status, 200);
    ASSERT_EQ(b.post("/api/approvals", approvals_before).status, 200);
  }
  // The routes that ran with the token answered as routes do.
  HttpResponse approve = test::http_post(b.port(), "/api/chat/approve",
                                         {{"session_id", chat}, {"id", "approval_1"}, {"approve", true}},
                                         test::with_token({}, b.token()));
  EXPECT_TRUE(approve.status == 404 || approve.status == 409) << approve.body;
  HttpResponse install = test::http_post(b.port(), "/api/update/install", Json::object(),
                                         test::with_token({}, b.token()));
  EXPECT_GE(install.status, 500) << install.body;
}

TEST(SessionToken, LoweringAccessAndEveryOtherRouteNeedNoToken) {
  BackendProcess b(quiet_options());
  const int port = b.port();
  ASSERT_EQ(b.post("/api/access", {{"full_access", true}, {"allow_commands", true}}).status, 200);
  // Lowering, as any program may (it only takes power away).
  HttpResponse r = test::http_post(port, "/api/access", {{"full_access", false}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(b.get("/api/access").json()["full_access"], false);
  EXPECT_EQ(b.get("/api/access").json()["allow_commands"], true) << "commands stay as they were";
  r = test::http_post(port, "/api/access", {{"full_access", 0}, {"allow_commands", false}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(b.get("/api/access").json()["allow_commands"], false);
  EXPECT_EQ(test::http_post(port, "/api/access", Json::object()).status, 200);

  // Routes that change no power work as before.
  EXPECT_EQ(test::http_get(port, "/api/config").status, 200);
  EXPECT_EQ(test::http_get(port, "/api/access").status, 200);
  EXPECT_EQ(test::http_get(port, "/api/settings").status, 200);
  EXPECT_EQ(test::http_get(port, "/api/approvals").status, 200);
  EXPECT_EQ(test::http_post(port, "/api/projects/open", {{"path", b.workspace().string()}}).status, 200);
  HttpResponse created = test::http_post(port, "/api/chats", {{"title", "без ключа"}});
  EXPECT_EQ(created.status, 201) << created.body;
  // The check of a server address only tries it; it stores nothing.
  HttpResponse check = test::http_post(port, "/api/settings/check", {{"ollama_base_url", "http://127.0.0.1:9"}});
  EXPECT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(b.get("/api/settings").json()["endpoint"], "http://127.0.0.1:9") << "the start's address, unchanged";
}

TEST(SessionToken, ABackendStartedAlonePrintsTheAddressWithItsTokenAndWritesTheTokenFile) {
  BackendOptions o = quiet_options();
  o.token.reset();
  BackendProcess b(o);
  const std::filesystem::path file = b.data_dir() / "runtime" / "api-token";
  std::string text = test::read_text(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::string token = text.substr(0, text.size() - 1);
  EXPECT_TRUE(is_hex64(token)) << token;
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_NE(b.stdout_text().find("  UI:        http://127.0.0.1:" + std::to_string(b.port()) + "/#token=" + token +
                                 "\n"),
            std::string::npos)
      << b.stdout_text();
  // The token of the file is the one in force (what a user's script does).
  EXPECT_EQ(test::http_post(b.port(), "/api/access", {{"full_access", true}}, test::with_token({}, token)).status, 200);
  EXPECT_EQ(test::http_post(b.port(), "/api/access", {{"full_access", true}}, test::with_token()).status, 403);

  // Another start, another token.
  BackendProcess second(o);
  EXPECT_NE(second.token(), token);
  EXPECT_TRUE(is_hex64(second.token()));

  // A clean stop takes the file away.
  EXPECT_EQ(b.interrupt_and_wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SessionToken, AGivenTokenIsUsedAndNeverPrinted) {
  BackendProcess b(quiet_options());
  ASSERT_EQ(b.token(), test::TEST_SESSION_TOKEN);
  const std::filesystem::path file = b.data_dir() / "runtime" / "api-token";
  EXPECT_EQ(test::read_text(file), b.token() + "\n");
  EXPECT_EQ(file_mode(file), 0600u);
  ASSERT_EQ(b.post("/api/access", {{"full_access", true}}).status, 200);
  EXPECT_NE(b.stdout_text().find("  UI:        http://127.0.0.1:" + std::to_string(b.port()) + "\n"),
            std::string::npos)
      << b.stdout_text();
  EXPECT_EQ(b.stdout_text().find(b.token()), std::string::npos) << b.stdout_text();
  EXPECT_EQ(b.stdout_text().find("#token"), std::string::npos);
  EXPECT_EQ(b.stderr_text().find(b.token()), std::string::npos);
  EXPECT_EQ(b.interrupt_and_wait(), 0);
  EXPECT_EQ(b.stdout_text().find(b.token()), std::string::npos);
}

TEST(SessionToken, AWeakGivenTokenStopsTheStart) {
  for (const std::string& weak : {std::string("short"), std::string(31, 'a'), std::string(40, 'a') + " x",
                                  std::string(40, 'a') + "\xd0\xaf", std::string(257, 'a')}) {
    SCOPED_TRACE(weak);
    BackendOptions o = quiet_options();
    o.token = weak;
    o.wait_ready = false;
    BackendProcess b(o);
    EXPECT_EQ(b.wait_exit(30), 1);
    EXPECT_NE(b.stderr_text().find("HALVANE_API_TOKEN must be 32 to 256 letters, digits, '-' or '_'"),
              std::string::npos)
        << b.stderr_text();
    EXPECT_EQ(b.stderr_text().find(weak), std::string::npos) << "the refused value is not repeated";
  }
}

}  // namespace
}  // namespace halvane
