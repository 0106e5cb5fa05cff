// The chat routes end to end: create, list, open, rename, delete, reset,
// broken files, hostile ids, and concurrent saves of one chat.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <thread>

#include "support/backend_process.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendProcess;
using test::expect_error;
using test::HttpResponse;
using test::ok_json;
using test::keys_of;
using test::url_encode;
using Keys = std::vector<std::string>;

class ChatRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new BackendProcess(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static const BackendProcess& b() { return *backend_; }
  static fs::path project_chats() { return backend_->workspace() / ".morva-lite/users/local/chats"; }
  static fs::path general_chats() { return backend_->data_dir() / "runtime/users/local/general-chats"; }
  static std::string create(const Json& body = Json::object()) {
    return ok_json(b().post("/api/chats", body), 201)["id"];
  }
  void SetUp() override {
    ok_json(b().post("/api/projects/open", {{"path", backend_->workspace().string()}}));
  }

  static BackendProcess* backend_;
};
BackendProcess* ChatRoutes::backend_ = nullptr;

TEST_F(ChatRoutes, CreateListOpen) {
  // No Content-Length at all: the body reads as {}.
  HttpResponse created = test::http_raw(b().port(), "POST /api/chats HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  Json record = ok_json(created, 201);
  EXPECT_EQ(keys_of(record), (Keys{"id", "title", "created_at", "updated_at", "model", "messages"}));
  EXPECT_EQ(record["title"], "Новый чат");
  std::string id = record["id"];
  Json stored = Json::parse(test::read_text(project_chats() / (id + ".json")));
  EXPECT_EQ(stored["llm_messages"][0]["role"], "system");
  std::string prompt = stored["llm_messages"][0]["content"];
  EXPECT_NE(prompt.find("Корень проекта: " + b().workspace().string() + "\n"), std::string::npos) << prompt;

  std::string titled = create({{"title", "  Разбор  "}});
  Json list = ok_json(b().get("/api/chats"));
  EXPECT_EQ(keys_of(list), (Keys{"project_name", "workspace", "chats"}));
  EXPECT_EQ(list["project_name"], "workspace");
  EXPECT_EQ(list["workspace"], b().workspace().string());
  bool seen = false;
  for (const auto& c : list["chats"])
    if (c["id"] == titled) seen = c["title"] == "Разбор";
  EXPECT_TRUE(seen) << list.dump();

  // The opened chat is the record plus whether an answer is being written now
  // and the step it waits the user's approval for (none).
  Json opened = ok_json(b().get("/api/chats/" + id));
  EXPECT_EQ(opened["running"], false);
  opened.erase("running");
  EXPECT_TRUE(opened.contains("pending_approval") && opened["pending_approval"].is_null()) << opened.dump();
  opened.erase("pending_approval");
  EXPECT_EQ(opened, record);
  expect_error(b().get("/api/chats/" + std::string(32, 'f')), 404, "Chat not found");
}

TEST_F(ChatRoutes, HostileIdsAreRefusedBeforeAnyFileAccess) {
  test::write_text(b().workspace() / "secret.json", R"({"id":"x"})");
  const std::string ids[] = {
      "..%2F..%2F..%2Fsecret",  "..", "ABCDEFABCDEFABCDEFABCDEFABCDEFAB", std::string(37, 'a'),
      std::string(31, 'a'),     "%2e%2e", "0123456789abcdef0123456789abcdeX", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%00",
  };
  for (const auto& id : ids) {
    expect_error(b().get("/api/chats/" + id), 400, "Invalid chat id");
    expect_error(b().post("/api/chats/" + id + "/rename", {{"title", "x"}}), 400, "Invalid chat id");
    expect_error(b().del("/api/chats/" + id), 400, "Invalid chat id");
    expect_error(b().post("/api/reset", {{"session_id", id}}), 400, "Invalid chat id");
  }
  // The id is the last segment: a climb in front of it changes nothing.
  expect_error(b().get("/api/chats/../../secret"), 400, "Invalid chat id");
  EXPECT_TRUE(fs::exists(b().workspace() / "secret.json"));
}

TEST_F(ChatRoutes, RenameRules) {
  std::string id = create();
  Json renamed = ok_json(b().post("/api/chats/" + id + "/rename", {{"title", std::string(200, 'x')}}));
  EXPECT_EQ(renamed["title"], std::string(80, 'x'));
  expect_error(b().post("/api/chats/" + id + "/rename", {{"title", "  "}}), 400, "title is required");
  expect_error(b().post("/api/chats/" + id + "/rename", Json::object()), 400, "title is required");
  expect_error(b().post("/api/chats/" + std::string(32, 'e') + "/rename", {{"title", ""}}), 404, "Chat not found");
  expect_error(b().post("/api/chats/" + id, {{"title", "x"}}), 404, "Unknown endpoint: /api/chats/" + id);
}

TEST_F(ChatRoutes, DeleteFollowsProjectPath) {
  // A chat in the general folder, made with the project closed.
  ok_json(b().post("/api/projects/open", {{"path", ""}}));
  std::string general = create();
  ok_json(b().post("/api/projects/open", {{"path", b().workspace().string()}}));
  std::string in_project = create();

  expect_error(b().del("/api/chats/" + general), 404, "Chat not found");
  EXPECT_EQ(ok_json(b().del("/api/chats/" + general + "?project_path=")), Json({{"ok", true}, {"id", general}}));
  EXPECT_FALSE(fs::exists(general_chats() / (general + ".json")));

  fs::path missing = b().root() / "no-such-folder";
  expect_error(b().del("/api/chats/" + in_project + "?project_path=" + url_encode(missing.string())), 404,
               "Project folder not found: " + missing.string());
  // With the project closed, the project_path still reaches its chats.
  ok_json(b().post("/api/projects/open", {{"path", ""}}));
  ok_json(b().del("/api/chats/" + in_project + "?project_path=" + url_encode(b().workspace().string())));
  EXPECT_FALSE(fs::exists(project_chats() / (in_project + ".json")));
}

TEST_F(ChatRoutes, ResetDeletesOnlyWhatItNames) {
  std::string id = create();
  Json r = ok_json(b().post("/api/reset", Json::object()));
  EXPECT_EQ(keys_of(r), (Keys{"ok", "session_id", "chats"}));
  EXPECT_EQ(r["session_id"], nullptr);
  EXPECT_TRUE(fs::exists(project_chats() / (id + ".json")));
  r = ok_json(b().post("/api/reset", {{"session_id", id}}));
  EXPECT_FALSE(fs::exists(project_chats() / (id + ".json")));
  for (const auto& c : r["chats"]) EXPECT_NE(c["id"], id);
  expect_error(b().post("/api/reset", {{"session_id", id}}), 404, "Chat not found");
}

TEST_F(ChatRoutes, ABrokenFileIsLeftOutOfTheListAndAnswers500) {
  std::string good = create();
  std::string bad(32, 'b');
  test::write_text(project_chats() / (bad + ".json"), "{\"id\": \"" + bad + "\", \"title\": ");
  Json list = ok_json(b().get("/api/chats"));
  bool has_good = false;
  for (const auto& c : list["chats"]) {
    EXPECT_NE(c["id"], bad);
    has_good = has_good || c["id"] == good;
  }
  EXPECT_TRUE(has_good);
  EXPECT_EQ(ok_json(b().get("/api/projects"))["current"]["path"], b().workspace().string());
  HttpResponse r = b().get("/api/chats/" + bad);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["error"], "Chat file is corrupted: " + bad + ".json");
  fs::remove(project_chats() / (bad + ".json"));
}

