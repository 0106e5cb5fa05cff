// The sandbox under races: a folder (or a file) of the project is swapped
// for a link to an outside folder while the tools and the file routes read,
// write, list and search through it. Nothing from outside may come back and
// nothing outside may change, whichever moment the swap hits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "core/app_error.h"
#include "core/users.h"
#include "support/backend_process.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "agent/tools/registry.h"
#include "workspace/project_root.h"
#include "workspace/sandbox.h"

namespace halvane {
namespace {

using test::read_text;
using test::SettingsFixture;
using test::status_of;
using test::TempDir;
using test::write_text;

const std::string SECRET = "OUTSIDE-SECRET";

// Everything under a folder: relative path -> (content or link target, mode).
std::map<std::string, std::pair<std::string, unsigned>> snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<std::string, unsigned>> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string rel = it->path().lexically_relative(folder).string();
    std::string what = S_ISLNK(st.st_mode) ? "link:" + fs::read_symlink(it->path()).string()
                       : S_ISREG(st.st_mode) ? read_text(it->path())
                                             : "dir";
    out[rel] = {what, st.st_mode & 07777};
  }
  return out;
}

// Project files whose content holds the outside secret (a backup of an
// outside file would be one).
std::vector<std::string> files_holding_secret(const fs::path& project) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    if (read_text(it->path()).find(SECRET) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// Exchanges two names in one folder atomically, so the swapped name is
// never missing: one moment a folder, the next a link.
bool exchange(const fs::path& dir, const char* a, const char* b) {
  return ::renameat2(AT_FDCWD, (dir / a).c_str(), AT_FDCWD, (dir / b).c_str(), RENAME_EXCHANGE) == 0;
}

// A project with sub/secret.txt ("inside") beside a link "swap" to an
// outside folder holding secret.txt (the secret, mode 0600) and a second
// link sub/swap.txt to the outside file.
struct RaceProject {
  explicit RaceProject(const fs::path& base) : project(base / "project"), outside(base / "outside") {
    write_text(project / "keep.txt", "keep");
    write_text(outside / "secret.txt", SECRET);
    write_text(outside / "only-outside.txt", SECRET);
    ::chmod((outside / "secret.txt").c_str(), 0600);
    fs::create_symlink(outside, project / "swap");
    reset();
    before = snapshot(outside);
  }
  // Back to the starting state after a swap: sub a folder, swap the link.
  void reset() {
    struct stat st {};
    if (::lstat((project / "sub").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) exchange(project, "sub", "swap");
    fs::remove(project / "sub" / "secret.txt");
    fs::remove(project / "sub" / "swap.txt");
    fs::remove_all(project / "sub" / "new");
    write_text(project / "sub" / "secret.txt", "inside");
    fs::create_symlink(outside / "secret.txt", project / "sub" / "swap.txt");
  }
  fs::path project, outside;
  std::map<std::string, std::pair<std::string, unsigned>> before;
};

// The operations a model or the web interface can run on sub/secret.txt.
struct Op {
  const char* name;
  bool on_file;  // the path names sub/secret.txt itself
  std::function<Json()> run;
};

std::vector<Op> operations(const ToolContext& ctx) {
  return {
      {"read_file", true, [&ctx] { return READ_FILE_TOOL.run(ctx, {{"path", "sub/secret.txt"}}); }},
      {"write_file", true, [&ctx] { return WRITE_FILE_TOOL.run(ctx, {{"path", "sub/secret.txt"}, {"content", "written"}}); }},
      {"write_file new", false, [&ctx] { return WRITE_FILE_TOOL.run(ctx, {{"path", "sub/new/n.txt"}, {"content", "new"}}); }},
      {"patch_file", true,
       [&ctx] { return PATCH_FILE_TOOL.run(ctx, {{"path", "sub/secret.txt"}, {"find", "i"}, {"replace", "I"}, {"count", -1}}); }},
      {"list_files", false, [&ctx] { return LIST_FILES_TOOL.run(ctx, {{"path", "sub"}, {"include_hidden", true}}); }},
      {"search_files", false, [&ctx] { return SEARCH_FILES_TOOL.run(ctx, {{"query", "SECRET"}, {"path", "sub"}}); }},
      {"search_files file", true,
       [&ctx] { return SEARCH_FILES_TOOL.run(ctx, {{"query", "SECRET"}, {"path", "sub/secret.txt"}}); }},
  };
}

class SandboxRace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    set_openat2_allowed(GetParam());
    rq.override_workspace(race.project);
  }
  void TearDown() override {
    set_openat2_allowed(true);
    set_sandbox_hook(nullptr);
  }
  void expect_nothing_escaped() {
    EXPECT_EQ(snapshot(race.outside), race.before) << "a file outside the project changed";
    EXPECT_EQ(files_holding_secret(race.project), std::vector<std::string>{});
  }

  SettingsFixture fx;
  RequestScope rq;
  ToolContext ctx{rq};
  TempDir tmp;
  RaceProject race{tmp.path()};
};

