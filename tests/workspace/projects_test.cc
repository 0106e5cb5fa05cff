// Projects on their own: the recent list rules, open / close / forget, the
// project list with its chats, and folder browsing.
#include "workspace/projects.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "core/fs_util.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "workspace/chat_store.h"

namespace halvane {
namespace {

using test::keys_of;
using test::SettingsFixture;
using test::status_of;

constexpr const char* kPrompt = "p";

class Projects : public ::testing::Test {
 protected:
  // Existing folders are accepted, and a nested name such as "a/sub" works too, so a folder can be
  // added inside one made earlier.
  fs::path folder(const std::string& name) {
    fs::path p = fx_.tmp() / "src" / name;
    fs::create_directories(p);
    return p;
  }
  // Goes through load_recent_projects, so calling it is itself a use of the list and writes a
  // pending start refresh. Tests that must not trigger that write read the file's text instead.
  std::vector<std::string> recent_paths() {
    std::vector<std::string> out;
    for (const auto& e : load_recent_projects(rq)) out.push_back(e["path"]);
    return out;
  }
  // Declared before rq, so it is constructed first and destroyed last: the scope lives entirely
  // within the fixture's settings.
  SettingsFixture fx_;
  RequestScope rq;
};

TEST_F(Projects, OpeningKeepsOneEntryPerKeyAndItsPosition) {
  fs::path a = folder("a"), b = folder("b");
  open_project(rq, a.string());
  open_project(rq, b.string());
  EXPECT_EQ(recent_paths(), (std::vector<std::string>{b.string(), a.string()}));
  Json before = load_recent_projects(rq);
  // The trailing slash is another spelling of the same key. A new entry would make three, and a
  // move to the front would put a before b; instead a stays at index 1, which is why after[1] is
  // looked at below.
  open_project(rq, a.string() + "/");
  Json after = load_recent_projects(rq);
  EXPECT_EQ(recent_paths(), (std::vector<std::string>{b.string(), a.string()})) << "reopened in place";
  EXPECT_EQ(keys_of(after[1]), (std::vector<std::string>{"name", "path", "last_opened", "exists"}));
  EXPECT_EQ(get_user_workspace(rq.user_id()), a);
  EXPECT_EQ(project_name(rq), "a");
}

TEST_F(Projects, KeysIgnoreCaseAndTheNewSpellingIsStored) {
  fs::path lower = folder("proj"), upper = folder("Proj");  // two folders on this file system
  open_project(rq, lower.string());
  open_project(rq, upper.string());
  // Although both folders exist, they share one key, so the second opening replaces the stored
  // path instead of adding an entry.
  EXPECT_EQ(recent_paths(), (std::vector<std::string>{upper.string()}));
  EXPECT_EQ(project_path_key(upper), project_path_key(lower));
  // Case folding has to reach beyond ASCII. Neither folder is created here, so the key must come
  // out equal without them being on disk.
  EXPECT_EQ(project_path_key(fs::path(fx_.tmp() / "src" / "ПРОЕКТ")), project_path_key(fs::path(fx_.tmp() / "src" / "проект")));
  EXPECT_EQ(project_path_key(std::string_view("")), "");
}

TEST_F(Projects, TheTwentyFirstProjectPushesOutTheLast) {
  std::vector<fs::path> folders;
  // Opened in order p0 to p20, the list holds the newest first: p20 is at the front, p0 is dropped
  // as the 21st, and p1 is left at the back.
  for (int i = 0; i < 21; ++i) folders.push_back(folder("p" + std::to_string(i)));
  for (const auto& f : folders) open_project(rq, f.string());
  auto paths = recent_paths();
  ASSERT_EQ(paths.size(), 20u);
  EXPECT_EQ(paths.front(), folders[20].string());
  EXPECT_EQ(paths.back(), folders[1].string()) << "the first opened fell away";
  Json list = list_projects_with_chats(rq);
  // The limit of 20 counts the general entry too, so of the 20 remembered projects only 19 are
  // listed.
  EXPECT_EQ(list.size(), 20u) << "the general entry and 19 projects";
  EXPECT_EQ(list[0]["name"], "Без проекта");
  EXPECT_EQ(list[1]["current"], true);
}

TEST_F(Projects, DamagedOrDuplicatedRecentFilesAreCleaned) {
  fs::path a = folder("a");
  fs::create_directories(user_state_dir(rq.user_id()));
  // An empty file, cut-off JSON, an object and a null all have to load as an empty array: the last
  // two parse well but are not lists.
  for (const std::string bad : {"", "{", "{\"path\": 1}", "null"}) {
    test::write_text(recent_projects_file(rq.user_id()), bad);
    EXPECT_EQ(load_recent_projects(rq), Json::array()) << bad;
  }
  Json file = Json::array();
  // Five entries go in and two come out. The blank name is filled from the folder's name and the
  // trailing slash goes; "dup" has the same key as the first entry and is dropped, as are the
  // empty path and the bare 7.
  file.push_back({{"name", ""}, {"path", a.string() + "/"}, {"last_opened", "2026-01-01T00:00:00+00:00"}});
  file.push_back({{"name", "dup"}, {"path", a.string()}});
  file.push_back({{"path", ""}});
  file.push_back(7);
  file.push_back({{"name", "gone"}, {"path", (fx_.tmp() / "gone").string()}, {"exists", true}});
  test::write_text(recent_projects_file(rq.user_id()), file.dump());
  Json list = load_recent_projects(rq);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["name"], "a");
  EXPECT_EQ(list[0]["path"], a.string());
  EXPECT_EQ(list[0]["exists"], true);
  EXPECT_EQ(list[1]["name"], "gone");
  EXPECT_EQ(list[1]["last_opened"], nullptr);
  // The file said true for this missing folder: the flag is worked out on loading, not taken from
  // what was stored.
  EXPECT_EQ(list[1]["exists"], false);
  Json projects = list_projects_with_chats(rq);
  // Index 0 is the general entry and 1 is a, so 2 is the missing folder, which still gets a chats
  // array, an empty one.
  EXPECT_EQ(projects[2]["chats"], Json::array());
  // Opening rewrites the damaged file whole.
  test::write_text(recent_projects_file(rq.user_id()), "{{{");
  open_project(rq, a.string());
  EXPECT_TRUE(Json::parse(test::read_text(recent_projects_file(rq.user_id()))).is_array());
}

TEST_F(Projects, OpenFailsClearlyAndAnEmptyPathCloses) {
  fs::path a = folder("a");
  test::write_text(a / "file.txt", "x");
  std::string message;
  EXPECT_EQ(status_of([&] { open_project(rq, (a / "missing").string()); }, &message), 404);
  EXPECT_EQ(message, "Folder does not exist: " + (a / "missing").string());
  EXPECT_EQ(status_of([&] { open_project(rq, (a / "file.txt").string()); }, &message), 400);
  EXPECT_EQ(message, "Path is not a folder: " + (a / "file.txt").string());
  open_project(rq, a.string());
  // Created inside a, which is open at this point, so the bare name "sub" can only be found by
  // resolving it against the open project.
  fs::path sub = folder("a/sub");
  EXPECT_EQ(open_project(rq, "sub")["path"], sub.string()) << "relative to the open project";
  // Blanks count as an empty path. The answer describes the state without a project, and the saved
  // workspace is cleared while a and a/sub both stay in the recent list.
  Json closed = open_project(rq, "  ");
  EXPECT_EQ(closed["no_project"], true);
  EXPECT_EQ(closed["exists"], false);
  EXPECT_FALSE(get_user_workspace(rq.user_id()).has_value());
  EXPECT_EQ(recent_paths().size(), 2u) << "closing forgets nothing";
}

TEST_F(Projects, ForgettingTheOpenProjectClosesIt) {
  fs::path a = folder("a"), b = folder("b");
  open_project(rq, a.string());
  // Created while a is open, so the chat belongs to a. It must still be there after a has been
  // forgotten from within b.
  create_chat_record(rq, "kept", kPrompt);
  open_project(rq, b.string());
  std::string message;
  // A blank path closes the project in open_project, but here it is an error, since there would be
  // nothing to forget.
  EXPECT_EQ(status_of([&] { forget_project(rq, " "); }, &message), 400);
  EXPECT_EQ(message, "Project path is required");
  Json other = forget_project(rq, a.string());
  EXPECT_EQ(other["removed_current"], false);
  EXPECT_EQ(list_chat_records_for(rq, a).size(), 1u) << "no chat of the project is touched";
  Json answer = forget_project(rq, b.string());
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "removed", "removed_current", "project", "projects",
                                                       "recent", "chats"}));
  EXPECT_EQ(answer["removed"], b.string());
  EXPECT_EQ(answer["removed_current"], true);
  EXPECT_EQ(answer["project"]["no_project"], true);
  // Both projects are forgotten by now, so only the general entry is left.
  EXPECT_EQ(answer["projects"].size(), 1u);
  EXPECT_EQ(recent_paths(), std::vector<std::string>{});
}

