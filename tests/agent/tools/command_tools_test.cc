/*
 * Exercises running shell commands and searching the web by calling the two tools directly, so a
 * refusal arrives as an exception whose status and message are checked. Commands are real
 * processes in a temporary project, confined by the sandbox unless full access is on. Searches go
 * to a scripted service on this machine, which records requests and plays back prepared replies.
 * Settings, the environment, the session token and the Landlock limit are shared with the code
 * under test, so a test that changes process-wide state has to put it back.
 */
#include "agent/tools/registry.h"
#include "workspace/shell_commands.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <vector>
#include <thread>

#include "core/app_error.h"
#include "core/session_token.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"
#include "core/process.h"
#include "support/http_client.h"
#include "support/loopback_listener.h"
#include "workspace/command_sandbox.h"
#include "support/scripted_search.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::status_of;
using test::keys_of;
using test::set_full_access;

using test::ScriptedReply;
using test::ScriptedSearch;
using test::SettingsFixture;
using test::write_text;

// Commands are allowed here but full access is off, so unless a test changes that they run
// confined to the project. ctx is built from rq and therefore has to be declared after it.
class RunCommand : public ::testing::Test {
 protected:
  RunCommand() {
    project = fixture.tmp() / "project";
    fs::create_directories(project / "sub");
    rq.override_workspace(project);
    fixture.mutable_settings().allow_commands = true;
  }
  SettingsFixture fixture;
  RequestScope rq;
  ToolContext ctx{rq};
  fs::path project;
};

// Each step mends one condition and leaves the next one broken, so the status shows which check
// comes first: 403 for disabled commands, then 409 for no project, then 400 for the command and
// its folder.
TEST_F(RunCommand, RefusalsComeInTheirOrder) {
  std::string message;
  fixture.mutable_settings().allow_commands = false;
  // The command is empty as well, yet the answer is 403 and not 400.
  EXPECT_EQ(status_of([&] { RUN_COMMAND_TOOL.run(ctx, {{"command", ""}}); }, &message), 403);
  EXPECT_EQ(message, "Command execution is disabled. Enable Full access to allow shell commands.");

  fixture.mutable_settings().allow_commands = true;
  rq.override_workspace(std::nullopt);
  EXPECT_EQ(status_of([&] { RUN_COMMAND_TOOL.run(ctx, {{"command", ""}}); }, &message), 409);
  EXPECT_EQ(message, "Проект не выбран, поэтому команды недоступны без Full Access.");

  rq.override_workspace(project);
  // Whitespace counts as no command.
  EXPECT_EQ(status_of([&] { RUN_COMMAND_TOOL.run(ctx, {{"command", " \n\t"}}); }, &message), 400);
  EXPECT_EQ(message, "command is required");

  write_text(project / "notes.txt", "x");
  // A file and a missing path get the same message, each with the path as the caller wrote it.
  EXPECT_EQ(status_of([&] { RUN_COMMAND_TOOL.run(ctx, {{"command", "ls"}, {"cwd", "notes.txt"}}); }, &message), 400);
  EXPECT_EQ(message, "Command cwd is not a directory: notes.txt");
  EXPECT_EQ(status_of([&] { RUN_COMMAND_TOOL.run(ctx, {{"command", "ls"}, {"cwd", "missing"}}); }, &message), 400);
  EXPECT_EQ(message, "Command cwd is not a directory: missing");

  // Outside the project without full access: the sandbox refuses.
  EXPECT_EQ(status_of([&] { RUN_COMMAND_TOOL.run(ctx, {{"command", "ls"}, {"cwd", "/"}}); }), 403);

  // Unknown and missing arguments throw invalid_argument, which has no status of its own;
  // execute_tool reports such mistakes as 500.
  EXPECT_THROW(RUN_COMMAND_TOOL.run(ctx, {{"command", "ls"}, {"shell", true}}), std::invalid_argument);
  EXPECT_THROW(RUN_COMMAND_TOOL.run(ctx, {{"cwd", "."}}), std::invalid_argument);
}

