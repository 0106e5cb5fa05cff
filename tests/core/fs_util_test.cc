// Temporary file names and the start-up clean-up of those a crash left.
#include "core/fs_util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace halvane {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

const std::string DEAD = "999999999";  // above any process id the system hands out

TEST(TempNames, CarryTheWritersProcessId) {
  std::string name = temp_file_name("state");
  EXPECT_TRUE(RE2::FullMatch(name, "state\\.halvane-" + std::to_string(::getpid()) + "-[0-9a-f]{16}\\.tmp")) << name;
  EXPECT_NE(temp_file_name("state"), name);
}

TEST(TempNames, StaleOnlyWhenTheWriterIsGone) {
  std::string me = std::to_string(::getpid()), parent = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool stale, stale_with_legacy;
  } cases[] = {
      {"state.halvane-" + DEAD + "-0123456789abcdef.tmp", true, true},
      {".a.txt.halvane-" + DEAD + "-0123456789abcdef.tmp", true, true},
      {"state.halvane-" + me + "-0123456789abcdef.tmp", true, true},  // this process writes none at start
      {"state.halvane-" + parent + "-0123456789abcdef.tmp", false, false},  // a live writer
      {"state.halvane-" + DEAD + "-0123456789abcdeg.tmp", false, false},
      {"state.halvane-" + DEAD + "-0123456789abcde.tmp", false, false},
      {"state.halvane-x1-0123456789abcdef.tmp", false, false},
      {"state.halvane-" + DEAD + "-0123456789abcdef.tmp.bak", false, false},
      {"state.0123456789abcdef0123456789abcdef.tmp", false, true},  // the older form
      {"state.0123456789ABCDEF0123456789abcdef.tmp", false, false},
      {".0123456789abcdef0123456789abcdef.tmp", false, false},
      {"notes.tmp", false, false},
      {"state.json", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stale_temp_name(c.name), c.stale) << c.name;
    EXPECT_EQ(is_stale_temp_name(c.name, true), c.stale_with_legacy) << c.name;
  }
}

TEST(TempNames, CleanUpRemovesOnlyStaleRegularFilesAndFollowsNoLinks) {
  TempDir tmp, other;
  std::string stale = "x.halvane-" + DEAD + "-0123456789abcdef.tmp";
  write_text(tmp / stale, "x");
  write_text(tmp / "a" / "b" / stale, "x");
  write_text(tmp / "a" / "b" / "c" / "d" / stale, "too deep");
  write_text(tmp / "keep.txt", "keep");
  write_text(other / stale, "outside");
  fs::create_symlink(other.path(), tmp / "link-to-other");
  fs::create_symlink(other / stale, tmp / ("y.halvane-" + DEAD + "-0123456789abcdef.tmp"));
  fs::create_directories(tmp / ("dir.halvane-" + DEAD + "-0123456789abcdef.tmp"));

  EXPECT_EQ(remove_stale_temp_files(tmp.path(), 2, 1000), 2u);
  EXPECT_FALSE(fs::exists(tmp / stale));
  EXPECT_FALSE(fs::exists(tmp / "a" / "b" / stale));
  EXPECT_TRUE(fs::exists(tmp / "a" / "b" / "c" / "d" / stale));
  EXPECT_EQ(read_text(other / stale), "outside");
  EXPECT_TRUE(fs::is_symlink(tmp / ("y.halvane-" + DEAD + "-0123456789abcdef.tmp")));
  EXPECT_TRUE(fs::is_directory(tmp / ("dir.halvane-" + DEAD + "-0123456789abcdef.tmp")));
  EXPECT_EQ(read_text(tmp / "keep.txt"), "keep");
  EXPECT_EQ(remove_stale_temp_files(tmp / "missing", 2, 1000), 0u);
}

TEST(TempNames, CleanUpKeepsThisProcesssWritesInFlightButNotAnEarlierProcesssOfTheSameId) {
  // The sweep may run beside this process's own writes: a temporary file
  // with this process's id written since it started is a write in flight;
  // one from before it started was left by a crashed process that had the
  // same id.
  TempDir tmp;
  const std::string me = std::to_string(::getpid());
  const fs::path in_flight = tmp / ("state.halvane-" + me + "-0123456789abcdef.tmp");
  const fs::path left_over = tmp / ("chat.halvane-" + me + "-fedcba9876543210.tmp");
  write_text(in_flight, "{\"half\": ");
  write_text(left_over, "{\"half\": ");
  timespec earlier[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left_over.c_str(), earlier, 0), 0);
  EXPECT_EQ(remove_stale_temp_files(tmp.path(), 1, 100), 1u);
  EXPECT_TRUE(fs::exists(in_flight));
  EXPECT_FALSE(fs::exists(left_over));
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  write_text(tmp / "state.json", "old");
  write_file_atomic(tmp / "state.json", "new", 0600, "state");
  EXPECT_EQ(read_text(tmp / "state.json"), "new");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
  // A folder in the way fails, and the temporary file goes with the failure.
  fs::create_directories(tmp / "dir" / "inner");
  EXPECT_THROW(write_file_atomic(tmp / "dir", "x", 0600, "dir"), std::system_error);
  names.clear();
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "state.json"}));
}

}  // namespace
}  // namespace halvane
