// The edit journal and reverts, on a project folder of the test: what a turn
// journals, reverting and undoing a revert, created files moved into the
// backups and back, files changed since, whole turns, torn and forged lines,
// and journal entries or backup paths that try to leave the project.
#include "workspace/edit_journal.h"

#include <gtest/gtest.h>

#include <set>

#include "core/digest.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "agent/tools/registry.h"
#include "workspace/sandbox.h"

namespace halvane {
namespace {

using test::read_text;
using test::SettingsFixture;
using test::status_of;
using test::TempDir;
using test::write_text;

const std::string CHAT = "0f0e0d0c-0b0a-4908-8706-050403020100";

class EditJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "project";
    outside = tmp.path() / "outside";
    write_text(root / "src" / "a.txt", "alpha\n");
    write_text(root / "src" / "b.txt", "beta\r\nline two\r\n");
    write_text(outside / "secret.txt", "outside\n");
    rq.override_workspace(root);
  }
  void TearDown() override { rq.override_workspace(std::nullopt); }

  // Runs `fn` as one agent turn of CHAT; returns the turn id.
  template <class F>
  std::string turn(F&& fn, std::int64_t message_index = 0) {
    EditTurn t;
    t.chat_id = CHAT;
    t.turn = new_edit_turn_id();
    t.message_index = message_index;
    t.asked_at = "2026-12-16T01:00:00+00:00";
    current = &t;
    fn(t);
    current = nullptr;
    return t.turn;
  }

  Json write(const std::string& path, const std::string& content) {
    return WRITE_FILE_TOOL.run(ToolContext{rq, current}, {{"path", path}, {"content", content}});
  }
  Json patch(const std::string& path, const std::string& find, const std::string& replace) {
    return PATCH_FILE_TOOL.run(ToolContext{rq, current}, {{"path", path}, {"find", find}, {"replace", replace}});
  }
  // Every file under the project's backups, by content.
  std::multiset<std::string> backup_contents() const {
    std::multiset<std::string> out;
    fs::path dir = root / ".morva-lite" / "backups";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.insert(read_text(e.path()));
    return out;
  }
  fs::path journal() const { return edit_journal_path(rq, root, CHAT); }

  SettingsFixture fx;
  RequestScope rq;
  ToolContext ctx{rq};
  EditTurn* current = nullptr;  // the turn `turn` runs, while it runs
  TempDir tmp;
  fs::path root, outside;
};

TEST_F(EditJournal, RecordsEveryWriteOfATurnAndNothingElse) {
  std::string id = turn([&](EditTurn& s) {
    s.step = 0;
    patch("src/a.txt", "alpha", "ALPHA");
    s.step = 1;
    READ_FILE_TOOL.run(ctx, {{"path", "src/a.txt"}});
    s.step = 2;
    write("src/new.txt", "new file\n");
    s.step = 3;
    EXPECT_EQ(status_of([&] { patch("src/b.txt", "nothing like this", "x"); }), 404);  // refused: no entry
  });
  // A write outside any turn (the file routes, the user) is not journaled.
  write_text_file(rq, root / "src" / "user.txt", "by hand\n");
  // Nor a patch that changes nothing.
  turn([&](EditTurn&) { patch("src/a.txt", "ALPHA", "ALPHA"); });

  Json entries = read_edit_journal(rq, CHAT);
  ASSERT_EQ(entries.size(), 2u) << entries.dump(1);
  const Json& p = entries[0];
  EXPECT_EQ(test::keys_of(p), (std::vector<std::string>{"id", "chat_id", "turn", "message_index", "asked_at", "step",
                                                         "tool", "path", "backup", "created", "sha256", "bytes", "at"}));
  EXPECT_EQ(p["chat_id"], CHAT);
  EXPECT_EQ(p["turn"], id);
  EXPECT_EQ(p["step"], 0);
  EXPECT_EQ(p["tool"], "patch_file");
  EXPECT_EQ(p["path"], "src/a.txt");
  EXPECT_EQ(p["created"], false);
  EXPECT_EQ(read_text(root / p["backup"].get<std::string>()), "alpha\n");
  EXPECT_EQ(p["sha256"], sha256_hex("ALPHA\n"));
  const Json& w = entries[1];
  EXPECT_EQ(w["step"], 2);
  EXPECT_EQ(w["tool"], "write_file");
  EXPECT_EQ(w["backup"], nullptr);
  EXPECT_EQ(w["created"], true);
  EXPECT_EQ(w["bytes"], 9);

  // The journal is the request user's, beside that user's chats.
  EXPECT_TRUE(fs::exists(root / ".morva-lite/users/local/edits" / (CHAT + ".jsonl")));
  RequestScope other("other");
  other.override_workspace(root);
  EXPECT_TRUE(read_edit_journal(other, CHAT).empty());

  Json edits = chat_edits(rq, CHAT);
  ASSERT_EQ(edits["turns"].size(), 1u);
  const Json& t = edits["turns"][0];
  EXPECT_EQ(t["kind"], "agent");
  EXPECT_EQ(t["message_index"], 0);
  EXPECT_EQ(t["edits"][0]["current"], true);
  EXPECT_EQ(t["edits"][0]["reverted"], false);
  // The user changes the new file: it no longer holds what was written.
  write_text(root / "src" / "new.txt", "changed by the user\n");
  EXPECT_EQ(chat_edits(rq, CHAT)["turns"][0]["edits"][1]["current"], false);
}

