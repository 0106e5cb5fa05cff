/*
 * Runs the list, read, write and patch tools against a fresh temporary project and checks the JSON
 * they return, the files they leave behind and the errors they raise. Each test first builds its
 * files on disk, then calls a tool's run with the fixture's context and a JSON object of
 * arguments. Failures come in two kinds: a malformed argument object throws std::invalid_argument,
 * while a refused or impossible request raises an error whose status (400, 403 or 404) is read
 * through status_of. Tests that need to reach outside the project save full_access into the user's
 * state, which later calls on the same request then follow.
 */
#include "agent/tools/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <regex>
#include <stdexcept>

#include "core/app_error.h"
#include "core/text.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "workspace/file_search.h"
#include "workspace/glob_match.h"
#include "workspace/text_codec.h"

#include "agent/tools/file_tools_fixture.h"

namespace halvane {
namespace {

using test::FileTools;
using test::keys_of;
using test::paths_of;
using test::read_text;
using test::status_of;
using test::TempDir;
using test::write_text;

// ---- list_files ----

TEST_F(FileTools, ListOrdersFoldersFirstAndSkipsIgnoredAndHidden) {
  write_text(tmp / "src" / "main.c", "x");
  // The folder Build and the file build differ only in case, so this needs a case-sensitive file
  // system. The pair shows that a folder sorts by its kind first, and that a plain file named
  // build is listed like other files.
  write_text(tmp / "Build" / "out.txt", "x");
  write_text(tmp / "README.md", "hello");
  write_text(tmp / "build", "a file named build");
  write_text(tmp / "node_modules" / "pkg" / "index.js", "x");
  write_text(tmp / ".git" / "HEAD", "x");
  write_text(tmp / ".github" / "ci.yml", "x");
  write_text(tmp / ".env", "x");
  write_text(tmp / "alpha.txt", "x");

  // Depth 1 lists the project's direct children: two folders, then three files by lower-case name,
  // so README.md comes after build although capital R sorts before b in ASCII.
  Json r = LIST_FILES_TOOL.run(ctx, {{"depth", 1}});
  EXPECT_EQ(paths_of(r), (std::vector<std::string>{"Build", "src", "alpha.txt", "build", "README.md"}));
  // The order of the keys is checked along with their names.
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"root", "entries", "truncated", "summary"}));
  EXPECT_EQ(r["root"], ".");
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["summary"], "Listed 5 entries under .");
  // Index 4 is the last of the five entries in the order checked above.
  const Json& readme = r["entries"][4];
  EXPECT_EQ(keys_of(readme), (std::vector<std::string>{"path", "name", "type", "size", "modified"}));
  EXPECT_EQ(readme["name"], "README.md");
  EXPECT_EQ(readme["type"], "file");
  // Size counts the bytes of "hello"; a folder reports 0 below.
  EXPECT_EQ(readme["size"], 5);
  EXPECT_TRUE(std::regex_match(readme["modified"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_EQ(r["entries"][0]["type"], "dir");
  EXPECT_EQ(r["entries"][0]["size"], 0);

  Json hidden = LIST_FILES_TOOL.run(ctx, {{"depth", 1}, {"include_hidden", "false"}});  // a text is true
  // Asking for hidden entries brings back .github and .env but not .git or node_modules: those two
  // are left out by name, whether or not hidden entries are wanted.
  EXPECT_EQ(paths_of(hidden),
            (std::vector<std::string>{".github", "Build", "src", ".env", "alpha.txt", "build", "README.md"}));

  // Default depth 2 goes one level further.
  Json deep = LIST_FILES_TOOL.run(ctx, Json::object());
  // A folder's children follow it directly, ahead of its later siblings, so Build/out.txt stands
  // before src and the root's own files come last.
  EXPECT_EQ(paths_of(deep), (std::vector<std::string>{"Build", "Build/out.txt", "src", "src/main.c", "alpha.txt",
                                                      "build", "README.md"}));
  // A hidden or ignored folder named directly is listed.
  EXPECT_EQ(paths_of(LIST_FILES_TOOL.run(ctx, {{"path", "node_modules"}})),
            (std::vector<std::string>{"node_modules/pkg", "node_modules/pkg/index.js"}));
}

// Each level of this tree holds a single entry, so the number of entries listed equals the depth
// the tool really used.
TEST_F(FileTools, ListDepthRules) {
  std::string deep = "d1/d2/d3/d4/d5/d6/d7/d8";
  write_text(tmp / deep / "f.txt", "x");
  auto count = [&](const Json& depth) { return LIST_FILES_TOOL.run(ctx, {{"depth", depth}})["entries"].size(); };
  // Depth is held between 1 and 6: 0 and -4 act as 1, and 9 acts as 6. A null or empty text also
  // gives 1, which differs from leaving the argument out, where the default is 2.
  EXPECT_EQ(count(0), 1u);
  EXPECT_EQ(count(1), 1u);
  EXPECT_EQ(count(nullptr), 1u);
  EXPECT_EQ(count(""), 1u);
  EXPECT_EQ(count(2), 2u);
  EXPECT_EQ(count("3"), 3u);
  // A fractional number is cut to its whole part, 3.9 to 3, but the text "2.5" below is refused,
  // as is a boolean.
  EXPECT_EQ(count(3.9), 3u);
  EXPECT_EQ(count(6), 6u);
  EXPECT_EQ(count(9), 6u);
  EXPECT_EQ(count(-4), 1u);
  EXPECT_EQ(LIST_FILES_TOOL.run(ctx, Json::object())["entries"].size(), 2u);
  for (const Json& bad : {Json("abc"), Json("2.5"), Json(true), Json::array()})
    EXPECT_THROW(LIST_FILES_TOOL.run(ctx, {{"depth", bad}}), std::invalid_argument) << bad;
  try {
    LIST_FILES_TOOL.run(ctx, {{"depth", "two"}});
    // Without this line the test would pass silently if the call stopped throwing, because the
    // message is checked in the catch block.
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "list_files() argument 'depth' must be a whole number, got \"two\"");
  }
  // A misspelt argument name is an error, so a typo can't quietly fall back to the default path.
  // Arguments that aren't an object are refused as well.
  EXPECT_THROW(LIST_FILES_TOOL.run(ctx, {{"paht", "."}}), std::invalid_argument);
  EXPECT_THROW(LIST_FILES_TOOL.run(ctx, Json::array()), std::invalid_argument);
}

TEST_F(FileTools, ListErrorsAndLimits) {
  std::string msg;
  // The message repeats the path exactly as it was sent, outer spaces included, hence the two
  // spaces after the colon.
  EXPECT_EQ(status_of([&] { LIST_FILES_TOOL.run(ctx, {{"path", " nowhere/x "}}); }, &msg), 404);
  EXPECT_EQ(msg, "Path not found:  nowhere/x ");
  // Without full access, a path that climbs above the project gives 403 rather than 404.
  EXPECT_EQ(status_of([&] { LIST_FILES_TOOL.run(ctx, {{"path", "../.."}}); }), 403);

  write_text(tmp / "one.txt", "abc");
  // A path that names a file gives a listing with that one file, and root is the file itself.
  Json single = LIST_FILES_TOOL.run(ctx, {{"path", "one.txt"}});
  EXPECT_EQ(paths_of(single), (std::vector<std::string>{"one.txt"}));
  EXPECT_EQ(single["root"], "one.txt");

  // A dangling link doesn't fail the whole listing. It becomes an entry with an error text in
  // place of name, size and modified, next to the normal entry for one.txt.
  fs::create_symlink(tmp / "gone", tmp / "broken");
  Json r = LIST_FILES_TOOL.run(ctx, Json::object());
  ASSERT_EQ(r["entries"].size(), 2u);
  const Json& err = r["entries"][0];
  EXPECT_EQ(keys_of(err), (std::vector<std::string>{"path", "type", "error"}));
  EXPECT_EQ(err["type"], "error");
  EXPECT_EQ(err["path"], "gone");  // shown where the link points
  EXPECT_FALSE(err["error"].get<std::string>().empty());

  // Root may read a folder whatever its mode bits say, so the check would fail for that user and
  // is skipped.
  if (::geteuid() != 0) {
    fs::create_directories(tmp / "locked");
    ::chmod((tmp / "locked").c_str(), 0);
    Json locked = LIST_FILES_TOOL.run(ctx, {{"path", "locked"}});
    // An unreadable folder gives one error entry bearing its own path instead of an exception.
    ASSERT_EQ(locked["entries"].size(), 1u);
    EXPECT_EQ(locked["entries"][0]["type"], "error");
    EXPECT_EQ(locked["entries"][0]["path"], "locked");
    ::chmod((tmp / "locked").c_str(), 0755);
  }
}

TEST_F(FileTools, ListStopsAtSixHundredEntries) {
  // Seven folders of 100 files make 707 entries at the default depth of 2, so the limit of 600 is
  // passed. The summary counts what was listed, not what exists.
  for (int d = 0; d < 7; ++d)
    for (int f = 0; f < 100; ++f) write_text(tmp / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "");
  Json r = LIST_FILES_TOOL.run(ctx, Json::object());
  EXPECT_EQ(r["entries"].size(), 600u);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["summary"], "Listed 600 entries under .");
}