// The start's refresh of the open project waits for write_remembered_project;
// every use of the list before that writes it first, for the user it was
// meant for, and in its place in the order of changes.
TEST_F(Projects, AStartRefreshIsWrittenLaterOrByTheFirstUseOfTheList) {
  fs::path a = folder("a"), b = folder("b");
  open_project(rq, a.string());
  // The raw text is compared because recent_paths would load the list and so write the very entry
  // that should still be waiting.
  std::string before = test::read_text(recent_projects_file(rq.user_id()));

  remember_project_later(rq, b);
  EXPECT_EQ(test::read_text(recent_projects_file(rq.user_id())), before) << "nothing written yet";
  write_remembered_project();
  EXPECT_EQ(recent_paths(), (std::vector<std::string>{b.string(), a.string()}));
  EXPECT_TRUE(load_recent_projects(rq)[0]["last_opened"].is_string());
  std::string written = test::read_text(recent_projects_file(rq.user_id()));
  write_remembered_project();
  EXPECT_EQ(test::read_text(recent_projects_file(rq.user_id())), written) << "written once";

  // Each use of the list finds the pending entry written, as if it came first.
  fs::path c = folder("c");
  struct Case {
    const char* use;
    std::function<void()> run;
    std::vector<std::string> expected;
  };
  // Each case starts with a in the list and c pending, and c must be written before the operation
  // acts. So remembering b gives b, c, a, forgetting c leaves a alone, and saving an empty list
  // leaves nothing.
  std::vector<Case> cases = {
      {"load", [&] { load_recent_projects(rq); }, {c.string(), a.string()}},
      {"remember", [&] { remember_project(rq, b); }, {b.string(), c.string(), a.string()}},
      {"forget", [&] { forget_project(rq, c.string()); }, {a.string()}},
      {"save", [&] { save_recent_projects(rq, Json::array()); }, {}},
  };
  for (const Case& one : cases) {
    save_recent_projects(rq, Json::array());
    open_project(rq, a.string());
    remember_project_later(rq, c);
    one.run();
    // This load would itself write an entry still pending, so a late write shows up as a wrong
    // order: c would stand in front of b after "remember", or return after "forget" and "save".
    EXPECT_EQ(recent_paths(), one.expected) << one.use;
    write_remembered_project();
    EXPECT_EQ(recent_paths(), one.expected) << one.use << ": nothing left pending";
  }
}