TEST_F(RunCommand, FinishedCommandReportsExitCodeAndBothStreams) {
  // The shell's printf receives the doubled backslashes and writes a CR LF pair and a lone CR.
  // Both come back as a single newline, so the output of pwd starts on a line of its own. Exit
  // code 3 is part of the result, not a failure of the tool.
  Json result = RUN_COMMAND_TOOL.run(ctx, 
      {{"command", "printf 'out 1\\r\\nout 2\\r'; printf 'привет\\n' >&2; pwd; exit 3"}, {"cwd", "sub"}});
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"command", "cwd", "exit_code", "elapsed_seconds", "stdout",
                                                       "stderr", "summary", "confined"}));
  EXPECT_EQ(result["confined"], true);
  EXPECT_EQ(result["command"], "printf 'out 1\\r\\nout 2\\r'; printf 'привет\\n' >&2; pwd; exit 3");
  EXPECT_EQ(result["cwd"], "sub");
  EXPECT_EQ(result["exit_code"], 3);
  // Canonical, because the temporary folder may be reached through a symbolic link while pwd
  // prints the resolved path.
  EXPECT_EQ(result["stdout"], "out 1\nout 2\n" + fs::canonical(project / "sub").string() + "\n");
  EXPECT_EQ(result["stderr"], "привет\n");
  double elapsed = result["elapsed_seconds"];
  // The elapsed time is read back from the result, since it cannot be known beforehand.
  EXPECT_EQ(result["summary"], "Ran command with exit code 3 in " + format_seconds(elapsed) + "s");
  // Without a cwd the command runs in the project root, which is reported as a dot.
  EXPECT_EQ(RUN_COMMAND_TOOL.run(ctx, {{"command", "true"}})["cwd"], ".");
}

TEST_F(RunCommand, SignalledCommandHasANegativeExitCode) {
  // $$ is the shell's own process id, so the shell itself is killed. Death by signal 15 is
  // reported as -15, apart from the ordinary codes, which are not negative.
  Json result = RUN_COMMAND_TOOL.run(ctx, {{"command", "kill -TERM $$"}});
  EXPECT_EQ(result["exit_code"], -SIGTERM);
}

TEST_F(RunCommand, LongOutputIsCutTo30000Characters) {
  // Each letter takes two bytes, so the 30,000 that are kept occupy 60,000 bytes. A limit counted
  // in bytes would keep half as many and could split a letter.
  Json result = RUN_COMMAND_TOOL.run(ctx, {{"command", "awk 'BEGIN { for (i = 0; i < 40000; i++) printf \"я\" }'"}});
  std::string out = result["stdout"];
  std::string ya = "я";
  std::string expected;
  for (int i = 0; i < 30000; ++i) expected += ya;
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  EXPECT_EQ(utf8_length(out), 30000u + std::string("\n\n[truncated 10000 chars]").size());
  // 25 is the length of the marker in bytes, its two newlines included.
  EXPECT_EQ(out.substr(out.size() - 25), "\n\n[truncated 10000 chars]");
}

TEST_F(RunCommand, RunawayOutputIsCountedButNotKept) {
  // 9 MiB is more than the backend keeps in memory; the marker still counts
  // every character that was cut.
  Json result = RUN_COMMAND_TOOL.run(ctx, {{"command", "head -c 9437184 /dev/zero | tr '\\0' a"}});
  std::string out = result["stdout"];
  // 9,437,184 characters less the 30,000 kept leaves 9,407,184, the number in the marker.
  EXPECT_EQ(out, std::string(30000, 'a') + "\n\n[truncated 9407184 chars]");
  EXPECT_EQ(result["exit_code"], 0);
}

TEST_F(RunCommand, OutputThatIsNotUtf8FailsThePlainWay) {
  try {
    // The octal escapes are the bytes FF and FE, which cannot occur in UTF-8.
    RUN_COMMAND_TOOL.run(ctx, {{"command", "printf '\\377\\376'"}});
    FAIL() << "expected a failure";
  } catch (const AppError&) {
    FAIL() << "an AppError would not report status 500";
  } catch (const std::runtime_error&) {
  }
}

