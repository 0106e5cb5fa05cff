/*
 * Real programs, mostly small shell scripts, are run through run_process and
 * start_background_process, and their output, exit status, time limits and start errors are
 * checked. The parameterized suites take their options from shell() or with_start(), which add a
 * do-nothing hook in one of the two runs and so select the way of starting. After them come hooks
 * that do real work in the child, then contained programs, whose leftover processes must end with
 * them. A leftover is given a file to write, and the test waits past that moment before looking
 * for it.
 */
#include "core/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <sstream>
#include <thread>

#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

using test::read_text;
using test::TempDir;

// Returning 0 lets the start go on. The hook is there only so that before_exec is set, which
// selects fork and exec.
int do_nothing(const void*) { return 0; }

// A program starts the same way whether the runner uses posix_spawn or,
// for a child hook, fork and exec: every test of the runner runs both ways.
class RunProcess : public ::testing::TestWithParam<bool> {
 protected:
  ProcessOptions shell(const std::string& script) const {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return with_start(options);
  }
  // Options built without this or shell() would have no hook in either run, and the fork path
  // would go untested for them.
  ProcessOptions with_start(ProcessOptions options) const {
    if (GetParam()) options.before_exec = {do_nothing, nullptr};
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(BothStarts, RunProcess, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ForkWithHook" : "PosixSpawn"; });

// The session, process group and process id of the shell the script runs in.
const char* const SESSION_SCRIPT = "awk '{ print $1, $5, $6 }' /proc/$$/stat";

TEST_P(RunProcess, CapturesBothStreamsApartWithTheExitCode) {
  ProcessResult r = run_process(shell("printf out; printf err >&2; exit 7"));
  EXPECT_EQ(r.stdout_text, "out");
  EXPECT_EQ(r.stderr_text, "err");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_FALSE(r.timed_out);
  // Death by a signal is reported as the negative signal number, here -9 for SIGKILL.
  EXPECT_EQ(run_process(shell("kill -KILL $$")).exit_code, -9);
}

TEST_P(RunProcess, FolderEnvironmentAndStdin) {
  TempDir tmp;
  ProcessOptions options = shell("pwd; echo \"$HALVANE_X\"; echo \"${HOME:-none}\"; cat");
  options.cwd = tmp.path();
  // env replaces the whole environment, so HOME is not inherited and the script prints "none";
  // env_overrides then adds its entry on top.
  options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  options.env_overrides = {{"HALVANE_X", "x-value"}};
  // cat then meets the end of input at once instead of waiting on the runner's own stdin.
  options.stdin_null = true;
  ProcessResult r = run_process(options, 10.0);
  EXPECT_EQ(r.stdout_text, fs::canonical(tmp.path()).string() + "\nx-value\nnone\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_P(RunProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  // Each stream gets more than a Linux pipe holds by default (64 KiB). The shell keeps stdout open
  // while the second head fills stderr, so a runner that read one stream to its end before the
  // other would hang.
  ProcessResult r = run_process(shell("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"), 30.0);
  EXPECT_EQ(r.stdout_text.size(), 300000u);
  EXPECT_EQ(r.stderr_text.size(), 300000u);
}

TEST_P(RunProcess, CaptureLimitKeepsTheStartAndCountsTheRest) {
  ProcessOptions options = shell("printf 0123456789abcdefghijklmno; printf xy >&2");
  // The limit counts for each stream apart: of 25 bytes on stdout 10 are kept and 15 counted as
  // dropped, while the 2 on stderr fit.
  options.capture_limit_bytes = 10;
  ProcessResult r = run_process(options, 10.0);
  EXPECT_EQ(r.stdout_text, "0123456789");
  EXPECT_EQ(r.stdout_dropped_bytes, 15u);
  EXPECT_EQ(r.stderr_text, "xy");
  EXPECT_EQ(r.stderr_dropped_bytes, 0u);
}

TEST_P(RunProcess, TimeLimitKillsTheGroupAndKeepsTheOutput) {
  ProcessResult r = run_process(shell("echo begun; (sleep 30; echo late) & sleep 30"), 0.5);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "begun\n");
}

TEST_P(RunProcess, GrandchildHoldingThePipeIsEndedAtTheLimit) {
  // The shell exits at once, but its background child keeps stdout open.
  ProcessResult r = run_process(shell("sleep 30 & echo parent-done"), 0.5);
  // The shell itself ended in time; the limit also covers the wait for the pipe to close.
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "parent-done\n");
}

TEST_P(RunProcess, MissingProgramIsAStartError) {
  ProcessOptions options = with_start({});
  options.argv = {"halvane-no-such-program"};
  EXPECT_THROW(run_process(options), ProcessStartError);
  options.argv = {"/bin/true"};
  options.cwd = "/no/such/folder";
  EXPECT_THROW(run_process(options), ProcessStartError);
  options.argv.clear();
  EXPECT_THROW(run_process(options), ProcessStartError);
}

// A suite of its own name with the same helpers. Instantiation is not inherited, so it needs its
// own line below.
class StartBackgroundProcess : public RunProcess {};
INSTANTIATE_TEST_SUITE_P(BothStarts, StartBackgroundProcess, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ForkWithHook" : "PosixSpawn"; });

TEST_P(StartBackgroundProcess, ReturnsAtOnceAndAppendsToFiles) {
  TempDir tmp;
  test::write_text(tmp / "out.log", "old\n");
  ProcessOptions options = shell("echo new; echo problem >&2");
  options.stdout_target = StreamTarget::append_to(tmp / "out.log");
  options.stderr_target = StreamTarget::append_to(tmp / "err.log");
  options.stdin_null = true;
  pid_t pid = start_background_process(options);
  EXPECT_GT(pid, 0);
  // The start does not wait for the script, so its output is polled for, up to about 3 s for each
  // file.
  for (int i = 0; i < 300 && read_text(tmp / "err.log").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 300 && read_text(tmp / "out.log") != "old\nnew\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(tmp / "out.log"), "old\nnew\n");
  EXPECT_EQ(read_text(tmp / "err.log"), "problem\n");

  options.stdout_target = StreamTarget::append_to(tmp / "missing-dir" / "x.log");
  EXPECT_THROW(start_background_process(options), ProcessStartError);
}

TEST_P(RunProcess, ProgramOnThePathIsFoundAndGetsItsArguments) {
  ProcessOptions options = with_start({});
  // A bare name is looked up on the PATH. No shell splits the arguments: "a b" stays one, and the
  // empty one is still passed.
  options.argv = {"printf", "%s|%s", "a b", ""};
  ProcessResult r = run_process(options, 10.0);
  EXPECT_EQ(r.stdout_text, "a b|");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_P(RunProcess, NewSessionLeavesTheBackendsSessionAndTerminal) {
  ProcessOptions own_group = shell(SESSION_SCRIPT);
  std::istringstream group_ids(run_process(own_group, 10.0).stdout_text);
  long pid = 0, group = 0, session = 0;
  // Fields 1, 5 and 6 of the stat line are process, group and session id; $$ names the shell, not
  // awk.
  group_ids >> pid >> group >> session;
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, ::getsid(0)) << "only a process group of its own";

  // Opening /dev/tty fails in a session without a controlling terminal. The inner sh takes that
  // failure, since a failed redirection on exec ends the shell that runs it, and the outer one
  // lives on to print the answer.
  ProcessOptions own_session = shell(std::string(SESSION_SCRIPT) + "; sh -c 'exec 3</dev/tty' 2>/dev/null && echo terminal || echo no-terminal");
  own_session.new_session = true;
  std::istringstream session_ids(run_process(own_session, 10.0).stdout_text);
  std::string terminal;
  session_ids >> pid >> group >> session >> terminal;
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(terminal, "no-terminal");
}

TEST_P(RunProcess, TimeLimitEndsAProgramInItsOwnSession) {
  ProcessOptions options = shell("echo begun; (sleep 30; echo late) & sleep 30");
  // A new session brings a new process group with it, so the background subshell and both sleeps
  // still share the shell's group.
  options.new_session = true;
  ProcessResult r = run_process(options, 0.5);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "begun\n");
}

// The hook's work is done in the child itself, before the program runs.
int forbid_new_privileges(const void*) {
  // The kernel keeps this flag across exec and offers no way to clear it, so it has to be set in
  // the child and never in the runner.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : errno;
}

// The argument is the pointer given beside the hook, and the returned errno value becomes the
// reason in the start error.
int refuse(const void* err) { return *static_cast<const int*>(err); }

TEST(ChildHook, RunsInTheChildBeforeTheProgram) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "grep NoNewPrivs /proc/self/status"};
  options.before_exec = {forbid_new_privileges, nullptr};
  EXPECT_EQ(run_process(options, 10.0).stdout_text, "NoNewPrivs:\t1\n");
  std::string own;
  // Stops with the matching line still in own; if there is none, own ends up empty and the check
  // fails. The expected 0 also needs the test runner itself to have been started without the flag.
  for (std::istringstream lines(read_text("/proc/self/status")); std::getline(lines, own);)
    if (own.rfind("NoNewPrivs:", 0) == 0) break;
  EXPECT_EQ(own, "NoNewPrivs:\t0") << "the runner itself is untouched";
}

TEST(ChildHook, ARefusalFailsTheStartAndNothingRuns) {
  TempDir tmp;
  const int err = EPERM;
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "touch ran"};
  options.cwd = tmp.path();
  options.before_exec = {refuse, &err};
  try {
    run_process(options, 10.0);
    FAIL() << "expected a start error";
  } catch (const ProcessStartError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot start /bin/sh: Operation not permitted");
  }
  EXPECT_FALSE(fs::exists(tmp / "ran"));
}