TEST_F(Projects, AStartRefreshGoesToTheUserOfTheStartNotOfTheFirstRequest) {
  fs::path a = folder("a");
  rq = RequestScope("local");
  // The user is taken from the scope at this call. Reading bob's list afterwards must neither show
  // the entry to bob nor create a file for him; it appears once local's list is read.
  remember_project_later(rq, a);
  rq = RequestScope("bob");
  EXPECT_EQ(recent_paths(), std::vector<std::string>{}) << "bob's list";
  rq = RequestScope("local");
  EXPECT_EQ(recent_paths(), std::vector<std::string>{a.string()});
  EXPECT_FALSE(fs::exists(recent_projects_file("bob")));
}

TEST_F(Projects, AnOpenProjectThatIsNotRememberedComesLast) {
  fs::path a = folder("a"), b = folder("b");
  open_project(rq, a.string());
  // The override changes the project of this scope without recording it, so b is current but not
  // in the recent list. It is appended after a, without last_opened, as there is no stored entry
  // to take it from.
  rq.override_workspace(b);
  Json list = list_projects_with_chats(rq);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["current"], false);
  EXPECT_EQ(list[1]["path"], a.string());
  EXPECT_EQ(list[1]["current"], false);
  EXPECT_EQ(list[2]["path"], b.string());
  EXPECT_EQ(list[2]["current"], true);
  EXPECT_FALSE(list[2].contains("last_opened"));
  EXPECT_EQ(project_summary(rq)["exists"], true);
  rq = RequestScope();  // a new request: no override
  // open_project saved a as the user's workspace, so dropping the override alone would bring a
  // back; the saved one has to be cleared too.
  rq.set_saved_workspace(std::nullopt);
  EXPECT_EQ(project_summary(rq)["exists"], false) << "no project: exists false";
  EXPECT_EQ(list_projects_with_chats(rq)[0]["exists"], true) << "the general entry: exists true";
}

