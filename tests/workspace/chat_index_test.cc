// The chat list's index: the reader of a chat's summary agrees
// with a whole parse; the index is used for files that did not change, and
// a file changed since (or changed too soon after it was read to tell) is
// read again; deleted, added and renamed chats show; an index that is
// broken, foreign, huge or a link is ignored and replaced; one this
// installation did not sign is not read, whatever its rows say; a folder the
// index cannot be written to still lists; lists and saves at once leave a
// whole index.
#include "workspace/chat_index.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/digest.h"
#include "core/fs_util.h"
#include "core/install_key.h"
#include "core/users.h"
#include "support/backend_process.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "workspace/chat_store.h"

namespace halvane {
namespace {

using test::SettingsFixture;

std::string id_of(char c) { return std::string(32, c); }

Json record(const std::string& id, const std::string& title, const std::string& updated) {
  Json r = Json::object();
  r["id"] = id;
  r["title"] = title;
  r["created_at"] = updated;
  r["updated_at"] = updated;
  r["model"] = "m";
  r["messages"] = Json::array({{{"role", "user"}, {"content", "вопрос"}}});
  r["llm_messages"] = Json::array({{{"role", "tool"}, {"content", std::string(2000, 'x')}}});
  return r;
}

// Sets a file's modification time to `ns` nanoseconds since the epoch.
void set_mtime(const fs::path& file, std::int64_t ns) {
  timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0) << file;
}

std::int64_t mtime_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rewrites a file in place with text of the same length, keeping its
// modification time: a change no size or time shows.
void rewrite_unseen(const fs::path& file, const std::string& text) {
  std::int64_t mtime = mtime_of(file);
  ASSERT_EQ(fs::file_size(file), text.size());
  test::write_text(file, text);
  set_mtime(file, mtime);
}

std::vector<std::string> titles(const Json& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c["title"]);
  return out;
}

// A valid index this version wrote (and signed): its rows, by name.
std::set<std::string> index_names(const fs::path& dir) {
  Json j = Json::parse(test::read_text(dir / CHAT_INDEX_NAME));
  EXPECT_TRUE(j.is_array() && j.size() == 4 && j[0] == CHAT_INDEX_TAG && j[1] == CHAT_INDEX_VERSION &&
              j[3].is_string() && j[3].get<std::string>().size() == 64)
      << j.dump();
  std::set<std::string> out;
  for (const auto& row : j[2]) out.insert(row[0].get<std::string>());
  return out;
}

class ChatIndex : public ::testing::Test {
 protected:
  ChatIndex() : dir_(fx_.tmp() / "chats") { fs::create_directories(dir_); }

  fs::path file(const std::string& id) const { return dir_ / (id + ".json"); }
  // Writes a chat whose file was last changed `age` ago.
  void put(const std::string& id, const std::string& title, const std::string& updated,
           std::chrono::seconds age = std::chrono::hours(1)) {
    test::write_text(file(id), json_pretty(record(id, title, updated)));
    set_mtime(file(id), now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(age).count());
  }
  Json list() const { return list_chat_records_in_dir(dir_); }

  SettingsFixture fx_;
  fs::path dir_;
};

