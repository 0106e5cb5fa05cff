#include "core/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"

namespace halvane {
namespace {

using test::read_text;
using test::TempDir;

ProcessOptions shell(const std::string& script) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

TEST(RunProcess, CapturesBothStreamsApartWithTheExitCode) {
  ProcessResult r = run_process(shell("printf out; printf err >&2; exit 7"));
  EXPECT_EQ(r.stdout_text, "out");
  EXPECT_EQ(r.stderr_text, "err");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(run_process(shell("kill -KILL $$")).exit_code, -9);
}

TEST(RunProcess, FolderEnvironmentAndStdin) {
  TempDir tmp;
  ProcessOptions options = shell("pwd; echo \"$HALVANE_X\"; echo \"${HOME:-none}\"; cat");
  options.cwd = tmp.path();
  options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  options.env_overrides = {{"HALVANE_X", "x-value"}};
  options.stdin_null = true;
  ProcessResult r = run_process(options, 10.0);
  EXPECT_EQ(r.stdout_text, fs::canonical(tmp.path()).string() + "\nx-value\nnone\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  ProcessResult r = run_process(shell("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"), 30.0);
  EXPECT_EQ(r.stdout_text.size(), 300000u);
  EXPECT_EQ(r.stderr_text.size(), 300000u);
}

TEST(RunProcess, CaptureLimitKeepsTheStartAndCountsTheRest) {
  ProcessOptions options = shell("printf 0123456789abcdefghijklmno; printf xy >&2");
  options.capture_limit_bytes = 10;
  ProcessResult r = run_process(options, 10.0);
  EXPECT_EQ(r.stdout_text, "0123456789");
  EXPECT_EQ(r.stdout_dropped_bytes, 15u);
  EXPECT_EQ(r.stderr_text, "xy");
  EXPECT_EQ(r.stderr_dropped_bytes, 0u);
}

TEST(RunProcess, TimeLimitKillsTheGroupAndKeepsTheOutput) {
  ProcessResult r = run_process(shell("echo begun; (sleep 30; echo late) & sleep 30"), 0.5);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "begun\n");
}

TEST(RunProcess, GrandchildHoldingThePipeIsEndedAtTheLimit) {
  // The shell exits at once, but its background child keeps stdout open.
  ProcessResult r = run_process(shell("sleep 30 & echo parent-done"), 0.5);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "parent-done\n");
}

TEST(RunProcess, MissingProgramIsAStartError) {
  ProcessOptions options;
  options.argv = {"halvane-no-such-program"};
  EXPECT_THROW(run_process(options), ProcessStartError);
  options.argv = {"/bin/true"};
  options.cwd = "/no/such/folder";
  EXPECT_THROW(run_process(options), ProcessStartError);
  options.argv.clear();
  EXPECT_THROW(run_process(options), ProcessStartError);
}

TEST(StartBackgroundProcess, ReturnsAtOnceAndAppendsToFiles) {
  TempDir tmp;
  test::write_text(tmp / "out.log", "old\n");
  ProcessOptions options = shell("echo new; echo problem >&2");
  options.stdout_target = StreamTarget::append_to(tmp / "out.log");
  options.stderr_target = StreamTarget::append_to(tmp / "err.log");
  options.stdin_null = true;
  pid_t pid = start_background_process(options);
  EXPECT_GT(pid, 0);
  for (int i = 0; i < 300 && read_text(tmp / "err.log").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 300 && read_text(tmp / "out.log") != "old\nnew\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(tmp / "out.log"), "old\nnew\n");
  EXPECT_EQ(read_text(tmp / "err.log"), "problem\n");

  options.stdout_target = StreamTarget::append_to(tmp / "missing-dir" / "x.log");
  EXPECT_THROW(start_background_process(options), ProcessStartError);
}

}  // namespace
}  // namespace halvane