TEST_F(FileTools, ListOfABigFolderKeepsTheFullOrderOfItsFirstEntries) {
  // More children than the list can take: the ones listed are exactly the
  // first of the whole folder in order (folders first, then by lower case).
  std::vector<std::string> dirs, files;
  // The fixed seed repeats the same names from run to run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::vector<std::string> stems = {"Zeta", "alpha", "Ёлка", "ёж", "beta", "BETA2", "Яблоко", "_x", "10", "9"};
  for (int i = 0; i < 1500; ++i) {
    // The running number at the end makes each name unique even after lower-casing. With no equal
    // keys, the unstable std::sort below has just one possible result.
    std::string name = stems[rng() % stems.size()] + "-" + std::to_string(rng() % 100000) + "-" + std::to_string(i);
    // True for i = 0, 250, 500, 750, 1000 and 1250, so there are 6 folders among 1494 files.
    if (i % 250 == 0) {
      fs::create_directories(tmp / name);
      dirs.push_back(name);
    } else {
      write_text(tmp / name, "");
      files.push_back(name);
    }
  }
  // The stems include Cyrillic capitals, so the expected order has to come from unicode_lower and
  // not from ASCII lower-casing.
  auto by_key = [](const std::string& a, const std::string& b) { return unicode_lower(a) < unicode_lower(b); };
  std::sort(dirs.begin(), dirs.end(), by_key);
  std::sort(files.begin(), files.end(), by_key);
  std::vector<std::string> expected = dirs;
  expected.insert(expected.end(), files.begin(), files.end());
  // The first 600 are the 6 folders and the first 594 files. A tool that stopped reading the
  // folder early and sorted afterwards would return other names.
  expected.resize(600);
  Json r = LIST_FILES_TOOL.run(ctx, {{"depth", 1}});
  EXPECT_EQ(paths_of(r), expected);
  EXPECT_EQ(r["truncated"], true);
  // At depth 1 there is no parent folder in the path, so name and path agree.
  for (const auto& e : r["entries"]) EXPECT_EQ(e["name"], e["path"]);
}