TEST(ChatFields, AgreeWithAWholeParse) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string cases[] = {
      json_pretty(record(id_of('a'), "Заголовок", "2026-01-01T00:00:00+00:00")),
      "{}",
      R"({"id": 17, "title": {"a": [1, {"b": null}]}, "model": ["x", 2.5], "created_at": [1, [2]], "updated_at": {"t": true}})",
      R"({"messages": {"a": 1}, "title": "t"})",
      R"({"messages": "many"})",
      R"({"messages": [[1, [2, 3]], {"a": [4]}, 5, "six", null, true, 7.5]})",
      R"({"messages": [1, 2], "messages": [3], "title": "first", "title": "second"})",
      R"({"title": "tab\tquote\"slash\\u\u00e9\ud83d\ude00", "updated_at": 1.25e3, "model": false})",
      R"({"llm_messages": [{"content": "{\"title\": \"inside\"}"}], "title": "outside"})",
      R"({"x": )" + deep + "}",
      R"({"x": [)" + std::string(400, '[') + std::string(400, ']') + "], \"title\": \"deep but fine\"}",
      R"([{"title": "a list"}])",
      R"("text")",
      "17",
      R"({"title": "cut)",
      R"({"title": "x"} trailing)",
      R"({"title": "x",})",
      "{\"title\": \"bad \xff utf-8\"}",
      "{\"skipped\": \"bad \xc3 utf-8\", \"title\": \"t\"}",
      "{\"title\": \"control \x01 char\"}",
      R"({"title": "lone \ud800 surrogate"})",
      "",
      // What a reader that skips must still check, in a member it skips.
      "\xEF\xBB\xBF{\"title\": \"after a BOM\"}",
      R"({"x": [0, -0, 1.5e-3, -12E+2, 123456789012345678901234567890], "title": "numbers"})",
      R"({"x": 1e400, "title": "overflow"})",
      R"({"x": -1e400})",
      R"({"x": 01})",
      R"({"x": 1.})",
      R"({"x": .5})",
      R"({"x": -})",
      R"({"x": +1})",
      R"({"x": 1e})",
      R"({"x": tru})",
      R"({"x": nul, "title": "t"})",
      R"({"x": "\ud83d\ude00 pair \u00e9 \/ \b\f\n\r\t"})",
      R"({"x": "\ud83d alone"})",
      R"({"x": "\ude00 low alone"})",
      R"({"x": "\ud83d\u0041 not a pair"})",
      R"({"x": "\x"})",
      R"({"x": "\u12G4"})",
      "{\"x\": \"overlong \xC0\x80\"}",
      "{\"x\": \"overlong \xE0\x80\x80\"}",
      "{\"x\": \"surrogate \xED\xA0\x80\"}",
      "{\"x\": \"too high \xF4\x90\x80\x80\"}",
      "{\"x\": \"fine \xF4\x8F\xBF\xBF \xF0\x90\x80\x80 \xEF\xBF\xBF\"}",
      "{\"x\": \"cut \xD0\"}",
      "{\"x\": \"cut at the end \xE2\x82",
      "{\"x\": \"a tab\tinside\"}",
      "{\"x\": \"\x7f is fine\"}",
      "{\"x\":\f1}",
      "{ \"ti\\u0074le\" : \"escaped key\" , \"mess\\u0061ges\": [1,2,3]\r\n}",
      R"({"messages": [], "title": ""})",
      R"({"x": {"a": 1,}})",
      R"({"x": [1 2]})",
      R"({"x": {"a" 1}})",
      R"({"x": {1: 2}})",
      R"({"a": 1}{"b": 2})",
      "  {}  \n",
      // The nesting limit, exactly: 512 levels with the object itself.
      R"({"x": )" + std::string(511, '[') + std::string(511, ']') + R"(, "title": "at the limit"})",
      R"({"x": )" + std::string(512, '[') + std::string(512, ']') + R"(, "title": "one past it"})",
      // Numbers of every kind in the members that are kept, as text or as they are.
      R"({"created_at": -0, "updated_at": 1.25e3, "id": 18446744073709551615, "title": -9223372036854775808, "model": 1e-400})",
      R"({"created_at": 123456789012345678901234567890, "updated_at": -9223372036854775809, "title": 18446744073709551616})",
      R"({"created_at": {"t": "\u00e9\ud83d\ude00", "n": [1.5, -2, 0.1]}, "model": {"a": "\"q\""}, "id": [true, null]})",
      R"({"created_at": 1, "created_at": "later", "id": "a", "id": 2, "messages": [1, 2], "messages": "x"})",
      "\xEF\xBB\xBF{\"x\": 123456789012345678901234567890, \"title\": \"a BOM and a big number\"}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF",
      std::string("{\"title\": \"t\"}\0after a NUL", 26),
  };
  for (const std::string& text : cases) {
    Json whole = json_parse_or_discarded(text);
    std::optional<ChatFields> fields = read_chat_fields(text);
    bool chat = !whole.is_discarded() && whole.is_object();
    ASSERT_EQ(fields.has_value(), chat) << text.substr(0, 200);
    if (chat) {
      EXPECT_EQ(chat_summary_of(*fields, "stem"), chat_summary(whole, "stem")) << text.substr(0, 200);
    }
  }
}

// A list longer than a count the parser keeps, in a file larger than the
// texts a thread's parser is kept for.
TEST(ChatFields, CountALongListInALargeFile) {
  const std::uint64_t count = 0x1000000;
  std::string text = R"({"title": "long", "messages": [)";
  text.reserve(text.size() + 2 * count + 2);
  for (std::uint64_t i = 0; i < count; ++i) text += i ? ",0" : "0";
  text += "]}";
  std::optional<ChatFields> fields = read_chat_fields(text);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->message_count, count);
  EXPECT_EQ(fields->title, "long");
  // The thread's own parser still reads small texts after it.
  fields = read_chat_fields(R"({"messages": [1, 2, 3]})");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->message_count, 3u);
}

