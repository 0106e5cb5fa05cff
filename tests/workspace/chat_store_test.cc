// The chat record store on its own: ids, titles, records on disk, listing
// order, broken files, deletion rules and concurrent saves of one chat.
#include "workspace/chat_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/fs_util.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::keys_of;
using test::SettingsFixture;
using test::status_of;

constexpr const char* kPrompt = "системный промпт";

class ChatStore : public ::testing::Test {
 protected:
  ChatStore() {
    project_ = fx_.tmp() / "project";
    fs::create_directories(project_);
  }
  void open_project_folder() { rq.set_saved_workspace(project_); }

  SettingsFixture fx_;
  RequestScope rq;
  fs::path project_;
};

TEST(ChatId, AcceptsOnlyLowerHexAndHyphensOf32To36) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(32, 'a'), true},
      {"0123456789abcdef0123456789abcdef", true},
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"0123456789abcdeF0123456789abcdef", false},
      {std::string(31, 'a'), false},
      {std::string(37, 'a'), false},
      {"", false},
      {"../../../../etc/passwd-aaaaaaaaaaaaaaaaa", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef0123456789abc/ef", false},
      {"0123456789abcdef0123456789abc.ef", false},
      {std::string("0123456789abcdef0123456789abcde") + '\0', false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_chat_id(c.id), c.ok) << c.id;
  std::string id = new_chat_id();
  EXPECT_TRUE(valid_chat_id(id));
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(new_chat_id(), id);
}

TEST(ChatTitle, CollapsesWhiteSpaceAndCutsAt64) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Привет", "Привет"},
      {"  \n\t \u00a0\u2028 ", "Новый чат"},
      {"", "Новый чат"},
      {"a \t\n b\r\n\u2003c", "a b c"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(100, 'x'), std::string(64, 'x') + "..."},
      {std::string(63, 'x') + " yyy", std::string(63, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_title_from_message(c.in), c.out) << c.in;
  std::string cyr;
  for (int i = 0; i < 100; ++i) cyr += "ж";
  std::string want;
  for (int i = 0; i < 64; ++i) want += "ж";
  EXPECT_EQ(chat_title_from_message(cyr), want + "...");
}

TEST_F(ChatStore, CreatesARecordInTheGeneralFolderWithoutAProject) {
  Json record = create_chat_record(rq, std::nullopt, kPrompt);
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"id", "title", "created_at", "updated_at", "model",
                                                       "messages", "llm_messages"}));
  EXPECT_EQ(record["title"], "Новый чат");
  EXPECT_EQ(record["created_at"], record["updated_at"]);
  EXPECT_EQ(record["model"], settings().default_model);
  EXPECT_EQ(record["llm_messages"], Json::parse(R"([{"role":"system","content":"системный промпт"}])"));
  fs::path file = general_chat_dir(rq.user_id()) / (record["id"].get<std::string>() + ".json");
  ASSERT_TRUE(fs::exists(file));
  std::string text = test::read_text(file);
  EXPECT_NE(text.find("\"Новый чат\""), std::string::npos) << "non-ASCII written as is";
  EXPECT_NE(text.find("\n  \"id\""), std::string::npos) << "two-space indent";
  EXPECT_EQ(Json::parse(text), record);
  EXPECT_EQ(create_chat_record(rq, "  Мой чат  ", kPrompt)["title"], "Мой чат");
}

TEST_F(ChatStore, ProjectChatsLiveInsideTheProjectPerUser) {
  open_project_folder();
  EXPECT_EQ(chat_dir(rq), project_ / ".morva-lite" / "users" / "local" / "chats");
  Json record = create_chat_record(rq, "x", kPrompt);
  EXPECT_TRUE(fs::exists(chat_dir(rq) / (record["id"].get<std::string>() + ".json")));
  rq = RequestScope(std::string("alice"));
  EXPECT_EQ(chat_dir(rq), general_chat_dir(rq.user_id())) << "alice has no project of her own";
  rq.override_workspace(project_);
  EXPECT_EQ(chat_dir(rq), project_ / ".morva-lite" / "users" / "alice" / "chats");
  EXPECT_EQ(list_chat_records(rq), Json::array()) << "another user sees none of local's chats";
}