TEST_F(RunCommand, TimedOutCommandKeepsItsOutputAndEndsItsChildren) {
  // A limit of -4 is raised to 1 second. The shell is still in its long sleep then, and the child
  // in the background would write its file at 2 seconds.
  Json result = RUN_COMMAND_TOOL.run(ctx,
      {{"command", "echo started; echo warn >&2; (sleep 2; echo late > late.txt) & sleep 60"}, {"timeout_seconds", -4}});
  // A timed-out command has no exit code or elapsed time; timeout_seconds takes their place and
  // marks this kind of result.
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"command", "cwd", "timeout_seconds", "stdout", "stderr", "summary", "confined"}));
  EXPECT_EQ(result["timeout_seconds"], 1);
  EXPECT_EQ(result["stdout"], "started\n");
  EXPECT_EQ(result["stderr"], "warn\n");
  EXPECT_EQ(result["summary"], "Command timed out after 1s");
  // The background child is gone: it would write its file a second after
  // the time limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(project / "late.txt"));
}

// The flag raises the ceiling from 120 to 300 seconds. The floor is 1, and 30, lying between the
// two, is left alone.
TEST_F(RunCommand, TimeLimitsAreClamped) {
  EXPECT_EQ(clamp_command_timeout(1000, true), 300);
  EXPECT_EQ(clamp_command_timeout(1000, false), 120);
  EXPECT_EQ(clamp_command_timeout(-3, false), 1);
  EXPECT_EQ(clamp_command_timeout(30, false), 30);
}

TEST_F(RunCommand, FullAccessWithoutProjectNeedsAnAbsoluteCwd) {
  rq.override_workspace(std::nullopt);
  // Switched off so that full access alone is what lets the command run.
  fixture.mutable_settings().allow_commands = false;
  set_full_access(rq, true);
  std::string message;
  // With no project there is no root to start from, so leaving out the cwd is refused with 409.
  EXPECT_EQ(status_of([&] { RUN_COMMAND_TOOL.run(ctx, {{"command", "pwd"}}); }, &message), 409);
  EXPECT_EQ(message, "Проект не выбран, поэтому файловые операции недоступны.");
  fs::path abs = fs::canonical(project);
  Json result = RUN_COMMAND_TOOL.run(ctx, {{"command", "pwd"}, {"cwd", abs.string()}});
  EXPECT_EQ(result["stdout"], abs.string() + "\n");
  // There is no root to shorten the path against, so it is reported in full.
  EXPECT_EQ(result["cwd"], abs.string());
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["confined"], false);
}

// Without full access the command runs in the sandbox; these tests need a
// kernel with Landlock (the sandbox's own tests try the rules themselves).
class ConfinedCommand : public RunCommand {
 protected:
  void SetUp() override {
    if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  }
  // The limit is process-wide and would carry over into later tests. Undoing it here also covers a
  // test that stops early; -1 means no limit.
  void TearDown() override { set_landlock_abi_limit(-1); }
};

TEST_F(ConfinedCommand, WithoutLandlockNothingRunsUnlessFullAccessIsOn) {
  // Zero makes the sandbox behave as on a kernel without Landlock, whatever this one offers.
  set_landlock_abi_limit(0);
  std::string message;
  EXPECT_EQ(status_of([&] { RUN_COMMAND_TOOL.run(ctx, {{"command", "touch marker"}}); }, &message), 403);
  EXPECT_EQ(message,
            "Ядро не поддерживает Landlock (нужно ядро Linux 5.13 или новее с включённым Landlock), поэтому команды "
            "без полного доступа выполнить нельзя: включите «Полный доступ к компьютеру» в настройках или обновите "
            "ядро.");
  // The refusal has to come before the shell starts; a check made afterwards would leave the
  // marker behind.
  EXPECT_FALSE(fs::exists(project / "marker"));
  EXPECT_TRUE(fs::is_empty(project / "sub"));

  // With full access the command runs as before, unconfined.
  set_full_access(rq, true);
  // The limit is still zero, so full access does not depend on Landlock at all.
  Json result = RUN_COMMAND_TOOL.run(ctx, {{"command", "touch marker && echo ran"}});
  EXPECT_EQ(result["stdout"], "ran\n");
  EXPECT_EQ(result["confined"], false);
  EXPECT_TRUE(fs::exists(project / "marker"));
}

