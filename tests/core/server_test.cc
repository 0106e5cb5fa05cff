// End-to-end tests of the HTTP layer against the real halvane-backend: the
// answers' headers, the web folder, body and method rules, hosts and sites,
// the log, the start and stop, client errors and the requests answered on
// the I/O threads. Cross-site GETs and the access routes have files of
// their own.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/router.h"
#include "support/backend_process.h"
#include "support/scripted_ollama.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

using test::BackendOptions;
using test::BackendProcess;
using test::Headers;
using test::HttpResponse;

// One backend for the tests that only read; tests that change settings start their own.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BackendOptions o;
    o.env["MORVA_LITE_MAX_BODY_BYTES"] = "100";
    o.env["MORVA_LITE_MODEL_API_KEY"] = "sk-very-secret-key";
    o.env["MORVA_LITE_ALLOWED_HOSTS"] = "halvane.test";
    backend_ = new BackendProcess(o);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static const BackendProcess& b() { return *backend_; }
  static int port() { return backend_->port(); }
  static HttpResponse raw(const std::string& request) { return test::http_raw(port(), request); }
  static std::string host() { return "127.0.0.1:" + std::to_string(port()); }

  static void expect_error(const HttpResponse& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    Json body = r.json();
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["error"], message);
    EXPECT_EQ(body.begin().key(), "ok");
  }

  static BackendProcess* backend_;
};
BackendProcess* ServerTest::backend_ = nullptr;

TEST_F(ServerTest, EveryResponseStartsWithServerAndDateAndIsNotCached) {
  std::vector<HttpResponse> responses = {
      b().get("/"), b().get("/api/access"), b().get("/nope.txt"), b().post("/api/nope", Json::object()),
      test::http_request(port(), "PUT", "/", std::nullopt),
      // An event stream, a refusal of the frame, and one of the HTTP layer.
      b().post("/api/chat/stream", {{"message", "hi"}}),
      b().get("/api/health", {{"Sec-Fetch-Site", "cross-site"}}),
      raw("POST /api/access HTTP/1.0\r\nHost: " + host() + "\r\nContent-Length: x\r\n\r\n")};
  for (const auto& r : responses) {
    // No browser may take an answer for another type than it names.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << r.status_line;
    ASSERT_GE(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].first, "Server");
    EXPECT_EQ(r.headers[0].second.rfind("Halvane/0.1", 0), 0u);
    EXPECT_EQ(r.headers[1].first, "Date");
    EXPECT_TRUE(RE2::FullMatch(r.headers[1].second, R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)"));
    EXPECT_EQ(r.status_line.rfind("HTTP/1.0 ", 0), 0u);
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << r.status_line;
  }
}