TEST_F(FileTools, ListShowsEveryEntryWhereItResolves) {
  // Listing from outside the project (full access) shows the project's own
  // entries relative to it, and the rest as given.
  TempDir outer;
  fs::path root = outer / "proj";
  write_text(root / "src" / "a.cc", "");
  write_text(root / "top.txt", "");
  write_text(outer / "side" / "b.txt", "");
  fs::create_symlink(root / "src", outer / "side" / "to_src");
  fs::create_symlink(root / "top.txt", root / "src" / "top_link");
  // Moves the project from the fixture's folder to proj, so that outer and side lie outside it.
  rq.override_workspace(root);
  Json state = load_user_state(rq.user_id());
  // Listing outer, which lies above the project, needs full access.
  state["full_access"] = true;
  rq.save_state(state);
  // Both lists are sorted before they are compared, so this test checks which paths appear and how
  // often, not their order.
  auto listed = paths_of(LIST_FILES_TOOL.run(ctx, {{"path", outer.path().string()}, {"depth", 3}}));
  std::sort(listed.begin(), listed.end());
  // The project folder itself shows as ".". The path src appears as the folder and again through
  // side/to_src, and src/a.cc is reached by both ways. The path top.txt comes three times: once as
  // the file, and once through top_link on each of the two walks of src.
  std::vector<std::string> expected = {".", "src", "src", "src/a.cc", "src/a.cc", "top.txt", "top.txt",
                                       "top.txt", (outer / "side").string(),
                                       (outer / "side" / "b.txt").string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST_F(FileTools, ListDoesNotWalkLinksOutOfTheProject) {
  TempDir other;
  write_text(other / "private" / "key.txt", "secret");
  fs::create_symlink(other.path(), tmp / "out");
  write_text(tmp / "in" / "a.txt", "x");
  fs::create_symlink("in", tmp / "in_link");
  Json r = LIST_FILES_TOOL.run(ctx, {{"depth", 3}});
  // Depth 3 is enough to reach out/private/key.txt, so the missing name proves that the link
  // wasn't followed, not that the walk ended too early.
  for (const auto& p : paths_of(r)) EXPECT_EQ(p.find("private"), std::string::npos) << p;
  // The link itself is listed, shown as given.
  EXPECT_NE(std::find(paths_of(r).begin(), paths_of(r).end(), (tmp / "out").string()), paths_of(r).end());
  // A link to a folder inside is walked and shown where it points.
  auto all = paths_of(r);
  // Once through the folder in and once through in_link.
  EXPECT_EQ(std::count(all.begin(), all.end(), "in/a.txt"), 2);

  // With full access the same listing does go through the link, so the project boundary is what
  // held it back before.
  Json state = load_user_state(rq.user_id());
  state["full_access"] = true;
  rq.save_state(state);
  bool found = false;
  for (const auto& p : paths_of(LIST_FILES_TOOL.run(ctx, {{"depth", 3}})))
    found = found || p.find("private") != std::string::npos;
  EXPECT_TRUE(found);
}

// ---- read_file ----

TEST_F(FileTools, ReadSplitsAtEveryLineBreak) {
  // The breaks are CR LF, LF, CR, VT, FF, the bytes 1C, 1D and 1E, and the UTF-8 forms of U+0085,
  // U+2028 and U+2029. The literal is split after \x1c because a hex escape takes in all hex
  // digits that follow, and the f would join it.
  write_text(tmp / "f.txt", "a\r\nb\rc\vd\fe\x1c" "f\x1dg\x1eh\xc2\x85i\xe2\x80\xa8j\xe2\x80\xa9k\x1fl\n");
  Json r = READ_FILE_TOOL.run(ctx, {{"path", "f.txt"}});
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"path", "start_line", "end_line", "total_lines", "truncated",
                                                  "content", "summary"}));
  EXPECT_EQ(r["total_lines"], 11);
  EXPECT_EQ(r["content"], "1: a\n2: b\n3: c\n4: d\n5: e\n6: f\n7: g\n8: h\n9: i\n10: j\n11: k\x1fl");
  EXPECT_EQ(r["summary"], "Read f.txt lines 1-11");
  EXPECT_EQ(r["truncated"], false);
}