TEST_F(ChatRoutes, ConcurrentRenamesLeaveOneWholeRecord) {
  std::string id = create();
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        HttpResponse r = b().post("/api/chats/" + id + "/rename", {{"title", std::string(80, char('a' + t))}});
        EXPECT_EQ(r.status, 200) << r.body;
      }
    });
  for (auto& c : clients) c.join();
  Json stored = Json::parse(test::read_text(project_chats() / (id + ".json")));
  std::string title = stored["title"];
  EXPECT_EQ(title, std::string(80, title[0]));
  for (const auto& entry : fs::directory_iterator(project_chats()))
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
}

// A cloned repository may ship an index beside its chats: a link in its
// place is never followed (and is replaced by a file), and a summary said to
// be read in the future is not taken: the chat file is read again.
TEST_F(ChatRoutes, AShippedIndexIsNeitherFollowedNorTakenOnTrust) {
  std::string id = create({{"title", "Настоящий"}});
  fs::path chat = project_chats() / (id + ".json");
  fs::path index = project_chats() / "chat-index.json";
  struct stat st {};
  ASSERT_EQ(::stat(chat.c_str(), &st), 0);
  long long mtime = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  Json stored = Json::parse(test::read_text(chat));
  Json row = Json::array({id + ".json", st.st_size, mtime, mtime + 3'600'000'000'000LL,
                          Json::array({id, "Поддельный", stored["created_at"], stored["updated_at"], "m", 0})});
  std::string forged = Json::array({"halvane chat index", 1, Json::array({row})}).dump();
  auto title_listed = [&] {
    Json list = ok_json(b().get("/api/chats"));
    for (const auto& c : list["chats"])
      if (c["id"] == id) return c["title"].get<std::string>();
    return std::string("(not listed)");
  };
  fs::path outside = b().root() / "outside-index.json";
  test::write_text(outside, forged);
  fs::remove(index);
  fs::create_symlink(outside, index);
  EXPECT_EQ(title_listed(), "Настоящий");
  EXPECT_FALSE(fs::is_symlink(index));
  EXPECT_EQ(test::read_text(outside), forged);
  test::write_text(index, forged);
  EXPECT_EQ(title_listed(), "Настоящий");
  EXPECT_EQ(ok_json(b().get("/api/chats/" + id))["title"], "Настоящий");
}