TEST_F(EditJournal, ATornOrForgedLineSpoilsOnlyItself) {
  turn([&](EditTurn&) { write("one.txt", "1"); });
  // A crash mid-append left half a line; a hand edit left garbage.
  {
    std::string text = read_text(journal());
    write_text(journal(), text + "not json\n{\"id\":\"zz\"}\n{\"id\": \"0123");
  }
  turn([&](EditTurn&) { write("two.txt", "2"); });
  Json entries = read_edit_journal(rq, CHAT);
  ASSERT_EQ(entries.size(), 2u) << read_text(journal());
  EXPECT_EQ(entries[0]["path"], "one.txt");
  EXPECT_EQ(entries[1]["path"], "two.txt");
}

TEST_F(EditJournal, RevertThenUndoTheRevertKeepsEveryVersion) {
  turn([&](EditTurn&) { patch("src/b.txt", "beta", "BETA"); });
  std::string edit = read_edit_journal(rq, CHAT)[0]["id"];
  std::string agent_version = read_text(root / "src/b.txt");
  EXPECT_EQ(agent_version, "BETA\nline two\n");  // the patch unified the line ends

  Json r = revert_edits(rq, CHAT, edit, std::nullopt, false);
  ASSERT_EQ(r["reverted"].size(), 1u);
  // Back byte for byte, CR LF included.
  EXPECT_EQ(read_text(root / "src/b.txt"), "beta\r\nline two\r\n");
  Json edits = chat_edits(rq, CHAT);
  ASSERT_EQ(edits["turns"].size(), 2u);
  EXPECT_EQ(edits["turns"][0]["edits"][0]["reverted"], true);
  EXPECT_EQ(edits["turns"][0]["reverted_by_turn"], r["turn"]);
  EXPECT_EQ(edits["turns"][1]["kind"], "revert");
  // Reverting it twice is refused.
  std::string message;
  EXPECT_EQ(status_of([&] { revert_edits(rq, CHAT, edit, std::nullopt, false); }, &message), 409);
  EXPECT_EQ(message, "Эта правка уже откачена");

  // Undo the revert: the agent's version is back, and the edit stands again.
  revert_edits(rq, CHAT, std::nullopt, r["turn"].get<std::string>(), false);
  EXPECT_EQ(read_text(root / "src/b.txt"), agent_version);
  EXPECT_EQ(chat_edits(rq, CHAT)["turns"][0]["edits"][0]["reverted"], false);
  EXPECT_EQ(chat_edits(rq, CHAT)["turns"][0]["edits"][0]["current"], true);
  // And it can be reverted once more.
  revert_edits(rq, CHAT, edit, std::nullopt, false);
  EXPECT_EQ(read_text(root / "src/b.txt"), "beta\r\nline two\r\n");

  auto backups = backup_contents();
  EXPECT_GE(backups.count("beta\r\nline two\r\n"), 1u);
  EXPECT_GE(backups.count(agent_version), 2u);
}