TEST_F(FileTools, ReadWindowRules) {
  std::string text;
  for (int i = 1; i <= 2000; ++i) text += "line " + std::to_string(i) + "\n";
  write_text(tmp / "big.txt", text);
  write_text(tmp / "empty.txt", "");
  write_text(tmp / "blank.txt", "\n\n");

  // Expected windows: a max_lines of 0 means the default of 400, a negative one is raised to 1,
  // and 5000 is cut to 1200. A start below 1 becomes 1. Numbers sent as text are accepted, and
  // 1990 with 50 lines ends at the file's last line, 2000.
  struct Case {
    Json args;
    // A start of 0 marks the huge-start case, whose value doesn't fit an int and is checked
    // separately in the loop.
    int start, end, total;
    bool truncated;
  } cases[] = {
      {{{"path", "big.txt"}}, 1, 400, 2000, true},
      {{{"path", "big.txt"}, {"start_line", 0}, {"max_lines", 0}}, 1, 400, 2000, true},
      {{{"path", "big.txt"}, {"start_line", -5}, {"max_lines", -5}}, 1, 1, 2000, true},
      {{{"path", "big.txt"}, {"max_lines", 5000}}, 1, 1200, 2000, true},
      {{{"path", "big.txt"}, {"start_line", "1990"}, {"max_lines", "50"}}, 1990, 2000, 2000, false},
      {{{"path", "big.txt"}, {"start_line", 2001}}, 2001, 2001, 2000, false},
      {{{"path", "big.txt"}, {"start_line", 9000000000000000000LL}}, 9000000000000000000LL > 0 ? 0 : 0, 0, 2000,
       false},
      {{{"path", "empty.txt"}}, 1, 1, 0, false},
      {{{"path", "blank.txt"}}, 1, 2, 2, false},
  };
  for (auto& c : cases) {
    Json r = READ_FILE_TOOL.run(ctx, c.args);
    if (c.start == 0) {  // a huge start stays as given and nothing is read
      EXPECT_EQ(r["start_line"], r["end_line"]);
      EXPECT_EQ(r["content"], "");
      continue;
    }
    EXPECT_EQ(r["start_line"], c.start) << c.args;
    EXPECT_EQ(r["end_line"], c.end) << c.args;
    EXPECT_EQ(r["total_lines"], c.total) << c.args;
    EXPECT_EQ(r["truncated"], c.truncated) << c.args;
  }
  // One line past the end is not an error: start and end both report 2001 and the content is
  // empty.
  Json r = READ_FILE_TOOL.run(ctx, {{"path", "big.txt"}, {"start_line", 2001}});
  EXPECT_EQ(r["content"], "");
  r = READ_FILE_TOOL.run(ctx, {{"path", "empty.txt"}});
  EXPECT_EQ(r["summary"], "Read empty.txt lines 1-1");
  r = READ_FILE_TOOL.run(ctx, {{"path", "big.txt"}, {"start_line", 3}, {"max_lines", 2}});
  // Lines keep their numbers from the file, not from the window, and no line break follows the
  // last one.
  EXPECT_EQ(r["content"], "3: line 3\n4: line 4");
  r = READ_FILE_TOOL.run(ctx, {{"path", "blank.txt"}});
  EXPECT_EQ(r["content"], "1: \n2: ");

  // A missing path argument is a malformed call and throws; a path to a missing file is a 404.
  EXPECT_THROW(READ_FILE_TOOL.run(ctx, Json::object()), std::invalid_argument);
  EXPECT_THROW(READ_FILE_TOOL.run(ctx, {{"path", "big.txt"}, {"start_line", "x"}}), std::invalid_argument);
  EXPECT_EQ(status_of([&] { READ_FILE_TOOL.run(ctx, {{"path", "nope.txt"}}); }), 404);
}