TEST_F(Projects, BrowseListsFoldersOnlyInCaseBlindOrderUpTo250) {
  fs::path root = folder("many");
  // Even numbers get a small d and odd ones a capital D. Sorting by bytes would put every D before
  // every d, while case-blind order alternates them as d000, D001, d002.
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, i % 2 ? "D%03d" : "d%03d", i);
    fs::create_directories(root / name);
  }
  // In case-blind order a-file, .hidden and __pycache__ would come before Alink, so listing one of
  // them would shift index 0.
  test::write_text(root / "a-file", "x");
  fs::create_directories(root / ".hidden");
  fs::create_directories(root / "node_modules");
  fs::create_directories(root / "__pycache__");
  fs::create_symlink(folder("target"), root / "Alink");
  // The chats folder of user local inside a project is what sets has_chats; D001 has one and d002,
  // the next entry, does not.
  fs::create_directories(root / "D001" / ".morva-lite" / "users" / "local" / "chats");
  Json answer = browse_folders(rq, root.string());
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"path", "parent", "roots", "folders"}));
  EXPECT_EQ(answer["parent"], root.parent_path().string());
  ASSERT_EQ(answer["folders"].size(), 250u);
  EXPECT_EQ(answer["folders"][0]["name"], "Alink");
  EXPECT_EQ(answer["folders"][0]["path"], (fx_.tmp() / "src" / "target").string()) << "the child's resolved path";
  EXPECT_EQ(answer["folders"][1]["name"], "d000");
  EXPECT_EQ(answer["folders"][2]["name"], "D001");
  EXPECT_EQ(answer["folders"][2]["has_chats"], true);
  EXPECT_EQ(answer["folders"][3]["has_chats"], false);
  // With Alink at index 0, folder number n stands at n + 1, so the last of the 250 places holds
  // 248. The 301 candidates are cut after sorting.
  EXPECT_EQ(answer["folders"][249]["name"], "d248");

  Json top = browse_folders(rq, "/");
  EXPECT_EQ(top["parent"], nullptr);
  // An empty path names no folder: the answer offers the roots to start from and no folders.
  Json start = browse_folders(rq, "");
  EXPECT_EQ(start["path"], "");
  EXPECT_EQ(start["folders"], Json::array());
  EXPECT_EQ(start["roots"][0], Json::parse(R"({"name":"/","path":"/","type":"root"})"));
  std::string message;
  EXPECT_EQ(status_of([&] { browse_folders(rq, (root / "nope").string()); }, &message), 404);
  EXPECT_EQ(message, "Folder not found: " + (root / "nope").string());
  // Root may read a folder whatever its mode, so the 403 can only be provoked as another user.
  if (geteuid() != 0) {
    fs::path locked = folder("locked");
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(status_of([&] { browse_folders(rq, locked.string()); }), 403);
    // Access is given back so that the folder can be entered when the temporary tree is removed.
    fs::permissions(locked, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace halvane