TEST_F(EditJournal, ACreatedFileIsMovedIntoTheBackupsAndRestored) {
  std::string id = turn([&](EditTurn&) { write("docs/made.md", "# made\n"); });
  Json r = revert_edits(rq, CHAT, std::nullopt, id, false);
  EXPECT_FALSE(fs::exists(root / "docs/made.md"));
  const Json& entry = r["reverted"][0];
  EXPECT_EQ(entry["sha256"], nullptr);
  ASSERT_TRUE(entry["backup"].is_string());
  EXPECT_EQ(read_text(root / entry["backup"].get<std::string>()), "# made\n");
  EXPECT_EQ(chat_edits(rq, CHAT)["turns"][0]["edits"][0]["reverted"], true);
  // The removed file reads as such: current is true for the revert entry.
  EXPECT_EQ(chat_edits(rq, CHAT)["turns"][1]["edits"][0]["current"], true);

  revert_edits(rq, CHAT, std::nullopt, r["turn"].get<std::string>(), false);
  EXPECT_EQ(read_text(root / "docs/made.md"), "# made\n");
}

TEST_F(EditJournal, AFileChangedSinceIsRefusedUntilForced) {
  std::string id = turn([&](EditTurn&) {
    patch("src/a.txt", "alpha", "ALPHA");
    write("fresh.txt", "agent\n");
  });
  write_text(root / "src/a.txt", "the user's own work\n");
  write_text(root / "fresh.txt", "the user's too\n");
  std::string message;
  EXPECT_EQ(status_of([&] { revert_edits(rq, CHAT, std::nullopt, id, false); }, &message), 409);
  EXPECT_NE(message.find("fresh.txt, src/a.txt"), std::string::npos) << message;
  // Nothing was touched.
  EXPECT_EQ(read_text(root / "src/a.txt"), "the user's own work\n");
  EXPECT_EQ(read_text(root / "fresh.txt"), "the user's too\n");
  EXPECT_EQ(read_edit_journal(rq, CHAT).size(), 2u);

  revert_edits(rq, CHAT, std::nullopt, id, true);
  EXPECT_EQ(read_text(root / "src/a.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(root / "fresh.txt"));
  // The user's work was backed up, not lost.
  auto backups = backup_contents();
  EXPECT_EQ(backups.count("the user's own work\n"), 1u);
  EXPECT_EQ(backups.count("the user's too\n"), 1u);
  // A file deleted since counts as changed too.
  std::string id2 = turn([&](EditTurn&) { write("gone.txt", "x"); });
  fs::remove(root / "gone.txt");
  EXPECT_EQ(status_of([&] { revert_edits(rq, CHAT, std::nullopt, id2, false); }), 409);
}

TEST_F(EditJournal, AWholeTurnRevertsLastFirst) {
  std::string before_a = read_text(root / "src/a.txt"), before_b = read_text(root / "src/b.txt");
  std::string id = turn([&](EditTurn& s) {
    s.step = 0;
    patch("src/a.txt", "alpha", "one");
    s.step = 1;
    patch("src/a.txt", "one", "two");
    s.step = 2;
    patch("src/b.txt", "beta", "gamma");
    s.step = 3;
    write("src/c.txt", "created\n");
  });
  // An earlier turn's edit of another file is left alone.
  std::string other = turn([&](EditTurn&) { write("keep.txt", "kept\n"); });
  ASSERT_NE(other, id);
  Json r = revert_edits(rq, CHAT, std::nullopt, id, false);
  EXPECT_EQ(r["reverted"].size(), 4u);
  EXPECT_EQ(read_text(root / "src/a.txt"), before_a);
  EXPECT_EQ(read_text(root / "src/b.txt"), before_b);
  EXPECT_FALSE(fs::exists(root / "src/c.txt"));
  EXPECT_EQ(read_text(root / "keep.txt"), "kept\n");
  std::string message;
  EXPECT_EQ(status_of([&] { revert_edits(rq, CHAT, std::nullopt, id, false); }, &message), 409);
  EXPECT_EQ(message, "Этот ход уже откачен");
  // Undone as a whole, too.
  revert_edits(rq, CHAT, std::nullopt, r["turn"].get<std::string>(), false);
  EXPECT_EQ(read_text(root / "src/a.txt"), "two\n");
  EXPECT_EQ(read_text(root / "src/b.txt"), "gamma\nline two\n");
  EXPECT_EQ(read_text(root / "src/c.txt"), "created\n");
  // Each version is still in the backups.
  auto backups = backup_contents();
  for (const char* v : {"alpha\n", "one\n", "two\n", "beta\r\nline two\r\n", "gamma\nline two\n", "created\n"})
    EXPECT_GE(backups.count(v), 1u) << v;
}

TEST_F(EditJournal, UnknownIdsAndBadRequests) {
  std::string id = turn([&](EditTurn&) { write("x.txt", "x"); });
  std::string message;
  EXPECT_EQ(status_of([&] { revert_edits(rq, CHAT, std::string(16, 'a'), std::nullopt, false); }, &message), 404);
  EXPECT_EQ(message, "Edit not found");
  EXPECT_EQ(status_of([&] { revert_edits(rq, CHAT, std::nullopt, std::string(16, 'b'), false); }, &message), 404);
  EXPECT_EQ(message, "Turn not found");
  EXPECT_EQ(status_of([&] { revert_edits(rq, CHAT, std::nullopt, std::nullopt, false); }), 400);
  for (const std::string& bad : std::vector<std::string>{"", "../../x", "0F0E0D0C0B0A49088706050403020100", CHAT + "/../x"}) {
    EXPECT_EQ(status_of([&] { chat_edits(rq, bad); }, &message), 400) << bad;
    EXPECT_EQ(message, "Invalid chat id");
    EXPECT_EQ(status_of([&] { revert_edits(rq, bad, std::nullopt, id, false); }), 400) << bad;
  }
  // No project open: nothing to show.
  rq.override_workspace(fs::path());
  EXPECT_EQ(status_of([&] { chat_edits(rq, CHAT); }), 409);
}

// Journal lines are not trusted: a line written by hand (or by a model that
// wrote into .morva-lite) may point anywhere. Each hostile path or backup is
// refused before any file is touched.
TEST_F(EditJournal, HostileEntriesAreRefusedWithoutTouchingAnything) {
  write_text(root / ".morva-lite/backups/20250101-000000/src/a.txt", "old a\n");
  write_text(root / ".morva-lite/users/local/chats" / (CHAT + ".json"), "{}");
  fs::create_directories(root / ".morva-lite/backups");
  fs::create_symlink(outside, root / ".morva-lite/backups/20250102-000000");
  fs::create_directories(root / ".morva-lite/backups/20250103-000000");
  fs::create_symlink(outside / "secret.txt", root / ".morva-lite/backups/20250103-000000/link.txt");
  fs::create_symlink(outside, root / "out");

  // `damaged`: the line itself names a path or a backup outside the project
  // and is shown so; the others fail only when the revert reaches the disk.
  struct Case {
    std::string path;
    Json backup;
    int status;
    bool damaged;
  } cases[] = {
      {"../outside/secret.txt", "old", 403, true},
      {outside.string() + "/secret.txt", "old", 403, true},
      {"out/secret.txt", "old", 403, true},
      // A created file to move away: never outside, never a folder.
      {"out/secret.txt", nullptr, 403, true},
      {"../outside/secret.txt", nullptr, 403, true},
      {"src", nullptr, 400, false},
      {"src/a.txt", "../outside/secret.txt", 400, true},
      {"src/a.txt", outside.string() + "/secret.txt", 400, true},
      {"src/a.txt", ".morva-lite/backups/../users/local/chats/" + CHAT + ".json", 400, true},
      {"src/a.txt", ".morva-lite/backups/20250101-000000/../../users/local/chats/" + CHAT + ".json", 400, true},
      {"src/a.txt", ".morva-lite/backups/../../../outside/secret.txt", 400, true},
      {"src/a.txt", ".morva-lite/backups/2025-01-01/src/a.txt", 400, true},
      {"src/a.txt", ".morva-lite/backups/20250101-000000", 400, true},
      {"src/a.txt", ".morva-lite/backups/20250101-000000//src/a.txt", 400, true},
      {"src/a.txt", ".morva-lite/backups/20250101-000000/./src/a.txt", 400, true},
      {"src/a.txt", ".morva-lite/backups/20250101-000000-0/src/a.txt", 400, true},
      {"src/a.txt", ".morva-lite/backups/20250102-000000/secret.txt", 403, false},
      {"src/a.txt", ".morva-lite/backups/20250103-000000/link.txt", 403, false},
      {"src/a.txt", std::string(".morva-lite/backups/20250101-000000/src/a.txt\0/x", 49), 400, true},
  };
  std::string sha = sha256_hex(read_text(root / "src/a.txt"));
  int n = 0;
  // Full access changes nothing: a journal line may only ever touch the
  // project it came with.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full access" : "project only");
    test::set_full_access(rq, full);
    for (const auto& c : cases) {
      std::string id = "00000000000000" + std::string(1, "0123456789abcdef"[n / 16]) + "0123456789abcdef"[n % 16];
      ++n;
      Json e = {{"id", id}, {"chat_id", CHAT}, {"turn", id}, {"tool", "patch_file"}, {"path", c.path},
                {"backup", c.backup.is_string() && c.backup == "old" ? Json(".morva-lite/backups/20250101-000000/src/a.txt")
                                                                    : c.backup},
                {"created", false}, {"sha256", sha}, {"bytes", 6}, {"at", "2026-12-16T01:00:00+00:00"}};
      append_edit_entry(rq, CHAT, e);
      std::string message;
        EXPECT_EQ(status_of([&] { revert_edits(rq, CHAT, id, std::nullopt, true); }, &message), c.status)
        << c.path << " " << c.backup << ": " << message;
      // The backup route refuses the same backup paths.
      if (c.backup.is_string() && c.backup != "old") {
        EXPECT_EQ(status_of([&] { edit_backup_text(rq, c.backup.get<std::string>()); }), c.status) << c.backup;
      }
    }
  }
  EXPECT_EQ(read_text(outside / "secret.txt"), "outside\n");
  EXPECT_EQ(read_text(root / "src/a.txt"), "alpha\n");
  EXPECT_TRUE(fs::is_directory(root / "src"));
  EXPECT_EQ(read_text(root / ".morva-lite/users/local/chats" / (CHAT + ".json")), "{}");
  // Listing a journal full of such lines still works, and every line whose
  // path or backup leads elsewhere is shown as damaged, never as current.
  Json listed = chat_edits(rq, CHAT);
  EXPECT_EQ(listed["turns"].size(), 2 * std::size(cases));
  for (const Json& t : listed["turns"]) {
    const Json& e = t["edits"][0];
    std::string path = e["path"], backup = e["backup"].is_string() ? e["backup"].get<std::string>() : "";
    std::size_t index = std::stoul(e["id"].get<std::string>().substr(14), nullptr, 16) % std::size(cases);
    EXPECT_EQ(e["damaged"], cases[index].damaged) << path << " " << backup;
    if (e["damaged"] == true) {
      EXPECT_EQ(e["current"], false) << path;
    }
  }
  // The backup text of a good one.
  Json text = edit_backup_text(rq, ".morva-lite/backups/20250101-000000/src/a.txt");
  EXPECT_EQ(text["content"], "old a\n");
}

TEST_F(EditJournal, AJournalFolderThatIsALinkIsNotFollowed) {
  fs::create_directories(root / ".morva-lite/users/local");
  fs::create_symlink(outside, root / ".morva-lite/users/local/edits");
  turn([&](EditTurn&) { write("x.txt", "x"); });  // written, the journal line refused
  EXPECT_EQ(read_text(root / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(outside / (CHAT + ".jsonl")));
  EXPECT_EQ(status_of([&] { read_edit_journal(rq, CHAT); }), 403);
}

}  // namespace
}  // namespace halvane