TEST_F(ConfinedCommand, ReachesTheProjectButNotItsNeighbours) {
  // The neighbour shares the project's parent folder, so the command can name it with a relative
  // path.
  write_text(fixture.tmp() / "other" / "secret.txt", "чужое");
  // Reading made.txt comes last, which shows that the shell went on after both attempts to leave
  // the project and that work inside it succeeded.
  Json result = RUN_COMMAND_TOOL.run(
      ctx, {{"command", "echo made > made.txt; cat ../other/secret.txt; echo beside > ../beside.txt; cat made.txt"}});
  EXPECT_EQ(result["confined"], true);
  EXPECT_EQ(result["stdout"], "made\n");
  // Refused, or not there at all in namespaces of its own.
  const std::string err = result["stderr"];
  // Two forms of refusal are accepted. Either access is denied, or the neighbour does not appear
  // at all and the write beside the project meets a read-only file system; the second form needs
  // both messages.
  EXPECT_TRUE(err.find("Permission denied") != std::string::npos ||
              (err.find("No such file or directory") != std::string::npos &&
               err.find("Read-only file system") != std::string::npos))
      << err;
  EXPECT_EQ(test::read_text(project / "made.txt"), "made\n");
  // The messages alone would not prove that the write failed, so the disk is checked too.
  EXPECT_FALSE(fs::exists(fixture.tmp() / "beside.txt"));
  EXPECT_FALSE(result.contains("note"));
}

