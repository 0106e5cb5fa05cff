// The backend's start: what it leaves until it has begun to answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

const std::string DEAD = "999999999";  // above any process id the system hands out

// Leftovers of writers that were killed mid-write go in the background once
// the server listens, in the data folder and in the project; a temporary
// file of a process that still runs, and everything else, stays.
TEST(BackendStart, LeftoverTemporaryFilesGoOnceTheServerAnswers) {
  test::TempDir tmp;
  fs::path project = tmp / "project", data = tmp / "data";
  fs::path user_dir = data / "runtime" / "users" / "local";
  std::string live = "b.txt.halvane-" + std::to_string(::getpid()) + "-0123456789abcdef.tmp";
  std::vector<fs::path> stale = {
      project / ("a.txt.halvane-" + DEAD + "-0123456789abcdef.tmp"),
      project / "src" / "deep" / ("c.cc.halvane-" + DEAD + "-fedcba9876543210.tmp"),
      user_dir / ("state.halvane-" + DEAD + "-0123456789abcdef.tmp"),
  };
  std::vector<fs::path> kept = {project / "a.txt", project / live, user_dir / live};
  for (const auto& p : stale) test::write_text(p, "cut short");
  for (const auto& p : kept) test::write_text(p, "kept");

  test::BackendOptions options;
  options.env = {{"MORVA_LITE_WORKSPACE", project.string()}, {"MORVA_LITE_USER_DATA_DIR", data.string()}};
  test::BackendProcess backend(options);
  EXPECT_EQ(backend.get("/api/access").status, 200);

  // Bounded wait for the background sweep; no time is asserted.
  auto any_left = [&] {
    for (const auto& p : stale)
      if (fs::exists(p)) return true;
    return false;
  };
  for (int i = 0; i < 600 && any_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(test::read_text(p), "kept") << p;
  EXPECT_EQ(backend.stderr_text().find("cannot remove"), std::string::npos) << backend.stderr_text();
}

}  // namespace
}  // namespace halvane
