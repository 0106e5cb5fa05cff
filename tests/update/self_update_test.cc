// A real self-update: version A is packed with scripts/pack, unpacked into a
// temporary folder and started; a local update server offers version B's
// archive with a manifest signed by scripts/sign-manifest. Installing B stops
// A, replaces the folder (keeping its runtime folder and the user data) and
// starts B on the same port. A corrupt archive is refused and leaves A running.
//
// Runs the packed regular binaries, so sanitizer builds skip it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/process.h"
#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "update_fixture.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::BackendOptions;
using test::BackendProcess;
using test::read_text;
using test::ScriptedReply;
using test::ScriptedServer;
using test::TempDir;
using test::write_text;

using Clock = std::chrono::steady_clock;

// Ends, by their ids, the processes started from inside `root` (the script
// and the backend it started) when the test ends, however it ends.
class ProcessSweeper {
 public:
  explicit ProcessSweeper(fs::path root) : root_(std::move(root)) {}
  ~ProcessSweeper() {
    for (int round = 0; round < 50; ++round) {
      auto pids = find();
      if (pids.empty()) return;
      for (pid_t pid : pids) ::kill(pid, round < 20 ? SIGTERM : SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "processes of the test survived";
  }
  std::vector<pid_t> find() const {
    std::vector<pid_t> out;
    std::string root = root_.string();
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
      std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (pid == ::getpid()) continue;
      std::error_code ec;
      std::string exe = fs::read_symlink("/proc/" + name + "/exe", ec).string();
      std::string cmdline;
      try {
        cmdline = read_text("/proc/" + name + "/cmdline");
      } catch (...) {
      }
      bool zombie = false;
      try {
        zombie = read_text("/proc/" + name + "/stat").find(") Z ") != std::string::npos;
      } catch (...) {
      }
      if (!zombie && (exe.rfind(root, 0) == 0 || cmdline.find(root) != std::string::npos)) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
  }

 private:
  fs::path root_;
};

ProcessResult run(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.argv = argv;
  o.stdin_null = true;
  o.env_overrides = {{"HALVANE_BUILD_DIR", test::app_dir().parent_path().string()}};
  return run_process(o, 300);
}

std::string script(const char* name) { return (fs::path(HALVANE_SOURCE_DIR) / "scripts" / name).string(); }

// The app version /api/config reports on `port`, or "" while nothing answers.
std::string served_version(int port) {
  try {
    auto r = test::http_get(port, "/api/config");
    if (r.status != 200) return "";
    return r.json().value("app_version", "");
  } catch (const std::exception&) {
    return "";
  }
}

bool script_done(const fs::path& cache) {
  std::error_code ec;
  if (!fs::is_directory(cache, ec)) return false;
  for (const auto& e : fs::directory_iterator(cache))
    if (e.path().filename().string().rfind("run-update-", 0) == 0) return false;
  return true;
}

template <class F>
bool wait_until(F&& condition, int seconds) {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

TEST(SelfUpdate, InstallsThePackedNextVersionAndSurvivesACorruptArchive) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "runs the packed regular binaries";
#endif
  TempDir tmp;
  ProcessSweeper sweeper(tmp.path());
  const fs::path key = tmp / "release.pem";
  const fs::path public_key = tmp / "update_public_key.json";
  write_text(key, test::test_private_key());

  ProcessResult r = run({script("sign-manifest"), "public-key", "--key", key.string(), "--key-id", "release-1",
                         "--out", public_key.string()});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  // Versions A and B: the same build packed with different versions.
  for (const char* version : {"1.0.0", "2.0.0"}) {
    r = run({script("pack"), "--app", test::app_dir().string(), "--out", (tmp / "dist").string(), "--version",
             version, "--public-key", public_key.string()});
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    std::cout << r.stdout_text;
  }
  std::string arch = fs::exists(tmp / "dist" / "Halvane_linux_x64_2.0.0.tar.gz") ? "x64" : "arm64";
  const fs::path archive_a = tmp / "dist" / ("Halvane_linux_" + arch + "_1.0.0.tar.gz");
  const fs::path archive_b = tmp / "dist" / ("Halvane_linux_" + arch + "_2.0.0.tar.gz");
  ASSERT_TRUE(fs::exists(archive_a));

  // Install A and give it local state in its runtime folder.
  fs::create_directories(tmp / "opt");
  r = run({"tar", "-xzf", archive_a.string(), "-C", (tmp / "opt").string()});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const fs::path install = tmp / "opt" / "Halvane";
  ASSERT_TRUE(fs::exists(install / "halvane.sh"));
  write_text(install / "backend" / ".runtime" / "keep.txt", "local state\n");

  std::mutex mutex;
  std::string manifest_text, archive_bytes;
  ScriptedServer server([&](const test::RecordedRequest& req) {
    std::lock_guard<std::mutex> lock(mutex);
    if (req.path == "/manifest.json") return ScriptedReply::text(200, manifest_text, "application/json");
    if (req.path == "/files/" + archive_b.filename().string())
      return ScriptedReply::text(200, archive_bytes, "application/octet-stream");
    return ScriptedReply::text(404, "missing");
  });
  // Signs what the server offers as B.
  auto offer = [&](const std::string& bytes) {
    fs::path offered = tmp / "offered" / archive_b.filename();
    write_text(offered, bytes);
    ProcessResult s = run({script("sign-manifest"), "--key", key.string(), "--key-id", "release-1", "--version",
                           "2.0.0", "--base-url", server.base_url() + "/files", "--out",
                           (tmp / "manifest.json").string(), offered.string()});
    ASSERT_EQ(s.exit_code, 0) << s.stderr_text;
    std::lock_guard<std::mutex> lock(mutex);
    manifest_text = read_text(tmp / "manifest.json");
    archive_bytes = bytes;
  };

  BackendOptions options;
  options.program = install / "backend" / "halvane-backend";
  options.env = {{"MORVA_LITE_UPDATE_MANIFEST_URL", server.base_url() + "/manifest.json"}};
  BackendProcess a(options);
  const int port = a.port();
  ASSERT_EQ(served_version(port), "1.0.0");
  const fs::path cache = a.data_dir() / "updates";
  write_text(a.data_dir() / "user-file.txt", "user data\n");

  // A corrupt archive: signed and verified, but it cannot be unpacked. It is
  // read before any script is written, and refused.
  offer("not a gzip archive at all");
  auto answer = a.post("/api/update/install", Json::object());
  EXPECT_EQ(answer.status, 502) << answer.body;
  EXPECT_EQ(answer.json()["error"], "Update package is not a readable .tar.gz archive");
  EXPECT_TRUE(script_done(cache));
  EXPECT_EQ(a.wait_exit(1), -1) << "A must keep running";
  EXPECT_EQ(served_version(port), "1.0.0");

  // The real B.
  offer(read_text(archive_b));
  Json status = test::ok_json(a.get("/api/update"));
  EXPECT_EQ(status["update_available"], true) << status;
  EXPECT_EQ(status["latest_version"], "2.0.0");
  answer = a.post("/api/update/install", Json::object());
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json installing = answer.json();
  EXPECT_EQ(installing["installing"], true);
  EXPECT_EQ(installing["installer"], archive_b.filename().string());
  EXPECT_EQ(installing["size_bytes"], fs::file_size(archive_b));

  EXPECT_EQ(a.wait_exit(60), 0) << "the script stops A";
  ASSERT_TRUE(wait_until([&] { return served_version(port) == "2.0.0"; }, 90)) << "B did not start";
  EXPECT_EQ(read_text(install / "backend" / ".runtime" / "keep.txt"), "local state\n");
  EXPECT_EQ(read_text(a.data_dir() / "user-file.txt"), "user data\n");
  EXPECT_TRUE(fs::exists(cache / archive_b.filename()));
  EXPECT_TRUE(wait_until([&] { return script_done(cache); }, 30));
  EXPECT_FALSE(sweeper.find().empty()) << "B runs from the installation folder";
}

}  // namespace
}  // namespace halvane