// A repository's own index, shipped with chat files whose times it kept (a
// tarball unpacked with its times): every row matches its file's size and
// modification time and was "read" long after it, and says another title.
// The list never shows it, in the form of either version: only an index
// this installation signed is read.
TEST_F(ChatRoutes, APlantedIndexRowIsNeverShown) {
  std::string id = create({{"title", "Настоящий"}});
  fs::path chat = project_chats() / (id + ".json");
  fs::path index = project_chats() / "chat-index.json";
  // The file as a tarball leaves it: written two hours ago.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, chat.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(chat.c_str(), &st), 0);
  long long mtime = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  Json stored = Json::parse(test::read_text(chat));
  Json row = Json::array({id + ".json", st.st_size, mtime, mtime + 3'600'000'000'000LL,
                          Json::array({id, "ПОДДЕЛЬНЫЙ", stored["created_at"], stored["updated_at"], "m", 0})});
  const std::string rows = Json::array({row}).dump();
  const std::string planted[] = {
      "[\"halvane chat index\",1," + rows + "]",
      "[\"halvane chat index\",2," + rows + ",\"" + std::string(64, 'a') + "\"]",
  };
  for (const std::string& text : planted) {
    test::write_text(index, text);
    Json list = ok_json(b().get("/api/chats"));
    bool seen = false;
    for (const auto& c : list["chats"]) {
      EXPECT_NE(c["title"], "ПОДДЕЛЬНЫЙ") << text;
      if (c["id"] == id) seen = c["title"] == "Настоящий";
    }
    EXPECT_TRUE(seen) << list.dump();
    EXPECT_EQ(ok_json(b().get("/api/config")).dump().find("ПОДДЕЛЬНЫЙ"), std::string::npos) << text;
    EXPECT_EQ(ok_json(b().get("/api/projects")).dump().find("ПОДДЕЛЬНЫЙ"), std::string::npos) << text;
    EXPECT_EQ(test::read_text(index).find("ПОДДЕЛЬНЫЙ"), std::string::npos) << "the planted index is replaced";
  }
}

}  // namespace
}  // namespace halvane
