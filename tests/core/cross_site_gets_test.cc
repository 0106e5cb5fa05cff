// GET requests of other sites' pages reach no route with an effect: the
// routes that ask another server or write a file, and every other path of
// the API, are refused before any route runs, against the real backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/backend_process.h"
#include "support/scripted_ollama.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

using test::BackendOptions;
using test::BackendProcess;
using test::Headers;
using test::HttpResponse;

// GET requests of other sites' pages, against a backend whose model server
// (remote, so the dashboard asks its relay) and update server belong to the
// test, which sees every request they get. The routes that reach another
// server or write a file, and every other path of the API (reading routes,
// the quick ones answered on the I/O thread, unknown ones), are refused
// before any route runs.
class EffectfulGets : public ::testing::Test {
 protected:
  static constexpr const char* ROUTES[] = {"/api/health", "/api/models", "/api/dashboard", "/api/update",
                                           "/api/update/download"};
  static constexpr const char* READING_ROUTES[] = {
      "/api/config", "/api/settings", "/api/access", "/api/approvals", "/api/projects", "/api/projects/browse",
      "/api/chats", "/api/chats/0123456789abcdef0123456789abcdef", "/api/chats/0123456789abcdef0123456789abcdef/edits",
      "/api/tree", "/api/file?path=a.txt", "/api/search?query=x", "/api/edits/backup?path=x", "/api/no-such-route",
      "/api", "/api/"};

  EffectfulGets()
      : model_(0, "127.0.0.2"),
        updates_([](const test::RecordedRequest&) { return test::ScriptedReply::text(404, "no update here"); }),
        backend_(options(model_, updates_)) {}

  static BackendOptions options(const test::ScriptedOllama& model, const test::ScriptedServer& updates) {
    BackendOptions o;
    o.env["OLLAMA_BASE_URL"] = model.base_url();
    o.env["MORVA_LITE_MODEL_API_KEY"] = "relay-key";
    o.env["MORVA_LITE_UPDATE_MANIFEST_URL"] = updates.base_url() + "/manifest.json";
    return o;
  }

  std::string own() const { return "http://127.0.0.1:" + std::to_string(backend_.port()); }

  bool nothing_downloaded() const {
    fs::path folder = backend_.data_dir() / "updates";
    std::error_code ec;
    return !fs::exists(folder) || fs::is_empty(folder, ec);
  }

  test::ScriptedOllama model_;
  test::ScriptedServer updates_;
  BackendProcess backend_;
};

TEST_F(EffectfulGets, OtherSitesPagesAreRefusedAndReachNoServer) {
  struct Case {
    Headers headers;
    std::string error;
  } refused[] = {
      {{{"Sec-Fetch-Site", "cross-site"}}, "Cross-site request refused"},
      {{{"Sec-Fetch-Site", "same-site"}}, "Cross-site request refused"},
      {{{"Sec-Fetch-Site", "elsewhere"}}, "Cross-site request refused"},
      {{{"Origin", own()}, {"Sec-Fetch-Site", "same-site"}}, "Cross-site request refused"},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-origin"}}, "Cross-site request refused"},
      {{{"Origin", "http://evil.example"}}, "Cross-origin request refused"},
      {{{"Origin", "null"}}, "Cross-origin request refused"},
      {{{"Origin", "http://127.0.0.1:1"}}, "Cross-origin request refused"},
      {{{"Origin", "https://127.0.0.1:" + std::to_string(backend_.port())}}, "Cross-origin request refused"},
      {{{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}}, "Cross-origin request refused"},
  };
  std::vector<std::string> api(std::begin(ROUTES), std::end(ROUTES));
  api.insert(api.end(), std::begin(READING_ROUTES), std::end(READING_ROUTES));
  for (const std::string& route : api) {
    for (const auto& c : refused) {
      HttpResponse r = backend_.get(route, c.headers);
      EXPECT_EQ(r.status, 403) << route << ": " << r.body;
      EXPECT_EQ(r.json()["ok"], false) << route;
      EXPECT_EQ(r.json()["error"], c.error) << route;
    }
  }
  // The web interface's own files still load for such a page (a header
  // given twice is refused for any path).
  for (const char* file : {"/", "/index.html", "/app.js"}) {
    for (const auto& c : refused) {
      if (c.headers.size() == 2 && c.headers[0].first == c.headers[1].first) continue;
      EXPECT_EQ(backend_.get(file, c.headers).status, 200) << file << " " << c.headers[0].second;
    }
  }
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_TRUE(updates_.requests().empty());
  EXPECT_TRUE(nothing_downloaded());

  // Clients that are no other site's page reach the servers as before.
  const Headers passing[] = {{}, {{"Sec-Fetch-Site", "same-origin"}}, {{"Sec-Fetch-Site", "none"}},
                             {{"Origin", own()}, {"Sec-Fetch-Site", "same-origin"}}};
  for (const char* route : ROUTES) {
    for (const auto& headers : passing) {
      HttpResponse r = backend_.get(route, headers);
      EXPECT_NE(r.status, 403) << route << ": " << r.body;
    }
  }
  EXPECT_FALSE(model_.requests_to("/api/version").empty());
  EXPECT_FALSE(model_.requests_to("/api/tags").empty());
  EXPECT_FALSE(model_.requests_to("/api/remote-metrics").empty());
  EXPECT_EQ(updates_.requests_to("/manifest.json").size(), 2 * std::size(passing));
}

// A list of chats the page of another site asks for writes nothing: the
// chat folder's index, which a list from the app's own page writes, is not
// made.
TEST_F(EffectfulGets, AChatListFromAnotherSiteWritesNothing) {
  fs::path chats = backend_.workspace() / ".morva-lite" / "users" / "local" / "chats";
  fs::create_directories(chats);
  const std::string id = "0123456789abcdef0123456789abcdef";
  test::write_text(chats / (id + ".json"), Json::object({{"id", id}, {"title", "чат"}, {"messages", Json::array()}}).dump());
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(chats)) out.insert(e.path().filename().string());
    return out;
  };
  const std::set<std::string> before = names();
  for (const char* target : {"/api/chats", "/api/config", "/api/projects"}) {
    for (const Headers& headers : {Headers{{"Sec-Fetch-Site", "cross-site"}}, Headers{{"Origin", "http://evil.example"}},
                                   Headers{{"Sec-Fetch-Site", "same-site"}}}) {
      HttpResponse r = backend_.get(target, headers);
      EXPECT_EQ(r.status, 403) << target << ": " << r.body;
    }
  }
  EXPECT_EQ(names(), before) << "no index, no temporary file";
  // The app's own page lists the chat, and the index is written then.
  HttpResponse r = backend_.get("/api/chats", {{"Sec-Fetch-Site", "same-origin"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json listed = r.json()["chats"];
  ASSERT_EQ(listed.size(), 1u) << r.body;
  EXPECT_EQ(listed[0]["title"], "чат");
  EXPECT_TRUE(fs::exists(chats / "chat-index.json"));
}

}  // namespace
}  // namespace halvane
