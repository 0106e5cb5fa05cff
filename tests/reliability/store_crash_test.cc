// Kills the backend with SIGKILL at random moments while a client saves
// chats and opens projects in a loop. Whatever moment the kill hits, every
// chat file, state file and recent-projects file left behind parses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "reliability/crash_checks.h"
#include "support/backend_process.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;

// Sanitizer builds start the backend many times slower; fewer kills keep the
// run within the test time limit there, the plain build makes all 200.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKills = 60;
#else
constexpr int kKills = 200;
#endif

TEST(StoreCrash, EveryFileParsesAfterRandomKills) {
  test::TempDir shared;
  fs::path data = shared / "data", workspace = shared / "workspace", other = shared / "other";
  fs::create_directories(workspace);
  fs::create_directories(other);
  std::mt19937 rng(20261215);
  int kills_during_work = 0;
  long requests = 0;
  std::string chat_id;
  for (int round = 0; round < kKills; ++round) {
    BackendOptions options;
    options.env["MORVA_LITE_USER_DATA_DIR"] = data.string();
    options.env["MORVA_LITE_WORKSPACE"] = workspace.string();
    auto backend = std::make_unique<BackendProcess>(options);
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    const int port = backend->port();
    std::thread client([&, port] {
      for (int i = 0; !stop; ++i) {
        try {
          if (chat_id.empty() || i % 5 == 0) {
            auto r = test::http_post(port, "/api/chats", {{"title", "crash " + std::to_string(i) + std::string(50000, 'y')}});
            if (r.status == 201 && chat_id.empty()) chat_id = r.json()["id"];
            ++done;
          } else {
            test::http_post(port, "/api/chats/" + chat_id + "/rename", {{"title", std::string(80, char('a' + i % 26))}});
            ++done;
          }
          test::http_post(port, "/api/projects/open", {{"path", (i % 2 ? other : workspace).string()}});
          ++done;
          test::http_post(port, "/api/access", {{"full_access", i % 3 == 0}}, test::with_token());
          ++done;
        } catch (const std::exception&) {
          return;  // the backend is gone
        }
      }
    });
    // Kill at a random moment once the client is at work (its first answer
    // came back), so the kill lands among saves, not before them.
    for (int i = 0; i < 2000 && done == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
    if (done > 0) ++kills_during_work;
    requests += done;
    backend.reset();  // SIGKILL
    stop = true;
    client.join();
  }
  int checked = 0;
  EXPECT_EQ(test::expect_json_files_parse(data, checked) + test::expect_json_files_parse(workspace, checked) + test::expect_json_files_parse(other, checked), 0);
  EXPECT_GT(checked, 3);
  EXPECT_EQ(kills_during_work, kKills) << "every kill must land while the client is working";
  std::cout << "[ figures ] " << kKills << " kills (" << kills_during_work << " after the client's first answer), " << requests
            << " answered requests, " << checked
            << " JSON files checked\n";
}

}  // namespace
}  // namespace halvane
