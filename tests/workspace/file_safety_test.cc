// Writing project files safely: backups that nothing planted in advance can
// redirect and that keep every original, files replaced whole (mode kept,
// hard links kept), and pipes, sockets and other special files refused
// without blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "core/app_error.h"
#include "core/users.h"
#include "support/backend_process.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "agent/tools/registry.h"
#include "workspace/sandbox.h"

namespace halvane {
namespace {

using test::read_text;
using test::set_full_access;
using test::SettingsFixture;
using test::status_of;
using test::TempDir;
using test::write_text;

// Everything under a folder: relative path -> content, link target or "dir",
// with the mode.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = S_ISLNK(st.st_mode) ? "link:" + fs::read_symlink(it->path()).string()
                       : S_ISREG(st.st_mode) ? read_text(it->path())
                                             : "dir";
    out[it->path().lexically_relative(folder).string()] = what + " mode " + std::to_string(st.st_mode & 07777);
  }
  return out;
}

std::string stamp_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The stamps of the next few seconds (and the one just gone), so a planted
// path is in the way whenever the write happens.
std::vector<std::string> coming_stamps() {
  std::vector<std::string> out;
  std::time_t now = std::time(nullptr);
  for (int d = -1; d <= 4; ++d) out.push_back(stamp_at(now + d));
  return out;
}

// A backup's display path, split into stamp, "-N" suffix, N and the file's path.
struct BackupPath {
  std::string stamp, dash, suffix, rest;
};
std::optional<BackupPath> split_backup(const std::string& shown) {
  static const RE2 re(R"(\.morva-lite/backups/(\d{8}-\d{6})(-(\d+))?/(.*))");
  BackupPath b;
  if (!RE2::FullMatch(shown, re, &b.stamp, &b.dash, &b.suffix, &b.rest)) return std::nullopt;
  return b;
}

class FileSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    project = tmp / "project";
    outside = tmp / "outside";
    write_text(project / "src" / "a.txt", "original");
    write_text(outside / "target.txt", "outside file");
    ::chmod((outside / "target.txt").c_str(), 0600);
    rq.override_workspace(project);
  }
  fs::path backups() const { return project / ".morva-lite" / "backups"; }

  SettingsFixture fx;
  RequestScope rq;
  ToolContext ctx{rq};
  TempDir tmp;
  fs::path project, outside;
};