TEST_F(ChatIndex, IsUsedForUnchangedFilesAndNeverListed) {
  put(id_of('a'), "старый", "2026-01-01");
  put(id_of('b'), "другой", "2026-01-02");
  EXPECT_EQ(titles(list()), (std::vector<std::string>{"другой", "старый"}));
  EXPECT_EQ(index_names(dir_), (std::set<std::string>{id_of('a') + ".json", id_of('b') + ".json"}));
  // Changed behind the index's back, with size and time as they were: the
  // summary read an hour after the file was written still counts.
  rewrite_unseen(file(id_of('a')), json_pretty(record(id_of('a'), "нового", "2026-01-01")));
  EXPECT_EQ(titles(list()), (std::vector<std::string>{"другой", "старый"}));
  // Any change of time or size is seen.
  set_mtime(file(id_of('a')), mtime_of(file(id_of('a'))) + 1);
  EXPECT_EQ(titles(list()), (std::vector<std::string>{"другой", "нового"}));
  put(id_of('b'), "другой, длиннее", "2026-01-02");
  EXPECT_EQ(titles(list()), (std::vector<std::string>{"другой, длиннее", "нового"}));
  EXPECT_EQ(list().size(), 2u) << "the index is no chat";
}

TEST_F(ChatIndex, AFileChangedTooSoonAfterItWasReadIsReadAgain) {
  // A rewrite of the same size within one timestamp tick keeps the time: a
  // summary read within the racy window of its file's time is not trusted.
  for (std::chrono::seconds age : {std::chrono::seconds(0), std::chrono::seconds(1)}) {
    put(id_of('c'), "первый", "2026-01-01", age);
    EXPECT_EQ(titles(list()), (std::vector<std::string>{"первый"})) << age.count();
    rewrite_unseen(file(id_of('c')), json_pretty(record(id_of('c'), "второй", "2026-01-01")));
    EXPECT_EQ(titles(list()), (std::vector<std::string>{"второй"})) << age.count();
    rewrite_unseen(file(id_of('c')), json_pretty(record(id_of('c'), "третий", "2026-01-01")));
    EXPECT_EQ(titles(list()), (std::vector<std::string>{"третий"})) << age.count();
  }
}

TEST_F(ChatIndex, DeletedAddedRenamedAndBrokenChatsShowAtOnce) {
  put(id_of('a'), "a", "2026-01-01");
  put(id_of('b'), "b", "2026-01-02");
  put(id_of('c'), "c", "2026-01-03");
  ASSERT_EQ(list().size(), 3u);
  fs::remove(file(id_of('a')));
  put(id_of('d'), "d", "2026-01-04");
  fs::rename(file(id_of('b')), file(id_of('e')));  // the file keeps size and time
  test::write_text(file(id_of('c')), "{\"title\": ");
  Json l = list();
  ASSERT_EQ(l.size(), 2u) << l.dump();
  EXPECT_EQ(l[0]["id"], id_of('d'));
  EXPECT_EQ(l[1]["id"], id_of('b')) << "the id inside the file";
  EXPECT_EQ(l[1]["title"], "b");
  EXPECT_EQ(index_names(dir_),
            (std::set<std::string>{id_of('c') + ".json", id_of('d') + ".json", id_of('e') + ".json"}))
      << "the broken file is remembered as such";
  test::write_text(file(id_of('c')), json_pretty(record(id_of('c'), "починен", "2026-01-05")));
  EXPECT_EQ(titles(list()), (std::vector<std::string>{"починен", "d", "b"}));
  fs::create_symlink(file(id_of('d')), file(id_of('f')));
  fs::create_directories(file(id_of('9')));
  test::write_text(dir_ / "notes.json", json_pretty(record("", "не чат", "2027")));
  EXPECT_EQ(list().size(), 3u) << "links, folders and other names are no chats";
}

TEST_F(ChatIndex, ChatsSavedAndRenamedThroughTheStoreShow) {
  RequestScope rq;
  Json a = create_chat_record(rq, "первый", "p");
  EXPECT_EQ(titles(list_chat_records(rq)), (std::vector<std::string>{"первый"}));
  EXPECT_EQ(list_chat_records_text(rq), json_dumps(list_chat_records(rq)));
  rename_chat_record(rq, a["id"].get<std::string>(), "переименован", "p");
  EXPECT_EQ(titles(list_chat_records(rq)), (std::vector<std::string>{"переименован"}));
  delete_chat_record(rq, a["id"].get<std::string>());
  EXPECT_EQ(list_chat_records(rq), Json::array());
}