TEST(ChildHook, DescriptorsLeftOpenOnExecDoNotReachTheProgram) {
  TempDir tmp;
  test::write_text(tmp / "secret", "x");
  // A plain exec would pass this descriptor on, so "closed" shows that the runner kept it back on
  // the fork path.
  UniqueFd leaked(::open((tmp / "secret").c_str(), O_RDONLY));  // no O_CLOEXEC
  ASSERT_TRUE(leaked);
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "test -e /proc/self/fd/" + std::to_string(leaked.get()) + " && echo open || echo closed"};
  options.before_exec = {do_nothing, nullptr};
  EXPECT_EQ(run_process(options, 10.0).stdout_text, "closed\n");
}

}  // namespace
}  // namespace halvane

namespace halvane {
namespace {

// A contained program: every process it starts ends with it, and what the
// runner reports is the program's own.
ProcessOptions contained(const std::string& script, const fs::path& cwd) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.cwd = cwd;
  options.new_session = true;
  options.contain = true;
  return options;
}

// The three leftovers get away in different ways: one stays in the group and holds stdout, one
// leaves by setsid for its own session, and one is orphaned when its parent shell exits.
TEST(Contained, WhatTheProgramStartedEndsWithItAndTheResultDoesNotWaitForIt) {
  TempDir tmp;
  // Each leftover would write its file a second later; the background job
  // also holds the output pipe, which no longer keeps the result waiting.
  ProcessResult r = run_process(
      contained("(sleep 1; echo late > background.txt) & "
                "setsid sh -c 'sleep 1; echo late > setsid.txt' >/dev/null 2>&1 & "
                "sh -c '(sleep 1; echo late > double-fork.txt) &' >/dev/null 2>&1; echo parent-done",
                tmp.path()),
      30.0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "parent-done\n");
  // The leftovers sleep 1 s, so after 1.8 s a missing file means that they were ended, not that
  // they are still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  for (const char* name : {"background.txt", "setsid.txt", "double-fork.txt"})
    EXPECT_FALSE(fs::exists(tmp / name)) << name;
}

TEST(Contained, ATimeLimitEndsEveryProcessEvenOutsideTheGroup) {
  TempDir tmp;
  // The limit falls at 0.5 s, before the setsid process would write at about 1 s. Ending only the
  // shell's group would miss it.
  ProcessResult r = run_process(
      contained("echo begun; setsid sh -c 'sleep 1; echo late > escaped.txt' >/dev/null 2>&1 & sleep 30", tmp.path()),
      0.5);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "begun\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  EXPECT_FALSE(fs::exists(tmp / "escaped.txt"));
}

TEST(Contained, TheExitStatusAndStartErrorsAreTheProgramsOwn) {
  TempDir tmp;
  EXPECT_EQ(run_process(contained("exit 7", tmp.path()), 10.0).exit_code, 7);
  // Containment must not change how an end is reported: a signal still gives its negative number,
  // as in an ordinary run.
  EXPECT_EQ(run_process(contained("kill -TERM $$", tmp.path()), 10.0).exit_code, -SIGTERM);
  ProcessOptions missing = contained("", tmp.path());
  missing.argv = {"halvane-no-such-program"};
  EXPECT_THROW(run_process(missing, 10.0), ProcessStartError);
  ProcessOptions no_folder = contained("true", tmp / "missing");
  EXPECT_THROW(run_process(no_folder, 10.0), ProcessStartError);
}

}  // namespace
}  // namespace halvane