TEST_F(ChatStore, AProjectFolderThatIsGoneListsNothingAndIsNotMadeAgain) {
  open_project_folder();
  Json record = create_chat_record(rq, "x", kPrompt);
  std::string id = record["id"];
  fs::remove_all(project_);
  EXPECT_EQ(list_chat_records(rq), Json::array());
  EXPECT_EQ(list_chat_records_for(rq, project_), Json::array());
  std::string message;
  EXPECT_EQ(status_of([&] { load_chat_record(rq, id, kPrompt); }), 404);
  EXPECT_EQ(status_of([&] { create_chat_record(rq, "y", kPrompt); }, &message), 404);
  EXPECT_EQ(message.rfind("Папка проекта не найдена: ", 0), 0u) << message;
  EXPECT_EQ(status_of([&] { delete_chat_record(rq, id); }), 404);
  EXPECT_FALSE(fs::exists(project_)) << "a save never makes the project folder again";
}

TEST_F(ChatStore, LoadFillsDefaultsAndRefusesBadIdsBeforeTouchingFiles) {
  Json record = create_chat_record(rq, "t", kPrompt);
  std::string id = record["id"];
  fs::path file = chat_file_path(rq, id);
  Json stored = Json::parse(test::read_text(file));
  stored.erase("llm_messages");
  stored["messages"] = "not a list";
  stored["extra"] = 7;
  test::write_text(file, stored.dump());
  Json loaded = load_chat_record(rq, id, kPrompt);
  EXPECT_EQ(loaded["messages"], Json::array());
  EXPECT_EQ(loaded["llm_messages"][0]["content"], "системный промпт");
  EXPECT_EQ(loaded["extra"], 7);
  EXPECT_EQ(Json::parse(test::read_text(file)), stored) << "loading saves nothing";

  std::string message;
  EXPECT_EQ(status_of([&] { load_chat_record(rq, std::string(32, 'b'), kPrompt); }, &message), 404);
  EXPECT_EQ(message, "Chat not found");
  test::write_text(general_chat_dir(rq.user_id()) / (std::string(32, 'c') + ".json"), "{broken");
  EXPECT_EQ(status_of([&] { load_chat_record(rq, std::string(32, 'c'), kPrompt); }, &message), 500);
  EXPECT_EQ(message, "Chat file is corrupted: " + std::string(32, 'c') + ".json");
  test::write_text(general_chat_dir(rq.user_id()) / (std::string(32, 'd') + ".json"), "[1,2]");
  EXPECT_EQ(status_of([&] { load_chat_record(rq, std::string(32, 'd'), kPrompt); }), 500);
}