// The temporary folder is the command's TMPDIR, TMP, TEMP and HOME, and is
// gone afterwards however the command ended.
TEST_F(ConfinedCommand, HasATemporaryFolderOfItsOwnThatIsRemovedAfterwards) {
  struct Case {
    const char* name;
    std::string command;
    std::int64_t timeout;
  } cases[] = {
      {"finished", "", 30},
      {"failed", "; exit 7", 30},
      {"timed out", "; sleep 60", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one project, so each writes to a file of its own.
    std::string seen = "seen" + std::to_string(n++) + ".txt";
    // Besides recording the four variables, the command leaves a file in a folder with all its
    // permissions removed. The cleanup has to cope with that, also when the command fails or is
    // stopped by its time limit.
    Json result = RUN_COMMAND_TOOL.run(
        ctx, {{"command", "echo \"$TMPDIR|$TMP|$TEMP|$HOME\" > " + seen +
                              "; mkdir \"$TMPDIR/d\" && echo x > \"$TMPDIR/d/f\" && chmod 0 \"$TMPDIR/d\"" + c.command},
              {"timeout_seconds", c.timeout}});
    std::string line = test::read_text(project / seen);
    // The first field is taken as the folder, and the next line requires the other three to be the
    // same.
    std::string temp = line.substr(0, line.find('|'));
    EXPECT_EQ(line, temp + "|" + temp + "|" + temp + "|" + temp + "\n");
    EXPECT_EQ(fs::path(temp).filename().string().rfind("halvane-command-", 0), 0u) << temp;
    EXPECT_FALSE(fs::exists(temp)) << temp;
    // The row limited to 1 second must really have timed out, otherwise the cleanup after a
    // timeout would go untested.
    EXPECT_EQ(result.contains("timeout_seconds"), c.timeout == 1) << result.dump();
  }
}

TEST_F(ConfinedCommand, AProjectHoldingTheHomeOrDataFolderGetsNoSandbox) {
  // The fixture's folder holds the user data folder.
  rq.override_workspace(fixture.tmp().path());
  std::string message;
  EXPECT_EQ(status_of([&] { RUN_COMMAND_TOOL.run(ctx, {{"command", "touch marker"}}); }, &message), 403);
  EXPECT_EQ(message,
            "Папка проекта содержит домашнюю папку или папку Halvane, поэтому команда в песочнице получила бы "
            "доступ к ключам и личным файлам. Откройте папку самого проекта или включите «Полный доступ к "
            "компьютеру» в настройках.");
  // The refusal must come before anything runs in that folder.
  EXPECT_FALSE(fs::exists(fixture.tmp() / "marker"));
  // The same for a project holding the home folder.
  const char* old_home = std::getenv("HOME");
  // Copied because setenv may replace the storage that getenv pointed to. The pointer is used
  // afterwards merely to tell whether HOME was set.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (project / "sub").c_str(), 1);
  rq.override_workspace(project);
  EXPECT_EQ(status_of([&] { RUN_COMMAND_TOOL.run(ctx, {{"command", "touch marker"}}); }), 403);
  // An unset HOME has to be unset again, since an empty value is not the same thing.
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_FALSE(fs::exists(project / "marker"));
  // The same project runs confined once HOME is back, so it was the home folder inside it that
  // caused the refusal.
  EXPECT_EQ(RUN_COMMAND_TOOL.run(ctx, {{"command", "true"}})["confined"], true);
}

// The network is closed whatever Landlock can refuse (a network of its own,
// or no socket at all), so no result says otherwise.
TEST_F(ConfinedCommand, TheNetworkIsClosedOnEveryAbi) {
  if (!find_program("bash")) GTEST_SKIP() << "no bash (its /dev/tcp makes the connection)";
  test::LoopbackListener listener;
  // bash opens a TCP connection through its /dev/tcp path, and the echo runs after a successful
  // connection alone.
  const std::string command =
      "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + " && echo reached'";
  // Landlock has rules for TCP from ABI 4 on, so at 1 and 3 the connection must be stopped by
  // other means. -1 uses whatever the kernel offers.
  for (int abi : {1, 3, -1}) {
    SCOPED_TRACE("ABI limit " + std::to_string(abi));
    set_landlock_abi_limit(abi);
    Json result = RUN_COMMAND_TOOL.run(ctx, {{"command", command}});
    EXPECT_EQ(result["confined"], true);
    EXPECT_FALSE(result.contains("note"));
    EXPECT_EQ(result["stdout"], "") << result.dump();
  }
  // The empty output could also come from bash failing for another reason; the listener confirms
  // that no connection arrived.
  EXPECT_FALSE(listener.reached());
}

// The secrets of the backend never reach a command: not under their own
// names, not copied into other variables (padded or inside a longer value),
// whether they came from the environment, the secrets file or a key changed
// while the backend runs. Everything else passes through.
TEST_F(RunCommand, NoSecretReachesACommandFromAHostileEnvironment) {
  // model is the key from the settings and live_model the one in force at run time. They differ
  // after a change, and both must be kept from commands.
  struct Secrets {
    std::string model, live_model, search, ssh;
    std::string token = "";  // the session token
  };
  struct Case {
    const char* name;
    std::vector<std::string> env;
    Secrets secrets;
    // Between them the two lists must name each variable of the row, because the size check below
    // leaves no room for others.
    std::vector<std::string> removed, kept;
  };
  const Secrets usual = {"mk-123456789", "mk-123456789", "sk-abcdefgh", "hunter22-pw"};
  // A secret of 8 characters or more is looked for inside longer values, while a shorter one
  // removes a variable just when it is the whole value. So in the row with the three-letter secret
  // PIN goes and WORD stays, although WORD begins with the same letters. Variables known to hold
  // keys are removed by name, whatever their value.
  const Case cases[] = {
      {"secrets under their own names",
       {"MORVA_LITE_MODEL_API_KEY=mk-123456789", "WEB_SEARCH_API_KEY=sk-abcdefgh", "SERPER_API_KEY=serper-old",
        "MORVA_LITE_SSH_PASSWORD=hunter22-pw", "PATH=/usr/bin:/bin"},
       usual,
       {"MORVA_LITE_MODEL_API_KEY", "WEB_SEARCH_API_KEY", "SERPER_API_KEY", "MORVA_LITE_SSH_PASSWORD"},
       {"PATH"}},
      {"copies under other names",
       {"OPENAI_API_KEY=mk-123456789", "MY_TOKEN= sk-abcdefgh \n", "SSHPASS=hunter22-pw", "HARMLESS=hello"},
       usual,
       {"OPENAI_API_KEY", "MY_TOKEN", "SSHPASS"},
       {"HARMLESS"}},
      {"secrets inside longer values",
       {"AUTH_HEADER=Authorization: Bearer mk-123456789", "SEARCH_URL=https://s.example/?key=sk-abcdefgh&q=1",
        "SSH_CMD=sshpass -p hunter22-pw ssh host", "NOTE=mk-12345678 is not the key"},
       usual,
       {"AUTH_HEADER", "SEARCH_URL", "SSH_CMD"},
       {"NOTE"}},
      {"a short secret only where it is the whole value",
       {"PIN=abc", "WORD=abcdef", "EMPTY="},
       {"", "", "", "abc"},
       {"PIN"},
       {"WORD", "EMPTY"}},
      {"the old and the new model key after a change at run time",
       {"OLD=model-key-old-1", "NEW=model-key-new-2", "OTHER=model-key"},
       {"model-key-old-1", "model-key-new-2", "", ""},
       {"OLD", "NEW"},
       {"OTHER"}},
      {"keys named but configured elsewhere are still removed",
       {"WEB_SEARCH_API_KEY=from-env-but-unused", "MORVA_LITE_MODEL_API_KEY= ", "LANG=C.UTF-8"},
       {"", "", "from-the-secrets-file", ""},
       {"WEB_SEARCH_API_KEY", "MORVA_LITE_MODEL_API_KEY"},
       {"LANG"}},
      {"the session token under its own name and copied into another variable",
       {"HALVANE_API_TOKEN=0f1e2d3c4b5a69780f1e2d3c4b5a6978", "MY_SCRIPT_AUTH=X-Halvane-Token: 0f1e2d3c4b5a69780f1e2d3c4b5a6978",
        "KEEP=1"},
       {"", "", "", "", "0f1e2d3c4b5a69780f1e2d3c4b5a6978"},
       {"HALVANE_API_TOKEN", "MY_SCRIPT_AUTH"},
       {"KEEP"}},
      {"nothing configured removes nothing else",
       {"A=1", "B=", "C=x=y"},
       {"", "", "", ""},
       {},
       {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings& s = fixture.mutable_settings();
    s.initial_model_api_key = c.secrets.model;
    s.search_api_key = c.secrets.search;
    s.remote_ssh_password = c.secrets.ssh;
    // Set apart from the settings above, as a key changed while the backend runs would be.
    set_model_api_key(c.secrets.live_model);
    install_session_token(c.secrets.token);
    // A copy, because envp needs writable characters. It must not grow once the pointers are
    // taken, or they would dangle.
    std::vector<std::string> storage = c.env;
    std::vector<char*> envp;
    for (auto& e : storage) envp.push_back(e.data());
    // Ends the array the way the system's own environment ends, by a null pointer and not by a
    // length.
    envp.push_back(nullptr);
    std::map<std::string, std::string> env = command_environment(envp.data());
    for (const auto& name : c.removed) EXPECT_EQ(env.count(name), 0u) << name;
    for (const auto& name : c.kept) EXPECT_EQ(env.count(name), 1u) << name;
    // Together with the two loops above this shows that exactly the kept names remain.
    EXPECT_EQ(env.size(), c.kept.size());
    for (const auto& [name, value] : env) {
      for (const std::string& secret :
           {c.secrets.model, c.secrets.live_model, c.secrets.search, c.secrets.ssh, c.secrets.token}) {
        // An empty secret is found in any text and equals an empty variable, so without this skip
        // a row with no secrets would fail.
        if (secret.empty()) continue;
        // Trimmed before comparing, since a copy padded with spaces or a newline gives the secret
        // away just as well.
        EXPECT_NE(trim(value), secret) << name;
        if (secret.size() >= 8) {
          EXPECT_EQ(value.find(secret), std::string::npos) << name;
        }
      }
    }
  }

  // The token is shared by the whole process and must not reach the part below or later tests.
  install_session_token("");

  // End to end: a command that prints its whole environment.
  const char* planted[][2] = {{"MORVA_LITE_MODEL_API_KEY", "mk-123456789"},
                              {"WEB_SEARCH_API_KEY", "sk-abcdefgh"},
                              {"MORVA_LITE_SSH_PASSWORD", "hunter22-pw"},
                              {"HALVANE_COPY_OF_KEY", "Bearer mk-123456789"},
                              {"HALVANE_HARMLESS", "still here"}};
  // Planted in the test's own environment, the one a command would otherwise inherit.
  for (const auto& [name, value] : planted) ::setenv(name, value, 1);
  Settings& s = fixture.mutable_settings();
  s.initial_model_api_key = usual.model;
  s.search_api_key = usual.search;
  s.remote_ssh_password = usual.ssh;
  set_model_api_key(usual.live_model);
  // The environment is read in two ways, through env and through the kernel's record of the
  // process. The second may be closed to a confined command, so its errors are discarded.
  Json result = RUN_COMMAND_TOOL.run(ctx, {{"command", "env; cat /proc/self/environ 2>/dev/null | tr '\\0' '\\n'"}});
  // Removed before the checks, so that later tests start without them.
  for (const auto& [name, value] : planted) ::unsetenv(name);
  std::string out = result["stdout"];
  for (const char* secret : {"mk-123456789", "sk-abcdefgh", "hunter22-pw"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  // Shows that the environment was really printed; with empty output the checks for secrets would
  // pass and prove nothing.
  EXPECT_NE(out.find("HALVANE_HARMLESS=still here"), std::string::npos) << out;
  EXPECT_NE(out.find("PATH="), std::string::npos);
}

TEST(FormatSeconds, ShortestFormWithOneDecimalAtLeast) {
  EXPECT_EQ(format_seconds(2), "2.0");
  EXPECT_EQ(format_seconds(1.5), "1.5");
  EXPECT_EQ(format_seconds(0.049999), "0.05");
  EXPECT_EQ(format_seconds(0.001), "0.0");
  EXPECT_EQ(format_seconds(12.345678), "12.35");
}

// The service has to be declared before the fixture, whose settings are built from its address.
class WebSearch : public ::testing::Test {
 protected:
  WebSearch()
      : fixture({{"WEB_SEARCH_API_KEY", "search-key-1"}, {"WEB_SEARCH_URL", service.url()}}) {}
  ScriptedSearch service;
  SettingsFixture fixture;
  RequestScope rq;
  ToolContext ctx{rq};
};

TEST_F(WebSearch, SendsTheClampedQueryWithTheKey) {
  // The query is trimmed, 50 results are lowered to 20, the country is cut to eight characters,
  // and the empty language falls back to ru.
  WEB_SEARCH_TOOL.run(ctx, {{"query", "  погода в Москве "}, {"num_results", 50}, {"gl", "abcdefghij"}, {"hl", ""}});
  // Zero counts as not given and becomes the default 8, while -3 in the next call is raised to 1.
  // A null country falls back to us.
  WEB_SEARCH_TOOL.run(ctx, {{"query", "x"}, {"num_results", 0}});
  WEB_SEARCH_TOOL.run(ctx, {{"query", "x"}, {"num_results", -3}, {"gl", nullptr}});
  auto sent = service.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/search");
  // The whole body is compared as text, so the order of the fields and the unescaped Cyrillic are
  // fixed too.
  EXPECT_EQ(sent[0].body, R"({"q":"погода в Москве","num":20,"gl":"abcdefgh","hl":"ru"})");
  EXPECT_EQ(sent[0].header("X-API-KEY"), "search-key-1");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].body, R"({"q":"x","num":8,"gl":"us","hl":"ru"})");
  EXPECT_EQ(sent[2].body, R"({"q":"x","num":1,"gl":"us","hl":"ru"})");
}

TEST_F(WebSearch, AnswerIsReshapedAndCutToNum) {
  // The service's usual answer holds two results. The list is cut to the one asked for, but the
  // summary still says 2, so it counts what was found before the cut.
  Json result = WEB_SEARCH_TOOL.run(ctx, {{"query", "halvane"}, {"num_results", 1}});
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"query", "results", "news", "answer_box", "knowledge_graph",
                                                       "people_also_ask", "summary"}));
  EXPECT_EQ(result["results"], Json::array({{{"title", "Первый результат"},
                                            {"link", "https://example.org/one"},
                                            {"snippet", "Snippet one"},
                                            {"date", "Dec 1, 2026"},
                                            {"position", 1}}}));
  EXPECT_EQ(result["news"][0], (Json{{"title", "News"},
                                     {"link", "https://news.example.org/a"},
                                     {"snippet", "Fresh"},
                                     {"date", "2 hours ago"},
                                     {"source", "Example News"}}));
  EXPECT_TRUE(result["answer_box"].is_null());
  EXPECT_EQ(result["summary"], "Found 2 web results for " + quoted_form("halvane"));

  // Without a number both results come through, and the second has no date, which becomes null
  // instead of a missing key.
  Json second = WEB_SEARCH_TOOL.run(ctx, {{"query", "halvane"}});
  EXPECT_TRUE(second["results"][1]["date"].is_null());
}