// ---- write_file and patch_file ----

TEST_F(FileTools, WriteFileRules) {
  // Missing parent folders are created unless create_dirs turns that off.
  Json r = WRITE_FILE_TOOL.run(ctx, {{"path", "a/b/new.txt"}, {"content", "hello\n"}});
  // The whole text is compared, so key order counts too. The raw string needs the delimiter j
  // because the summary contains a bracket followed by a quote, which would end a plain one.
  EXPECT_EQ(r.dump(), R"j({"path":"a/b/new.txt","bytes":6,"backup":null,"summary":"Wrote a/b/new.txt (6 bytes)"})j");
  // Content that isn't text is written in its JSON form, here "42". Since the file exists by now,
  // its old text goes to a backup whose path is relative to the project.
  r = WRITE_FILE_TOOL.run(ctx, {{"path", "a/b/new.txt"}, {"content", 42}});
  EXPECT_EQ(read_text(tmp / "a/b/new.txt"), "42");
  EXPECT_TRUE(r["backup"].is_string());
  EXPECT_EQ(read_text(tmp / r["backup"].get<std::string>()), "hello\n");
  WRITE_FILE_TOOL.run(ctx, {{"path", "empty.txt"}, {"content", ""}});
  EXPECT_EQ(read_text(tmp / "empty.txt"), "");

  std::string msg;
  // A null content is a 400, a content left out throws further down, and an empty text is valid
  // and writes an empty file.
  EXPECT_EQ(status_of([&] { WRITE_FILE_TOOL.run(ctx, {{"path", "x.txt"}, {"content", nullptr}}); }, &msg), 400);
  EXPECT_EQ(msg, "content is required");
  EXPECT_EQ(status_of([&] { WRITE_FILE_TOOL.run(ctx, {{"path", "no/dir/x.txt"}, {"content", "x"}, {"create_dirs", false}}); },
                      &msg),
            400);
  EXPECT_EQ(msg, "Parent directory does not exist: no/dir");
  // The number 0 turns folder creation off just as false does.
  EXPECT_EQ(status_of([&] { WRITE_FILE_TOOL.run(ctx, {{"path", "no/dir/x.txt"}, {"content", "x"}, {"create_dirs", 0}}); }), 400);
  EXPECT_EQ(status_of([&] { WRITE_FILE_TOOL.run(ctx, {{"path", "../escape.txt"}, {"content", "x"}}); }), 403);
  // The refusal must come before anything is written, so the folder above the project is checked
  // too.
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escape.txt"));
  EXPECT_THROW(WRITE_FILE_TOOL.run(ctx, {{"path", "x.txt"}}), std::invalid_argument);
  EXPECT_THROW(WRITE_FILE_TOOL.run(ctx, {{"content", "x"}}), std::invalid_argument);
}