TEST_F(ServerTest, ServesTheWebFolder) {
  for (const char* target : {"/", "/?x=1", "/index.html"}) {
    HttpResponse r = b().get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>Halvane</title>"), std::string::npos);
    // Content-Length counts bytes (the page holds Cyrillic text).
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
  expect_error(b().get("/dashboard/"), 404, "Not found");
  expect_error(b().get("/api/no-such-route"), 404, "Not found");
  expect_error(b().get("/%2e%2e/%2e%2e/app-version.json"), 404, "Not found");
  expect_error(raw("GET /../app-version.json HTTP/1.0\r\nHost: " + host() + "\r\n\r\n"), 403,
               "Static path escapes web root");
  expect_error(raw("GET /x/../../../backend/halvane-backend HTTP/1.0\r\n\r\n"), 403, "Static path escapes web root");
}

TEST_F(ServerTest, PostBodyRules) {
  expect_error(b().post("/api/nope", Json::object()), 404, "Unknown endpoint: /api/nope");
  expect_error(test::http_request(port(), "POST", "/api/nope", std::string("[1,2]")), 400,
               "JSON body must be an object");
  expect_error(test::http_request(port(), "POST", "/api/nope", std::string("\xEF\xBB\xBF{}")), 400,
               "Invalid JSON body: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  HttpResponse bad = test::http_request(port(), "POST", "/api/nope", std::string("{\"a\":"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"].get<std::string>().rfind("Invalid JSON body: ", 0), 0u);

  // Without Content-Length the body is "{}", so the route decides.
  HttpResponse no_length = raw("POST /api/access HTTP/1.0\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(no_length.status, 200) << no_length.body;

  // One byte over the limit is refused before the body is read; exactly at it is read.
  HttpResponse over = raw("POST /api/nope HTTP/1.0\r\nHost: " + host() + "\r\nContent-Length: 101\r\n\r\n");
  expect_error(over, 413, "Request body is too large (101 bytes)");
  std::string at_limit = "{\"a\":\"" + std::string(100 - 8, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 100u);
  expect_error(test::http_request(port(), "POST", "/api/nope", at_limit), 404, "Unknown endpoint: /api/nope");

  // A body that is not UTF-8 and a length that is not a number are the
  // client's errors.
  expect_error(test::http_request(port(), "POST", "/api/nope", std::string("{\"a\":\"\xE9\"}")), 400,
               "Request body is not valid UTF-8");
  for (const char* length : {"abc", "-1", "12abc", "99999999999999999999999"}) {
    HttpResponse r = raw("POST /api/access HTTP/1.0\r\nHost: " + host() + "\r\nContent-Length: " + length + "\r\n\r\n");
    expect_error(r, 400, "Invalid Content-Length header");
    EXPECT_FALSE(r.json().contains("detail")) << length;
  }
}

TEST_F(ServerTest, DeleteOfAnUnknownPathIs404) {
  expect_error(b().del("/api/whatever?x="), 404, "Unknown endpoint: /api/whatever");
}

TEST_F(ServerTest, OtherMethodsAre501) {
  for (const char* m : {"PUT", "HEAD", "OPTIONS", "PATCH"}) {
    HttpResponse r = test::http_request(port(), m, "/", std::nullopt);
    EXPECT_EQ(r.status, 501) << m;
  }
}

TEST_F(ServerTest, MalformedRequestLineIs400) {
  HttpResponse r = raw("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(r.status, 400);
}

TEST_F(ServerTest, ForeignHostsAndCrossOriginWritesAreRefused) {
  const std::string p = std::to_string(port());
  // Host, then at most ":" and a port of digits: nothing may follow that
  // a looser reader would take for another machine.
  const std::vector<std::string> refused = {
      "evil.example", "evil.example:80", "127.0.0.1.evil.example", "localhost.evil",
      "127.0.0.1:" + p + ".evil.test", "localhost:" + p + "@evil.test", "localhost:" + p + "/x",
      "127.0.0.1:" + p + " evil.test", "[::1]:" + p + ".evil.test", "[::1]evil.test", "[::1",
      "halvane.test:" + p + ".evil.test", "localhost:", "localhost:0", "localhost:65536", "localhost:+80",
      "localhost:8080:80", ":80"};
  for (const std::string& h : refused)
    expect_error(test::http_get(port(), "/api/access", {{"Host", h}}), 403, "Forbidden host");
  const std::vector<std::string> allowed = {
      "localhost", "LOCALHOST:1234", "localhost.:" + p, "127.0.0.1", "127.0.0.1:" + p, "127.5.6.7:9",
      "[::1]", "[::1]:80", "[::1]:" + p, "localhost:65535", "localhost:1", "10.0.0.2", "halvane.test",
      "halvane.test:" + p};
  for (const std::string& h : allowed) {
    std::string req = "GET /api/access HTTP/1.0\r\nHost: " + h + "\r\n\r\n";
    EXPECT_EQ(raw(req).status, 200) << h;
  }
  expect_error(b().post("/api/access", Json::object(), {{"Origin", "http://evil.example"}}), 403,
               "Cross-origin request refused");
  expect_error(b().post("/api/access", Json::object(), {{"Origin", "null"}}), 403, "Cross-origin request refused");
  expect_error(b().del("/api/x", {{"Origin", "http://localhost:1"}}), 403, "Cross-origin request refused");
  EXPECT_EQ(b().post("/api/access", Json::object(), {{"Origin", "http://" + host()}}).status, 200);
  // Reads of the API are refused to another origin too (even a read may
  // leave a file behind); the web interface's own files are not.
  expect_error(b().get("/api/access", {{"Origin", "http://evil.example"}}), 403, "Cross-origin request refused");
  EXPECT_EQ(b().get("/", {{"Origin", "http://evil.example"}}).status, 200);
}

TEST_F(ServerTest, WritesFromOtherSitesAreRefused) {
  // What the browser says about the page that sent a request: only the
  // app's own page, or the user at the address bar, may act.
  for (const char* site : {"cross-site", "same-site", "CROSS-SITE", "elsewhere"}) {
    expect_error(b().post("/api/access", {{"full_access", true}}, {{"Sec-Fetch-Site", site}}), 403,
                 "Cross-site request refused");
    expect_error(b().del("/api/chats/x", {{"Sec-Fetch-Site", site}}), 403, "Cross-site request refused");
  }
  // Even with the app's own Origin.
  expect_error(b().post("/api/access", {{"full_access", true}},
                        {{"Origin", "http://" + host()}, {"Sec-Fetch-Site", "same-site"}}),
               403, "Cross-site request refused");
  EXPECT_EQ(b().get("/api/access").json()["full_access"], false);
  for (const char* site : {"same-origin", "none", "Same-Origin"})
    EXPECT_EQ(b().post("/api/access", Json::object(), {{"Sec-Fetch-Site", site}}).status, 200) << site;
  // The web files still open from a link on another site; the API does not.
  EXPECT_EQ(b().get("/", {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
  expect_error(b().get("/api/access", {{"Sec-Fetch-Site", "cross-site"}}), 403, "Cross-site request refused");
}

TEST_F(ServerTest, RepeatedHostOriginOrFetchSiteHeadersAreRefused) {
  const std::string own = "http://" + host();
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"Host", host(), "Forbidden host"},
      {"Origin", own, "Cross-origin request refused"},
      {"Sec-Fetch-Site", "same-origin", "Cross-site request refused"},
  };
  for (const auto& c : cases) {
    Headers twice = {{c.name, c.value}, {c.name, c.value}};
    expect_error(b().get("/api/access", twice), 403, c.error);
    expect_error(b().post("/api/access", Json::object(), twice), 403, c.error);
    // The same header once is fine.
    EXPECT_EQ(b().post("/api/access", Json::object(), {{c.name, c.value}}).status, 200) << c.name;
  }
  expect_error(b().post("/api/access", Json::object(), {{"Origin", own}, {"origin", "http://evil.example"}}), 403,
               "Cross-origin request refused");
}

TEST_F(ServerTest, RequestsAreLoggedAndSecretsAreNot) {
  b().get("/api/access?probe=1");
  std::string out;
  for (int i = 0; i < 100 && out.find("/api/access?probe=1") == std::string::npos; ++i) {
    out = b().stdout_text();
  }
  EXPECT_TRUE(RE2::PartialMatch(out, R"(\[\d\d:\d\d:\d\d\] "GET /api/access\?probe=1 HTTP/1\.1" 200 -\n)")) << out;
  EXPECT_EQ(out.find("sk-very-secret-key"), std::string::npos);
  EXPECT_EQ(b().stderr_text().find("sk-very-secret-key"), std::string::npos);
}

TEST(ServerLifecycle, BannerAndCtrlC) {
  BackendOptions o;
  o.env["MORVA_LITE_ALLOW_COMMANDS"] = "yes";
  o.env["OLLAMA_BASE_URL"] = "http://127.0.0.1:11434/";
  o.env["MORVA_LITE_MODEL"] = "m:1";
  BackendProcess b(o);
  std::string expected = "Halvane server\n"
                         "  UI:        http://127.0.0.1:" + std::to_string(b.port()) + "\n" +
                         "  Workspace: " + b.workspace().string() + "\n" +
                         "  Ollama:    http://127.0.0.1:11434\n"
                         "  Model:     m:1\n"
                         "  Commands:  enabled\n"
                         "  Access:    project sandbox\n"
                         "  Token:     " + (b.data_dir() / "runtime" / "api-token").string() +
                         " (X-Halvane-Token for requests that raise access or change settings)\n"
                         "\n";
  EXPECT_EQ(b.stdout_text().substr(0, expected.size()), expected);
  EXPECT_EQ(b.interrupt_and_wait(), 0);
  std::string out = b.stdout_text();
  EXPECT_EQ(out.substr(out.size() - 28), "\nStopping Halvane server...\n");
}

TEST(ServerLifecycle, FirstRunSavesTheStartWorkspaceForTheDefaultUserOnly) {
  BackendOptions o;
  o.env["MORVA_LITE_FULL_ACCESS"] = "on";
  BackendProcess b(o);
  EXPECT_NE(b.stdout_text().find("  Access:    full PC\n"), std::string::npos);
  Json state = Json::parse(test::read_text(b.data_dir() / "runtime" / "users" / "local" / "state.json"));
  EXPECT_EQ(state["workspace"], b.workspace().string());
  EXPECT_EQ(state["user_id"], "local");
}

TEST(ServerLifecycle, BadNumberSettingStopsTheStart) {
  BackendOptions o;
  o.env["MORVA_LITE_MAX_BODY_BYTES"] = "";
  o.wait_ready = false;
  BackendProcess b(o);
  EXPECT_EQ(b.wait_exit(30), 1);
  EXPECT_NE(b.stderr_text().find("MORVA_LITE_MAX_BODY_BYTES"), std::string::npos);
}

TEST(ServerLifecycle, PortInUseEndsWithAnError) {
  BackendProcess first;
  BackendOptions o;
  o.env["MORVA_LITE_PORT"] = std::to_string(first.port());
  o.wait_ready = false;
  BackendProcess second(o);
  EXPECT_NE(second.wait_exit(30), 0);
  EXPECT_NE(second.stdout_text().find("Halvane server\n"), std::string::npos);
  EXPECT_FALSE(second.stderr_text().empty());
}

// A path the system cannot take (a NUL byte, a name over 255 bytes) is the
// client's error: 400 with a message that names no folder of this machine.
TEST(ClientErrors, BadPathsAre400WithoutAnAbsolutePath) {
  BackendProcess b;
  const std::string nul = "Path contains a NUL byte", too_long = "File name is too long";
  const std::string name(300, 'n');
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    std::string error;
  } cases[] = {
      {"GET", "/api/file?path=a%00b", std::nullopt, nul},
      {"GET", "/api/tree?path=a%00b", std::nullopt, nul},
      {"GET", "/api/search?query=x&path=a%00b", std::nullopt, nul},
      {"GET", "/api/projects/browse?path=%2Ftmp%00x", std::nullopt, nul},
      {"DELETE", "/api/projects?path=%2Ftmp%00x", std::nullopt, nul},
      {"DELETE", "/api/chats/0123456789abcdef0123456789abcdef?project_path=%2Ftmp%00x", std::nullopt, nul},
      {"POST", "/api/file", R"({"path":"a\u0000b","content":"x"})", nul},
      {"POST", "/api/projects/open", R"({"path":"/tmp\u0000x"})", nul},
      {"GET", "/api/file?path=" + name, std::nullopt, too_long},
      {"GET", "/api/file?path=" + name + "/a.txt", std::nullopt, too_long},
      {"GET", "/api/tree?path=" + name, std::nullopt, too_long},
      {"GET", "/api/search?query=x&path=" + name, std::nullopt, too_long},
      {"POST", "/api/file", R"({"path":")" + name + R"(","content":"x"})", too_long},
  };
  for (const auto& c : cases) {
    HttpResponse r = test::http_request(b.port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target << ": " << r.body;
    Json body = r.json();
    EXPECT_EQ(body["error"], c.error) << c.target;
    EXPECT_FALSE(body.contains("detail")) << c.target;
    EXPECT_EQ(r.body.find(b.root().string()), std::string::npos) << r.body;
  }
  EXPECT_FALSE(fs::exists(b.workspace() / "a"));
}

TEST(ClientErrors, UnexpectedFailuresNameNoFolderOfThisMachine) {
  BackendProcess b;
  ASSERT_EQ(b.post("/api/access", {{"full_access", true}}).status, 200);
  // Reading a process's memory from its start fails in the system (EIO).
  HttpResponse r = b.get("/api/file?path=/proc/self/mem");
  ASSERT_EQ(r.status, 500) << r.body;
  Json body = r.json();
  EXPECT_NE(body["error"].get<std::string>().find("…/mem"), std::string::npos) << r.body;
  EXPECT_NE(body["detail"].get<std::string>().find("route GET /api/file\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("/proc/"), std::string::npos) << r.body;
  // The log keeps the whole story.
  EXPECT_NE(b.stderr_text().find("/proc/"), std::string::npos) << b.stderr_text();
}

TEST(ClientErrors, AbsolutePathsInMessagesAreCutToTheirLastName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"cannot read '/home/u/p/a.txt': Input/output error", "cannot read '…/a.txt': Input/output error"},
      {"filesystem error: cannot copy: File exists [/a/b c/d] [/e/f/]",
       "filesystem error: cannot copy: File exists […/d] […/f]"},
      {"open /srv/x failed (/srv/y)", "open …/x failed (…/y)"},
      {"Ollama HTTP 404: http://host:1/api/tags and a/b, 1 / 2", "Ollama HTTP 404: http://host:1/api/tags and a/b, 1 / 2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_absolute_paths(c.in), c.out) << c.in;
}



// Which requests are answered on the I/O thread that read them: exact GET
// routes registered as quick, and GETs no route takes (the web folder's
// files). Everything else goes to a request thread.
TEST(QuickRequests, OnlyQuickRoutesAndTheWebFolder) {
  Router r;
  auto nothing = [](Handler&) {};
  r.add_quick("/api/access", nothing);
  r.add("GET", "/api/config", nothing);
  r.add_prefix("GET", "/api/chats/", nothing);
  r.add("POST", "/api/access", nothing);
  struct Case {
    const char* method;
    const char* path;
    bool quick;
  } cases[] = {
      {"GET", "/api/access", true},    {"GET", "/api/config", false},  {"GET", "/api/chats/abc", false},
      {"POST", "/api/access", false},  {"GET", "/index.html", true},   {"GET", "/", true},
      {"POST", "/api/nothing", false}, {"DELETE", "/api/access", false}, {"GET", "/api/access/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(r.quick(c.method, c.path), c.quick) << c.method << " " << c.path;
}

// With the only request thread held by a chat whose model keeps silent, the
// quick requests are still answered; a request that needs a request thread
// waits for it.
TEST(QuickRequests, AnsweredWhileEveryRequestThreadIsBusy) {
  test::ScriptedOllama model;
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, opened = false;
  };
  auto gate = std::make_shared<Gate>();
  test::ChatTurn turn;
  turn.pieces = {"раз", "два"};
  test::ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.pieces = test::ScriptedOllama::stream_body(turn);
  reply.before_piece = [gate](std::size_t index) {
    if (index != 1) return;
    std::unique_lock lock(gate->m);
    gate->reached = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->opened; });
  };
  model.push_chat_reply(reply);
  BackendOptions o;
  o.env["OLLAMA_BASE_URL"] = model.base_url();
  o.env["MORVA_LITE_MAX_REQUEST_THREADS"] = "1";
  BackendProcess b(o);

  std::thread chat([&] { b.post("/api/chat/stream", {{"message", "Считай"}}); });
  {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->reached; }));
  }
  std::atomic<int> config_status{0};
  std::thread config([&] { config_status = b.get("/api/config").status; });
  EXPECT_EQ(b.get("/api/access").status, 200);
  EXPECT_EQ(b.get("/index.html").status, 200);
  EXPECT_EQ(config_status.load(), 0);  // still waiting for the one request thread
  {
    std::lock_guard lock(gate->m);
    gate->opened = true;
    gate->cv.notify_all();
  }
  chat.join();
  config.join();
  EXPECT_EQ(config_status.load(), 200);
}

}  // namespace
}  // namespace halvane