TEST_F(ChatIndex, AChatWithoutAModelShowsTheDefaultOfTheMoment) {
  RequestScope rq;
  Json a = create_chat_record(rq, "t", "p");
  a.erase("model");
  save_chat_record(rq, a);
  for (const char* model : {"first:1b", "second:7b"}) {
    fx_.mutable_settings().default_model = model;
    Json l = Json::parse(list_chat_records_text(rq));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["model"], model);
    EXPECT_EQ(list_chat_records(rq), l);
  }
}

TEST_F(ChatIndex, ABadIndexIsIgnoredAndReplaced) {
  put(id_of('a'), "a", "2026-01-01");
  put(id_of('b'), "b", "2026-01-02");
  ASSERT_EQ(list().size(), 2u);
  std::string good = test::read_text(dir_ / CHAT_INDEX_NAME);
  Json forged = Json::parse(good);
  auto with = [&](auto change) {
    Json j = forged;
    change(j);
    return j.dump();
  };
  const std::string bad[] = {
      "",
      "not json",
      good.substr(0, good.size() / 2),
      R"({"entries": []})",
      with([](Json& j) { j[1] = CHAT_INDEX_VERSION + 1; }),
      with([](Json& j) { j[0] = "another index"; }),
      with([](Json& j) { j[2] = "rows"; }),
      with([](Json& j) { j[2][0][0] = "../../outside.json"; }),
      with([](Json& j) { j[2][0][1] = "big"; }),
      with([](Json& j) { j[2][0][2] = 1.5; }),
      with([](Json& j) { j[2][0][4] = Json::array({1, 2}); }),
      with([](Json& j) { j[2][0][4][5] = -1; }),
      with([](Json& j) { j[2][0].push_back(1); }),
      with([](Json& j) { j[2].push_back(std::string(100, '[')); }),
      "[\"" + std::string(CHAT_INDEX_TAG) + "\", 1, " + std::string(5000, '[') + std::string(5000, ']') + "]",
  };
  for (const std::string& text : bad) {
    test::write_text(dir_ / CHAT_INDEX_NAME, text);
    EXPECT_EQ(titles(list()), (std::vector<std::string>{"b", "a"})) << text.substr(0, 100);
    EXPECT_EQ(index_names(dir_).size(), 2u) << text.substr(0, 100);
  }
  // Larger than an index may be: not even read.
  {
    UniqueFd fd(::open((dir_ / CHAT_INDEX_NAME).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(CHAT_INDEX_MAX_BYTES) + 1), 0);
  }
  EXPECT_EQ(titles(list()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(index_names(dir_).size(), 2u);
  // A link in its place is not followed, read or written through.
  fs::path outside = fx_.tmp() / "outside.txt";
  test::write_text(outside, good);
  fs::remove(dir_ / CHAT_INDEX_NAME);
  fs::create_symlink(outside, dir_ / CHAT_INDEX_NAME);
  EXPECT_EQ(titles(list()), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(fs::is_symlink(dir_ / CHAT_INDEX_NAME));
  EXPECT_EQ(test::read_text(outside), good);
}

// A repository may ship chat-index.json with rows that match its chat
// files' sizes and modification times (a tarball unpacked with its times
// kept) and say another title. Only an index this installation signed is
// read: a planted one, unsigned, signed with another key, or signed here
// and changed since, is not, and the list shows what the files hold.
TEST_F(ChatIndex, AnIndexThisInstallationDidNotSignIsNotRead) {
  put(id_of('a'), "настоящий", "2026-01-01");
  put(id_of('b'), "второй", "2026-01-02");
  ASSERT_EQ(titles(list()), (std::vector<std::string>{"второй", "настоящий"}));
  const std::string good = test::read_text(dir_ / CHAT_INDEX_NAME);
  // A row for a.json as a list would write it, only with another title:
  // the file's size and time, read an hour after it was written.
  struct stat st {};
  ASSERT_EQ(::stat(file(id_of('a')).c_str(), &st), 0);
  std::int64_t mtime = mtime_of(file(id_of('a')));
  Json row = Json::array({id_of('a') + ".json", st.st_size, mtime, mtime + 3'600'000'000'000LL,
                          Json::array({id_of('a'), "ПОДДЕЛЬНЫЙ", "2026-01-01", "2026-01-01", "m", 1})});
  const std::string rows = Json::array({row}).dump();
  const std::string body = "[\"" + std::string(CHAT_INDEX_TAG) + "\"," + std::to_string(CHAT_INDEX_VERSION) + "," + rows;
  auto signed_with = [&](const std::string& key) { return body + ",\"" + hmac_sha256_hex(key, body) + "\"]"; };
  const std::optional<std::string> key = install_key();
  ASSERT_TRUE(key);
  std::string tampered = good;
  std::size_t at = tampered.find("настоящий");
  ASSERT_NE(at, std::string::npos);
  tampered.replace(at, std::string("настоящий").size(), "ПОДДЕЛЬНЫЙ");
  const std::string planted[] = {
      "[\"" + std::string(CHAT_INDEX_TAG) + "\",1," + rows + "]",  // the unsigned form of version 1
      body + "]",
      signed_with(std::string(32, 'k')),
      signed_with(std::string(*key).append("x")),
      body + ",\"" + std::string(64, '0') + "\"]",
      body + ",\"" + hmac_sha256_hex(*key, body).substr(0, 63) + "\"]",
      body + ",\"" + hmac_sha256_hex(*key, body + "]") + "\"]",
      tampered,
  };
  for (const std::string& text : planted) {
    test::write_text(dir_ / CHAT_INDEX_NAME, text);
    EXPECT_EQ(titles(list()), (std::vector<std::string>{"второй", "настоящий"})) << text;
    EXPECT_EQ(index_names(dir_).size(), 2u) << "replaced by a signed index: " << text;
  }
  // The same rows signed with this installation's key are taken (a file
  // changed behind a signed index's back is not read again): the key is
  // what stands between a planted row and the list.
  test::write_text(dir_ / CHAT_INDEX_NAME, signed_with(*key));
  EXPECT_EQ(titles(list()), (std::vector<std::string>{"второй", "ПОДДЕЛЬНЫЙ"})) << "b.json has no row: it is read";
}

TEST_F(ChatIndex, AFolderTheIndexCannotBeWrittenToStillLists) {
  put(id_of('a'), "a", "2026-01-01");
  // A folder in the index's place: the index cannot be replaced.
  fs::create_directories(dir_ / CHAT_INDEX_NAME);
  EXPECT_EQ(titles(list()), (std::vector<std::string>{"a"}));
  put(id_of('b'), "b", "2026-01-02");
  EXPECT_EQ(titles(list()), (std::vector<std::string>{"b", "a"}));
  fs::remove(dir_ / CHAT_INDEX_NAME);
  // A read-only folder (listed without the capabilities root would write
  // it with anyway).
  put(id_of('c'), "c", "2026-01-03");
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  Json l;
  std::thread([&] {
    test::drop_capabilities();
    l = list();
  }).join();
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(titles(l), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_FALSE(fs::exists(dir_ / CHAT_INDEX_NAME));
}

TEST_F(ChatIndex, ListsAndSavesAtOnceLeaveAWholeIndex) {
  RequestScope rq;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(create_chat_record(rq, "t0", "p")["id"]);
  std::atomic<bool> bad{false};
  // Half the lists build the list, half print it from the kept texts.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int round = 1; round <= 30; ++round) {
        Json r = load_chat_record(rq, ids[(round + t) % ids.size()], "p");
        r["title"] = "t" + std::to_string(round);
        save_chat_record(rq, r);
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        Json l = t ? Json::parse(list_chat_records_text(rq)) : list_chat_records(rq);
        if (l.size() != ids.size()) bad = true;
        for (const auto& c : l)
          if (c["title"].get<std::string>().rfind('t', 0) != 0) bad = true;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  // What the list shows now is what the files say.
  Json l = list_chat_records(rq);
  ASSERT_EQ(l.size(), ids.size());
  for (const auto& c : l)
    EXPECT_EQ(c["title"], load_chat_record(rq, c["id"].get<std::string>(), "p")["title"]);
  EXPECT_EQ(list_chat_records_text(rq), json_dumps(l)) << "the text form says the same";
  EXPECT_EQ(index_names(chat_dir(rq)).size(), ids.size());
  for (const auto& entry : fs::directory_iterator(chat_dir(rq)))
    EXPECT_EQ(entry.path().extension(), ".json") << "no temporary file is left: " << entry.path();
}

}  // namespace
}  // namespace halvane