TEST_F(FileTools, PatchFileRules) {
  auto reset = [&] { write_text(tmp / "p.txt", "a-a-a-a\n"); };
  // Unchanged text is not written: no backup appears.
  reset();
  PATCH_FILE_TOOL.run(ctx, {{"path", "p.txt"}, {"find", "a"}, {"replace", "a"}, {"count", -1}});
  // This has to run before the cases below, because a patch that changes the file leaves a backup.
  EXPECT_FALSE(fs::exists(tmp / ".morva-lite"));
  struct Case {
    Json count;
    std::string after;
  } cases[] = {{nullptr, "b-a-a-a\n"}, {0, "b-a-a-a\n"}, {1, "b-a-a-a\n"}, {2, "b-b-a-a\n"},
               {"3", "b-b-b-a\n"}, {-1, "b-b-b-b\n"}, {99, "b-b-b-b\n"}};
  for (const auto& c : cases) {
    reset();
    Json args = {{"path", "p.txt"}, {"find", "a"}, {"replace", "b"}};
    // A null count in the table means that the argument is left out, not that null is sent. Left
    // out or 0, one match is replaced; -1 replaces all, and 99 replaces the four there are without
    // complaint.
    if (!c.count.is_null()) args["count"] = c.count;
    Json r = PATCH_FILE_TOOL.run(ctx, args);
    EXPECT_EQ(read_text(tmp / "p.txt"), c.after) << c.count;
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"path", "bytes", "backup", "summary"}));
    EXPECT_EQ(r["summary"], "Patched p.txt");
  }
  // Without overlaps, left to right.
  write_text(tmp / "o.txt", "aaaa");
  // The text "aa" would fit "aaaa" at three places if matches could overlap; going on after each
  // match leaves two.
  PATCH_FILE_TOOL.run(ctx, {{"path", "o.txt"}, {"find", "aa"}, {"replace", "b"}, {"count", -1}});
  EXPECT_EQ(read_text(tmp / "o.txt"), "bb");

  reset();
  Json same = PATCH_FILE_TOOL.run(ctx, {{"path", "p.txt"}, {"find", "a"}, {"replace", "a"}});
  // When nothing changes, the result has no bytes or backup key, so a caller can't count on them.
  EXPECT_EQ(same.dump(), R"({"path":"p.txt","summary":"Patched p.txt"})");

  // A null replace deletes the matches, whereas leaving replace out throws, as checked below.
  PATCH_FILE_TOOL.run(ctx, {{"path", "p.txt"}, {"find", "-"}, {"replace", nullptr}, {"count", -1}});
  EXPECT_EQ(read_text(tmp / "p.txt"), "aaaa\n");

  std::string msg;
  EXPECT_EQ(status_of([&] { PATCH_FILE_TOOL.run(ctx, {{"path", "p.txt"}, {"find", ""}, {"replace", "x"}}); }, &msg), 400);
  EXPECT_EQ(msg, "find must be a non-empty string");
  EXPECT_EQ(status_of([&] { PATCH_FILE_TOOL.run(ctx, {{"path", "p.txt"}, {"find", nullptr}, {"replace", "x"}}); }), 400);
  EXPECT_EQ(status_of([&] { PATCH_FILE_TOOL.run(ctx, {{"path", "p.txt"}, {"find", "zzz"}, {"replace", "x"}}); }, &msg), 404);
  EXPECT_EQ(msg, "Text to replace was not found in p.txt");
  EXPECT_THROW(PATCH_FILE_TOOL.run(ctx, {{"path", "p.txt"}, {"find", "a"}}), std::invalid_argument);
  // None of the failed calls above touched the file.
  EXPECT_EQ(read_text(tmp / "p.txt"), "aaaa\n");
}

TEST_F(FileTools, PatchRewritesCrLfAndKeepsTheOriginalAsBackup) {
  write_text(tmp / "w.txt", "one\r\ntwo\r\nthree\r\n");
  Json r = PATCH_FILE_TOOL.run(ctx, {{"path", "w.txt"}, {"find", "two"}, {"replace", "2"}});
  // Line ends are unified across the whole file, not just on the patched line, while the backup
  // keeps the original bytes.
  EXPECT_EQ(read_text(tmp / "w.txt"), "one\n2\nthree\n");
  ASSERT_TRUE(r["backup"].is_string());
  EXPECT_EQ(read_text(tmp / r["backup"].get<std::string>()), "one\r\ntwo\r\nthree\r\n");
  // Counts the new text: 4 for "one", 2 for "2" and 6 for "three", each with its LF.
  EXPECT_EQ(r["bytes"], 12);
  // A find text with CR never matches once line ends are unified.
  EXPECT_EQ(status_of([&] { PATCH_FILE_TOOL.run(ctx, {{"path", "w.txt"}, {"find", "one\r\n"}, {"replace", "x"}}); }), 404);
}

}  // namespace
}  // namespace halvane