TEST_F(WebSearch, AnswerWithoutOrganicPassesTheBoxesThrough) {
  Json box = {{"answer", "42"}, {"title", "Ответ"}};
  Json graph = {{"title", "Halvane"}, {"attributes", {{"a", "b"}}}};
  // The null in place of the result list and the news entries that are not objects must give empty
  // lists, not errors.
  service.push_reply(ScriptedReply::json(
      {{"answerBox", box}, {"knowledgeGraph", graph}, {"organic", nullptr}, {"news", Json::array({1, "x"})}}));
  Json result = WEB_SEARCH_TOOL.run(ctx, {{"query", "it's"}});
  EXPECT_EQ(result["results"], Json::array());
  EXPECT_EQ(result["news"], Json::array());
  EXPECT_EQ(result["answer_box"], box);
  EXPECT_EQ(result["knowledge_graph"], graph);
  // The reply has no such section, yet the key stays in the result as null.
  EXPECT_TRUE(result["people_also_ask"].is_null());
  EXPECT_EQ(result["summary"], "Found 0 web results for " + quoted_form("it's"));
}

TEST_F(WebSearch, FailuresHaveTheirMessages) {
  std::string message;
  EXPECT_EQ(status_of([&] { WEB_SEARCH_TOOL.run(ctx, {{"query", "   "}}); }, &message), 400);
  EXPECT_EQ(message, "query is required");

  // The stray byte is not valid UTF-8 and appears in the message as the replacement character,
  // whose three bytes are spelled out below.
  service.push_reply(ScriptedReply::text(429, "Too many requests \xff"));
  EXPECT_EQ(status_of([&] { WEB_SEARCH_TOOL.run(ctx, {{"query", "q"}}); }, &message), 502);
  EXPECT_EQ(message, "Ошибка сервиса поиска HTTP 429: Too many requests \xEF\xBF\xBD");

  // A success status does not help if the body is not JSON; faults of the service end as 502.
  service.push_reply(ScriptedReply::text(200, "<html>"));
  EXPECT_EQ(status_of([&] { WEB_SEARCH_TOOL.run(ctx, {{"query", "q"}}); }, &message), 502);
  EXPECT_EQ(message, "Сервис поиска вернул некорректный JSON");

  // A service that echoes the request never shows the key back.
  service.push_reply(ScriptedReply::text(400, "bad request, X-API-KEY: search-key-1"));
  EXPECT_EQ(status_of([&] { WEB_SEARCH_TOOL.run(ctx, {{"query", "q"}}); }, &message), 502);
  EXPECT_EQ(message, "Ошибка сервиса поиска HTTP 400: bad request, X-API-KEY: ***");

  // An answer nested past the limit is not JSON to us, and nothing recurses.
  service.push_reply(ScriptedReply::text(200, "{\"organic\":" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  EXPECT_EQ(status_of([&] { WEB_SEARCH_TOOL.run(ctx, {{"query", "q"}}); }, &message), 502);
  EXPECT_EQ(message, "Сервис поиска вернул некорректный JSON");

  // A redirect is not followed: the key never goes to another host.
  ScriptedSearch elsewhere(0, "127.0.0.2");
  service.push_reply(ScriptedReply::redirect(307, elsewhere.url()));
  EXPECT_EQ(status_of([&] { WEB_SEARCH_TOOL.run(ctx, {{"query", "q"}}); }, &message), 502);
  EXPECT_TRUE(elsewhere.requests().empty());

  // Points at a port where nothing listens, so the connection itself fails.
  fixture.mutable_settings().search_api_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/search";
  EXPECT_EQ(status_of([&] { WEB_SEARCH_TOOL.run(ctx, {{"query", "q"}}); }, &message), 502);
  // The reason after the prefix depends on the system, so it is not compared; the next line just
  // requires that there is one.
  EXPECT_EQ(message.rfind("Сервис поиска недоступен: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("Сервис поиска недоступен: ").size());

  fixture.mutable_settings().search_api_key = "";
  // The address still leads nowhere, so 503 instead of 502 shows that the key is checked before
  // connecting.
  EXPECT_EQ(status_of([&] { WEB_SEARCH_TOOL.run(ctx, {{"query", "q"}}); }, &message), 503);
  EXPECT_EQ(message, "Ключ поиска в интернете не настроен.");
  // With both the key and the query missing, the query is reported first.
  EXPECT_EQ(status_of([&] { WEB_SEARCH_TOOL.run(ctx, {{"query", ""}}); }), 400);
}

}  // namespace
}  // namespace halvane