// Links and dangling links wait at the paths the next backups would take.
// The write either goes ahead with its backup in a new folder of its own or,
// when the backup folder itself is a link, is refused before the file is
// touched; in no case is anything written, created or changed outside.
TEST_F(FileSafety, LinksPlantedAtComingBackupPathsWriteNothingOutside) {
  struct Case {
    const char* name;
    bool full_access;
    int status;  // 0: the write succeeds
    std::function<void(const fs::path& project, const fs::path& outside)> plant;
  };
  auto each_stamp = [](auto fn) {
    for (const auto& s : coming_stamps()) fn(s);
  };
  const Case cases[] = {
      {"stamp folder links out", false, 0,
       [&](const fs::path& p, const fs::path& o) {
         each_stamp([&](const std::string& s) { fs::create_symlink(o, p / ".morva-lite/backups" / s); });
       }},
      {"stamp folder dangles out", false, 0,
       [&](const fs::path& p, const fs::path& o) {
         each_stamp([&](const std::string& s) { fs::create_symlink(o / ("new-" + s), p / ".morva-lite/backups" / s); });
       }},
      {"suffixed stamp folders link out too", false, 0,
       [&](const fs::path& p, const fs::path& o) {
         each_stamp([&](const std::string& s) {
           fs::create_symlink(o, p / ".morva-lite/backups" / s);
           for (int n = 2; n <= 4; ++n)
             fs::create_symlink(o, p / ".morva-lite/backups" / (s + "-" + std::to_string(n)));
         });
       }},
      {"backup file links to an outside file", false, 0,
       [&](const fs::path& p, const fs::path& o) {
         each_stamp([&](const std::string& s) {
           fs::create_directories(p / ".morva-lite/backups" / s / "src");
           fs::create_symlink(o / "target.txt", p / ".morva-lite/backups" / s / "src/a.txt");
         });
       }},
      {"backup file dangles out", false, 0,
       [&](const fs::path& p, const fs::path& o) {
         each_stamp([&](const std::string& s) {
           fs::create_directories(p / ".morva-lite/backups" / s / "src");
           fs::create_symlink(o / ("created-" + s), p / ".morva-lite/backups" / s / "src/a.txt");
         });
       }},
      {"backup subfolder links out", false, 0,
       [&](const fs::path& p, const fs::path& o) {
         each_stamp([&](const std::string& s) {
           fs::create_directories(p / ".morva-lite/backups" / s);
           fs::create_symlink(o, p / ".morva-lite/backups" / s / "src");
         });
       }},
      {"backup file links out, full access", true, 0,
       [&](const fs::path& p, const fs::path& o) {
         each_stamp([&](const std::string& s) {
           fs::create_directories(p / ".morva-lite/backups" / s / "src");
           fs::create_symlink(o / "target.txt", p / ".morva-lite/backups" / s / "src/a.txt");
         });
       }},
      {".morva-lite links out", false, 403,
       [](const fs::path& p, const fs::path& o) { fs::create_symlink(o, p / ".morva-lite"); }},
      {".morva-lite dangles out", false, 403,
       [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "made", p / ".morva-lite"); }},
      {"backups links out", false, 403,
       [](const fs::path& p, const fs::path& o) {
         fs::create_directories(p / ".morva-lite");
         fs::create_symlink(o, p / ".morva-lite/backups");
       }},
      {"backups links out, full access", true, 403,
       [](const fs::path& p, const fs::path& o) {
         fs::create_directories(p / ".morva-lite");
         fs::create_symlink(o, p / ".morva-lite/backups");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project / ".morva-lite");
    write_text(project / "src" / "a.txt", "original");
    // The backup folder itself is planted by the last cases.
    std::string name = c.name;
    if (name.rfind(".morva-lite", 0) != 0 && name.rfind("backups", 0) != 0) fs::create_directories(backups());
    c.plant(project, outside);
    set_full_access(rq, c.full_access);
    auto before = snapshot(outside);

    Json result;
    std::string message;
    int status = status_of([&] { result = write_text_file(rq, project / "src" / "a.txt", "new"); }, &message);
    EXPECT_EQ(status, c.status) << message;
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_FALSE(fs::exists(outside / "made"));
    if (c.status) {
      EXPECT_EQ(read_text(project / "src" / "a.txt"), "original");
      // A link inside Halvane's own folder is named as such.
      bool own_folder = name.rfind(".morva-lite", 0) == 0 || name.rfind("backups", 0) == 0;
      EXPECT_EQ(message.rfind(own_folder ? "Папка .morva-lite содержит ссылку: " : "Path escapes workspace: ", 0), 0u)
          << message;
      continue;
    }
    EXPECT_EQ(read_text(project / "src" / "a.txt"), "new");
    std::string backup = result["backup"];
    auto parts = split_backup(backup);
    ASSERT_TRUE(parts) << backup;
    EXPECT_EQ(parts->rest, "src/a.txt");
    // The copy sits in a real folder of the project, reached without links.
    fs::path stamp_folder = backups() / (parts->stamp + parts->dash);
    EXPECT_FALSE(fs::is_symlink(stamp_folder));
    EXPECT_FALSE(fs::is_symlink(stamp_folder / "src"));
    EXPECT_FALSE(fs::is_symlink(project / backup));
    EXPECT_EQ(read_text(project / backup), "original");
  }
  set_full_access(rq, false);
}

// Several writes of one file within a second: every earlier version is in a
// backup of its own, the first under the plain stamp and later ones under
// "{stamp}-2", "-3", ... when the second has not yet moved on.
TEST_F(FileSafety, EveryVersionWrittenWithinASecondIsKept) {
  const std::vector<std::string> versions = {"original", "v1", "v2", "v3", "v4"};
  std::vector<std::string> shown;
  for (std::size_t i = 1; i < versions.size(); ++i) {
    Json r = write_text_file(rq, project / "src" / "a.txt", versions[i]);
    shown.push_back(r["backup"]);
  }
  EXPECT_EQ(read_text(project / "src" / "a.txt"), "v4");
  std::map<std::string, std::set<int>> suffixes_by_stamp;
  std::vector<std::string> kept;
  for (const auto& b : shown) {
    auto parts = split_backup(b);
    ASSERT_TRUE(parts) << b;
    EXPECT_EQ(parts->rest, "src/a.txt");
    suffixes_by_stamp[parts->stamp].insert(parts->suffix.empty() ? 1 : std::stoi(parts->suffix));
    kept.push_back(read_text(project / b));
  }
  EXPECT_EQ(kept, std::vector<std::string>(versions.begin(), versions.end() - 1));
  EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()).size(), shown.size());
  // Within one second the suffixes count up from the plain stamp without gaps.
  for (const auto& [stamp, suffixes] : suffixes_by_stamp) {
    int expect = 1;
    for (int s : suffixes) EXPECT_EQ(s, expect++) << stamp;
  }
  // Nothing else is left in the backups: no temporary copies.
  for (const auto& e : fs::recursive_directory_iterator(backups())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().filename().string(), "a.txt") << e.path();
    }
  }
}