TEST_F(ChatStore, HostileIdsAreRefusedWithoutAnyFileAccess) {
  // A file that a path-climbing id would reach if it were ever used as a name.
  test::write_text(fx_.tmp() / "data" / "victim.json", "{}");
  const std::string ids[] = {"../../victim", "..%2f..%2fvictim", std::string(40, 'a'), "ABCDEFABCDEFABCDEFABCDEFABCDEFAB",
                             "/etc/passwd", std::string(33, '.'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", ""};
  for (const auto& id : ids) {
    std::string message;
    EXPECT_EQ(status_of([&] { load_chat_record(rq, id, kPrompt); }, &message), 400) << id;
    EXPECT_EQ(message, "Invalid chat id");
    EXPECT_EQ(status_of([&] { delete_chat_record(rq, id); }), 400) << id;
    EXPECT_EQ(status_of([&] { rename_chat_record(rq, id, "t", kPrompt); }), 400) << id;
    Json record = Json::object({{"id", id}});
    EXPECT_EQ(status_of([&] { save_chat_record(rq, record); }), 400) << id;
  }
  EXPECT_FALSE(fs::exists(general_chat_dir(rq.user_id()))) << "no folder was even created";
  EXPECT_TRUE(fs::exists(fx_.tmp() / "data" / "victim.json"));
}

TEST_F(ChatStore, ListsNewestFirstAndLeavesOutBrokenFiles) {
  fs::path dir = general_chat_dir(rq.user_id());
  auto put = [&](const std::string& id, Json record) { test::write_text(dir / (id + ".json"), record.dump()); };
  std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
  put(a, {{"id", a}, {"title", "ten"}, {"updated_at", "2026-12-15T10:00:00+01:00"}, {"messages", {1, 2}}});
  put(b, {{"id", b}, {"title", ""}, {"updated_at", "2026-12-15T11:00:00+01:00"}, {"model", ""}});
  put(c, {{"title", "no time"}});
  test::write_text(dir / (d + ".json"), "{\"id\":");
  test::write_text(dir / (d + ".json.0123.tmp"), "{}");
  test::write_text(dir / "notes.txt", "{}");
  fs::create_directories(dir / "sub.json");
  Json list = list_chat_records_in_dir(dir);
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["id"], b);
  EXPECT_EQ(list[0]["title"], "Новый чат");
  EXPECT_EQ(list[0]["model"], settings().default_model);
  EXPECT_EQ(list[0]["message_count"], 0);
  EXPECT_EQ(list[1]["id"], a);
  EXPECT_EQ(list[1]["message_count"], 2);
  EXPECT_EQ(list[2]["id"], c) << "the file name stands in for a missing id";
  EXPECT_EQ(list[2]["updated_at"], nullptr);
  EXPECT_EQ(keys_of(list[0]),
            (std::vector<std::string>{"id", "title", "created_at", "updated_at", "model", "message_count"}));
  EXPECT_EQ(list_chat_records_in_dir(fx_.tmp() / "missing"), Json::array());
}

TEST_F(ChatStore, RenameCutsTo80AndNeedsAChatBeforeATitle) {
  Json record = create_chat_record(rq, "t", kPrompt);
  std::string id = record["id"];
  Json renamed = rename_chat_record(rq, id, std::string(200, 'n'), kPrompt);
  EXPECT_EQ(renamed["title"], std::string(80, 'n'));
  EXPECT_EQ(keys_of(renamed), (std::vector<std::string>{"id", "title", "created_at", "updated_at", "model", "messages"}));
  EXPECT_EQ(load_chat_record(rq, id, kPrompt)["title"], std::string(80, 'n'));
  std::string message;
  EXPECT_EQ(status_of([&] { rename_chat_record(rq, id, "   ", kPrompt); }, &message), 400);
  EXPECT_EQ(message, "title is required");
  EXPECT_EQ(status_of([&] { rename_chat_record(rq, std::string(32, 'e'), "", kPrompt); }, &message), 404);
  EXPECT_EQ(message, "Chat not found");
}

TEST_F(ChatStore, DeleteChoosesTheFolderByItsArguments) {
  Json general = create_chat_record(rq, "g", kPrompt);
  open_project_folder();
  Json in_project = create_chat_record(rq, "p", kPrompt);
  std::string message;
  EXPECT_EQ(status_of([&] { delete_chat_record(rq, general["id"].get<std::string>()); }, &message), 404)
      << "the current folder is the project's";
  EXPECT_EQ(message, "Chat not found");
  EXPECT_EQ(delete_chat_record(rq, general["id"].get<std::string>(), std::nullopt, true),
            Json::parse(R"({"ok":true,"id":")" + general["id"].get<std::string>() + "\"}"));
  rq.set_saved_workspace(std::nullopt);
  delete_chat_record(rq, in_project["id"].get<std::string>(), project_);
  EXPECT_EQ(list_chat_records_for(rq, project_), Json::array());
}

TEST_F(ChatStore, ConcurrentSavesOfOneChatLeaveOneWholeRecord) {
  Json record = create_chat_record(rq, "t", kPrompt);
  std::string id = record["id"];
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      Json mine = record;
      // Each writer's record is large and distinct, so a mix would show.
      mine["messages"] = Json::array();
      for (int i = 0; i < 200; ++i) mine["messages"].push_back({{"role", "user"}, {"content", std::string(500, char('a' + t))}});
      mine["writer"] = t;
      for (int i = 0; i < 40; ++i) {
        try {
          save_chat_record(rq, mine);
        } catch (...) {
          ++failures;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  Json stored = Json::parse(test::read_text(chat_file_path(rq, id)));
  int writer = stored["writer"];
  for (const auto& m : stored["messages"]) EXPECT_EQ(m["content"], std::string(500, char('a' + writer)));
  for (const auto& entry : fs::directory_iterator(chat_dir(rq)))
    EXPECT_EQ(entry.path().extension(), ".json") << "no temporary file is left: " << entry.path();
}

}  // namespace
}  // namespace halvane
