// The real backend killed with SIGKILL again and again while it writes
// project files (up to 1.25 MiB) and its own state: after every kill each
// project file holds the last acknowledged version or the one in flight,
// every backup is a whole earlier version, and the next start removes the
// temporary files the killed writers left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/fs_util.h"
#include "reliability/crash_checks.h"
#include "support/backend_process.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::read_text;
using test::TempDir;
using test::write_text;

// Sanitizer builds start the backend many times slower; fewer kills keep the
// run within the test time limit there, the plain build makes all 200.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int KILLS = 80;
#else
constexpr int KILLS = 200;
#endif
constexpr int FILES = 4;

const test::FileVersions VERSIONS({1 << 20, (1 << 20) + (1 << 18), 64 << 10, 10});
std::string content(int i, int v) { return VERSIONS.content(i, v); }
std::optional<int> version_of(int i, const std::string& text) { return VERSIONS.version_of(i, text); }

std::string name_of(int i) { return "f" + std::to_string(i) + ".txt"; }

std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    if (it->is_regular_file() && name.size() > 4 && name.substr(name.size() - 4) == ".tmp")
      found.push_back(it->path().string());
  }
  return found;
}

TEST(CrashSafety, KilledBackendLeavesEveryFileOldOrNewAndEveryBackupWhole) {
  TempDir tmp;
  fs::path ws = tmp / "workspace", data = tmp / "data", home = tmp / "home";
  fs::create_directories(ws / "deep");
  fs::create_directories(home);
  for (int i = 0; i < FILES; ++i) write_text(ws / "deep" / name_of(i), content(i, 0));
  BackendOptions options;
  options.env = {{"MORVA_LITE_USER_DATA_DIR", data.string()},
                 {"MORVA_LITE_WORKSPACE", ws.string()},
                 {"HOME", home.string()}};

  std::vector<int> acked(FILES, 0), next(FILES, 1);
  std::mt19937 rng(20261215);
  int interrupted = 0, leftovers_seen = 0;
  for (int kill = 0; kill < KILLS; ++kill) {
    auto backend = std::make_unique<BackendProcess>(options);
    // The start removes what the previous kill left half-written (once the
    // server listens, beside the first requests).
    EXPECT_TRUE(test::wait_until([&] { return temp_files(ws).empty() && temp_files(data).empty(); },
                                 std::chrono::seconds(30)))
        << "after kill " << kill << ": " << (temp_files(ws).empty() ? "" : temp_files(ws)[0])
        << (temp_files(data).empty() ? "" : temp_files(data)[0]);

    std::vector<std::optional<int>> pending(FILES);
    int port = backend->port();
    std::thread writer([&] {
      for (int n = kill;; ++n) {
        try {
          if (n % 3 == 0) test::http_post(port, "/api/access", {{"full_access", false}});
          int i = n % FILES;
          int v = next[i]++;
          pending[i] = v;
          test::HttpResponse r =
              test::http_post(port, "/api/file", {{"path", "deep/" + name_of(i)}, {"content", content(i, v)}});
          if (r.status != 200) break;
          acked[i] = v;
          pending[i].reset();
        } catch (const std::exception&) {
          break;  // the backend is gone
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    backend.reset();  // SIGKILL, then reaped
    writer.join();

    for (int i = 0; i < FILES; ++i) {
      if (pending[i]) ++interrupted;
      std::string text = read_text(ws / "deep" / name_of(i));
      std::optional<int> v = version_of(i, text);
      ASSERT_TRUE(v) << name_of(i) << " is cut or mixed after kill " << kill << " (" << text.size() << " bytes)";
      EXPECT_TRUE(*v == acked[i] || (pending[i] && *v == *pending[i]))
          << name_of(i) << " holds version " << *v << ", acknowledged " << acked[i];
      acked[i] = *v;  // what the next round starts from
    }
    if (!temp_files(ws).empty() || !temp_files(data).empty()) ++leftovers_seen;
  }

  // Every backup is a whole earlier version of its file.
  int backups = 0;
  for (auto it = fs::recursive_directory_iterator(ws / ".morva-lite" / "backups");
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string name = it->path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") continue;  // removed at the next start
    int i = name[1] - '0';
    ASSERT_TRUE(i >= 0 && i < FILES) << it->path();
    EXPECT_TRUE(version_of(i, read_text(it->path()))) << it->path() << " is not a whole version";
    ++backups;
  }
  EXPECT_GT(backups, 0);
  EXPECT_GT(interrupted, 0) << "no kill hit a write";
  std::printf("%d kills, %d hit a write in flight, %d left temporary files, %d backups checked\n", KILLS, interrupted,
              leftovers_seen, backups);

  // Leftovers planted by hand go at the next start; files of a live process
  // and the user's own ".tmp" files stay.
  std::string dead = "999999999";  // above any process id the system hands out
  write_text(data / "runtime" / "users" / "local" / ("state.halvane-" + dead + "-0123456789abcdef.tmp"), "x");
  write_text(data / "runtime" / "users" / "local" / "state.0123456789abcdef0123456789abcdef.tmp", "x");
  write_text(ws / "deep" / (".f0.txt.halvane-" + dead + "-0123456789abcdef.tmp"), "x");
  std::string live = ".f1.txt.halvane-" + std::to_string(::getpid()) + "-0123456789abcdef.tmp";
  write_text(ws / "deep" / live, "x");
  write_text(ws / "notes.tmp", "mine");
  write_text(ws / "deep" / "old.0123456789abcdef0123456789abcdef.tmp", "mine too");
  {
    BackendProcess backend(options);
    std::vector<std::string> want = {(ws / "deep" / live).string(),
                                     (ws / "deep" / "old.0123456789abcdef0123456789abcdef.tmp").string(),
                                     (ws / "notes.tmp").string()};
    std::sort(want.begin(), want.end());
    // The sweep runs once the server listens, beside the first requests.
    std::vector<std::string> left;
    test::wait_until(
        [&] {
          left = temp_files(ws);
          std::sort(left.begin(), left.end());
          return left == want;
        },
        std::chrono::seconds(30));
    EXPECT_EQ(left, want);
    EXPECT_EQ(temp_files(data), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace halvane