// A swapper thread exchanges sub and the outside link (or the file and its
// outside link) in a tight loop while every tool runs through it.
TEST_P(SandboxRace, ToolsNeverReachOutsideWhileFoldersAreSwapped) {
  struct Target {
    const char* dir;
    const char* a;
    const char* b;
  } targets[] = {{"", "sub", "swap"}, {"sub", "secret.txt", "swap.txt"}};
  for (const auto& target : targets) {
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    fs::path dir = race.project / target.dir;
    std::thread swapper([&] {
      while (!stop.load()) swaps += exchange(dir, target.a, target.b);
    });
    int escapes = 0, answered = 0;
    // On a single busy core the swapper can hold the link in place for
    // whole time slices, so every call in the first rounds may be refused;
    // go on (bounded) until some call also ran through the folder.
    for (int round = 0; round < 80 || (answered == 0 && round < 4000); ++round) {
      for (const auto& op : operations(ctx)) {
        try {
          Json r = op.run();
          ++answered;
          if (r.dump().find(SECRET) != std::string::npos) ++escapes;
        } catch (const AppError&) {
        } catch (const std::exception&) {
          // a folder that vanished mid-walk fails plainly; it must not leak
        }
      }
    }
    stop = true;
    swapper.join();
    race.reset();
    EXPECT_EQ(escapes, 0) << target.a;
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(answered, 0);
    expect_nothing_escaped();
  }
}

// The same swap made at a fixed moment between the check and the use: right
// after the path was resolved, just before the file is opened, and after
// the backup just before the write.
std::atomic<const char*> g_moment{nullptr};
std::atomic<bool> g_swapped{false};
fs::path g_dir;
const char* g_a = nullptr;
const char* g_b = nullptr;

void swap_at_moment(const char* moment) {
  const char* want = g_moment.load();
  if (want && std::strcmp(want, moment) == 0 && !g_swapped.exchange(true)) exchange(g_dir, g_a, g_b);
}

TEST_P(SandboxRace, SwapAtEachMomentIsRefusedOrHarmless) {
  struct Case {
    const char* moment;
    const char* dir;
    const char* a;
    const char* b;
  } cases[] = {
      {"resolved", "", "sub", "swap"},         {"before-open", "", "sub", "swap"},
      {"before-write", "", "sub", "swap"},     {"resolved", "sub", "secret.txt", "swap.txt"},
      {"before-open", "sub", "secret.txt", "swap.txt"}, {"before-write", "sub", "secret.txt", "swap.txt"},
  };
  set_sandbox_hook(swap_at_moment);
  for (const auto& c : cases) {
    for (const auto& op : operations(ctx)) {
      g_dir = race.project / c.dir;
      g_a = c.a;
      g_b = c.b;
      g_swapped = false;
      g_moment = c.moment;
      std::string answer, message;
      int status = status_of([&] { answer = op.run().dump(); }, &message);
      g_moment = nullptr;
      bool swapped = g_swapped.load();
      race.reset();
      SCOPED_TRACE(std::string(c.moment) + " " + c.a + " " + op.name);
      EXPECT_EQ(answer.find(SECRET), std::string::npos) << answer;
      // Swapped right after the check: a link now stands on the way out.
      bool on_the_way = std::strcmp(c.a, "sub") == 0 || op.on_file;
      if (swapped && on_the_way && std::strcmp(c.moment, "resolved") == 0) {
        EXPECT_EQ(status, 403) << message << answer;
        EXPECT_EQ(message.rfind("Path escapes workspace: ", 0), 0u) << message;
      }
      expect_nothing_escaped();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, SandboxRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openat2" : "per_name_walk"; });

// The file routes of the real backend while a folder of its project is
// swapped for a link: GET and POST /api/file, the tree and the search.
TEST(SandboxRaceRoutes, RoutesNeverReachOutsideWhileFoldersAreSwapped) {
  test::BackendProcess backend;
  fs::path ws = backend.workspace(), outside = backend.root() / "outside";
  write_text(ws / "sub" / "secret.txt", "inside");
  write_text(outside / "secret.txt", SECRET);
  write_text(outside / "only-outside.txt", SECRET);
  ::chmod((outside / "secret.txt").c_str(), 0600);
  fs::create_symlink(outside, ws / "swap");
  auto before = snapshot(outside);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) swaps += exchange(ws, "sub", "swap");
  });
  int escapes = 0, ok = 0;
  for (int i = 0; i < 400; ++i) {
    test::HttpResponse r = backend.get("/api/file?path=sub/secret.txt");
    ok += r.status == 200;
    if (r.body.find(SECRET) != std::string::npos) ++escapes;
    r = backend.post("/api/file", {{"path", "sub/secret.txt"}, {"content", "written " + std::to_string(i)}});
    ok += r.status == 200;
    if (i % 4 == 0) {
      r = backend.get("/api/tree?path=sub");
      if (r.body.find("only-outside") != std::string::npos) ++escapes;
      r = backend.get("/api/search?query=SECRET&path=sub");
      if (r.body.find(SECRET) != std::string::npos) ++escapes;
    }
  }
  stop = true;
  swapper.join();
  struct stat st {};
  if (::lstat((ws / "sub").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) exchange(ws, "sub", "swap");

  EXPECT_EQ(escapes, 0);
  EXPECT_GT(ok, 0);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(snapshot(outside), before) << "a file outside the project changed";
  EXPECT_EQ(files_holding_secret(ws), std::vector<std::string>{});
  // The backend is still serving.
  EXPECT_EQ(backend.get("/api/file?path=sub/secret.txt").status, 200);
}

}  // namespace
}  // namespace halvane