// A replaced file is a new file under the old name with the old mode; a file
// with a second hard link is written in place so the link sees the change;
// no temporary file stays behind in either case.
TEST_F(FileSafety, FilesAreReplacedWholeKeepingModeAndHardLinks) {
  fs::path a = project / "src" / "a.txt";
  ::chmod(a.c_str(), 0751);
  struct stat before {}, after {};
  ::stat(a.c_str(), &before);
  Json r = write_text_file(rq, a, "replaced");
  ::stat(a.c_str(), &after);
  EXPECT_EQ(read_text(a), "replaced");
  EXPECT_EQ(r["bytes"], 8);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced through a rename";
  EXPECT_EQ(after.st_mode & 07777, 0751u);

  fs::path linked = project / "linked.txt", other = project / "src" / "other-name.txt";
  write_text(linked, "shared");
  fs::create_hard_link(linked, other);
  ::stat(linked.c_str(), &before);
  r = write_text_file(rq, linked, "both names see this");
  ::stat(linked.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(read_text(other), "both names see this");
  EXPECT_EQ(read_text(project / r["backup"].get<std::string>()), "shared");

  // New files get the usual mode; nothing temporary is left anywhere.
  write_text_file(rq, project / "src" / "fresh.txt", "x");
  for (const auto& e : fs::recursive_directory_iterator(project)) {
    EXPECT_EQ(e.path().filename().string().find(".halvane-"), std::string::npos) << e.path();
  }
}

// A pipe, a socket or a device in the project is never read or written: a
// clear 400 at once, and the pipe is not opened for writing (which would
// block until someone reads it).
TEST_F(FileSafety, SpecialFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (project / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/zero", project / "zero-link");

  struct Case {
    const char* name;
    std::string shown;
  } cases[] = {{"pipe", "pipe"}, {"sock", "sock"}, {"zero-link", "/dev/zero"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_full_access(rq, false);
    std::string message;
    // A link to a device leads out of the project: the sandbox refuses it first.
    int expected = std::string(c.name) == "zero-link" ? 403 : 400;
    EXPECT_EQ(status_of([&] { READ_FILE_TOOL.run(ctx, {{"path", c.name}}); }, &message), expected) << message;
    EXPECT_EQ(status_of([&] { WRITE_FILE_TOOL.run(ctx, {{"path", c.name}, {"content", "x"}}); }, &message), expected);
    // With full access the device itself is reached and still refused.
    set_full_access(rq, true);
    EXPECT_EQ(status_of([&] { READ_FILE_TOOL.run(ctx, {{"path", c.name}}); }, &message), 400);
    EXPECT_EQ(message, "Not a file: " + c.shown);
    EXPECT_EQ(status_of([&] { WRITE_FILE_TOOL.run(ctx, {{"path", c.name}, {"content", "x"}}); }, &message), 400);
    EXPECT_EQ(message, "Not a file: " + c.shown);
  }
  set_full_access(rq, false);
  struct stat st {};
  ::lstat((project / "pipe").c_str(), &st);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was not replaced";
  ::close(sock);
}

// The same through the real backend: a POST or GET of a pipe answers 400 and
// the backend keeps serving.
TEST(FileSafetyRoutes, PipeInTheProjectIsRefusedByTheRoutes) {
  test::BackendProcess backend;
  ASSERT_EQ(::mkfifo((backend.workspace() / "pipe").c_str(), 0644), 0);
  test::HttpResponse r = backend.post("/api/file", {{"path", "pipe"}, {"content", "x"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["error"], "Not a file: pipe");
  r = backend.get("/api/file?path=pipe");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["error"], "Not a file: pipe");
  write_text(backend.workspace() / "ok.txt", "fine");
  EXPECT_EQ(backend.get("/api/file?path=ok.txt").status, 200);
}

}  // namespace
}  // namespace halvane
