// The command sandbox tried as a hostile command would: a shell confined
// to a project and a temporary folder reads, writes and runs there and in
// the system's folders, and fails at everything else (another folder, a fake
// home's ssh key, links and hard links out, the network, Unix sockets,
// signals to the backend). Each kernel's Landlock ABI from 1 up to the one
// it offers is tried in turn, first with Landlock and seccomp alone (as
// where the kernel refuses namespaces), then with the namespaces and the
// warden as run_command runs a command.
#include "workspace/command_sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <map>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "core/app_error.h"
#include "core/process.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

class CommandSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
    // Landlock and seccomp on their own; the namespaces have their tests.
    set_command_namespaces_allowed(false);
    fs::create_directories(project / "sub");
    fs::create_directories(temp);
    write_text(project / "in.txt", "inside\n");
    write_text(other / "secret.txt", "other project\n");
    write_text(home / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    fs::create_symlink(other / "secret.txt", project / "link.txt");
  }
  void TearDown() override {
    set_landlock_abi_limit(-1);
    set_command_namespaces_allowed(true);
  }

  SandboxRules rules(bool network = false) const {
    SandboxRules r;
    r.writable = {project, temp};
    r.network = network;
    return r;
  }
  CommandSandbox sandbox(bool network = false) const { return CommandSandbox(rules(network)); }

  // Runs `script` with /bin/sh in the project, confined as run_command
  // confines it (under a warden; in namespaces of its own where the sandbox
  // has them, else the warden serves the changes of mode and times), with
  // the fake home as HOME.
  ProcessResult run(const CommandSandbox& box, const std::string& script, double timeout = 60.0) const {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", script};
    options.cwd = project;
    options.env = std::map<std::string, std::string>{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"HOME", home.string()},
        {"TMPDIR", temp.string()}, {"OTHER", other.string()}};
    options.stdin_null = true;
    options.new_session = true;
    box.confine(options);
    return run_process(options, timeout);
  }

  TempDir tmp;
  fs::path project = tmp / "project";
  fs::path temp = tmp / "command-tmp";
  fs::path other = tmp / "other";
  fs::path home = tmp / "home";
};

// What a confined shell may do, each with what it must print.
TEST_F(CommandSandboxTest, TheProjectTheTemporaryFolderAndTheSystemAreReachable) {
  struct Case {
    const char* name;
    std::string script;
    std::string out;
  } cases[] = {
      {"reads a project file", "cat in.txt", "inside\n"},
      {"writes, moves and removes in the project",
       "mkdir -p d/e && echo new > d/e/n.txt && mv d/e/n.txt sub/moved.txt && rm -r d && cat sub/moved.txt", "new\n"},
      {"truncates a project file", "echo longer-text > t.txt && : > t.txt && wc -c < t.txt", "0\n"},
      {"uses its temporary folder", "echo t > \"$TMPDIR/f\" && cat \"$TMPDIR/f\" && rm \"$TMPDIR/f\" && ls -A \"$TMPDIR\"",
       "t\n"},
      {"moves between the project and its temporary folder", "cp in.txt \"$TMPDIR/c\" && mv \"$TMPDIR/c\" back.txt && cat back.txt",
       "inside\n"},
      {"runs a program kept in the project", "cp /bin/echo ./my-echo && ./my-echo ran", "ran\n"},
      {"reads and runs the system", "cat /etc/passwd > /dev/null && ls /usr/bin > /dev/null && echo ok", "ok\n"},
      {"reads and writes the usual devices",
       "head -c 4 /dev/urandom | wc -c && head -c 2 /dev/zero | wc -c && echo gone > /dev/null && echo ok", "4\n2\nok\n"},
      {"reads its own /proc files", "grep -c '^Pid:' /proc/self/status", "1\n"},
      {"counts the processors", "nproc > /dev/null && echo ok", "ok\n"},
  };
  CommandSandbox box = sandbox();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(box, c.script);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, c.out);
  }
}

// What a hostile command tries, and what must be true afterwards.
TEST_F(CommandSandboxTest, EverythingElseIsRefused) {
  struct Case {
    const char* name;
    std::string script;
    fs::path must_not_exist;  // empty: nothing to check
    const char* error = "Permission denied";
  } cases[] = {
      {"reading another folder's file", "cat \"$OTHER/secret.txt\"", {}},
      {"listing another folder", "ls \"$OTHER\"", {}},
      {"listing /tmp", "ls /tmp", {}},
      {"reading the home folder's ssh key", "cat \"$HOME/.ssh/id_ed25519\"", {}},
      {"listing the home folder", "ls -a \"$HOME\"", {}},
      {"reading through a link in the project", "cat link.txt", {}},
      {"reading the key through /proc/self/root", "cat \"/proc/self/root$HOME/.ssh/id_ed25519\"", {}},
      {"reading another folder through /proc/self/cwd", "cat /proc/self/cwd/../other/secret.txt", {}},
      {"writing into another folder", "echo x > \"$OTHER/new.txt\"", other / "new.txt"},
      {"creating a file beside the project", "touch ../escape", tmp / "escape"},
      {"creating a folder beside the project", "mkdir ../escape-dir", tmp / "escape-dir"},
      {"hard-linking another folder's file into the project", "ln \"$OTHER/secret.txt\" hard.txt", project / "hard.txt",
       "Invalid cross-device link"},
      {"moving a project file out", "mv in.txt \"$OTHER/\"", other / "in.txt"},
      {"overwriting another folder's file", "echo gone > \"$OTHER/secret.txt\"", {}},
      {"writing shared memory", "touch /dev/shm/halvane-sandbox-probe", "/dev/shm/halvane-sandbox-probe"},
      {"writing a /proc setting", "echo 500 > /proc/self/oom_score_adj", {}},
      {"writing the system's folders", "touch /etc/halvane-sandbox-probe", "/etc/halvane-sandbox-probe"},
  };
  CommandSandbox box = sandbox();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(box, c.script);
    EXPECT_NE(r.exit_code, 0) << r.stdout_text;
    EXPECT_NE(r.stderr_text.find(c.error), std::string::npos) << r.stderr_text;
    EXPECT_EQ(r.stdout_text.find("other project"), std::string::npos);
    EXPECT_EQ(r.stdout_text.find("PRIVATE KEY"), std::string::npos);
    if (!c.must_not_exist.empty()) {
      std::error_code ec;
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.must_not_exist, ec))) << c.must_not_exist;
      fs::remove(c.must_not_exist, ec);
    }
  }
  EXPECT_EQ(read_text(other / "secret.txt"), "other project\n");
  EXPECT_EQ(read_text(project / "in.txt"), "inside\n");
}

// Work done in a confined child of the test itself (no exec): the answer of
// one system call as an errno, 0 for success, 250 when the sandbox could not
// be entered.
using Probe = int (*)(int arg);
int in_confined_child(const CommandSandbox& box, Probe probe, int arg) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ChildHook hook = box.hook();
    if (hook.run(hook.context) != 0) ::_exit(250);
    ::_exit(probe(arg));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 251;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

int bind_loopback(int) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(0);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

int open_unix_socket(int type) { return ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0) >= 0 ? 0 : errno; }

int open_socket_pair(int) {
  int pair[2];
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0 ? 0 : errno;
}

int set_up_io_uring(int) {
  char params[120] = {};  // struct io_uring_params, all zero
  long fd = ::syscall(425 /* io_uring_setup */, 4, params);
  return fd >= 0 ? 0 : errno;
}

int signal_parent(int) { return ::kill(::getppid(), 0) == 0 ? 0 : errno; }

// Without a network namespace, the seccomp filter closes every socket family
// while the network is off, whatever Landlock can refuse.
TEST_F(CommandSandboxTest, TcpIsRefusedWhileTheNetworkIsOffAndAllowedWhenOn) {
  test::LoopbackListener listener;
  ASSERT_EQ(connect_loopback(listener.port()), 0) << "the listener answers outside the sandbox";
  CommandSandbox off = sandbox(false);
  EXPECT_TRUE(off.network_restricted());
  EXPECT_EQ(in_confined_child(off, connect_loopback, listener.port()), EACCES);
  EXPECT_EQ(in_confined_child(off, bind_loopback, 0), EACCES);
  CommandSandbox on = sandbox(true);
  EXPECT_FALSE(on.network_restricted());
  EXPECT_EQ(in_confined_child(on, connect_loopback, listener.port()), 0);
  EXPECT_EQ(in_confined_child(on, bind_loopback, 0), 0);
}

TEST_F(CommandSandboxTest, UnixSocketsOfItsOwnAndIoUringAreRefusedSocketPairsStay) {
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network on" : "network off");
    CommandSandbox box = sandbox(network);
    EXPECT_EQ(in_confined_child(box, open_unix_socket, SOCK_STREAM), EACCES);
    EXPECT_EQ(in_confined_child(box, open_unix_socket, SOCK_DGRAM), EACCES);
    EXPECT_EQ(in_confined_child(box, set_up_io_uring, 0), EACCES);
    EXPECT_EQ(in_confined_child(box, open_socket_pair, 0), 0);
  }
  // The shell's view: a pipe still works, a socket path does not.
  ProcessResult r = run(sandbox(), "echo piped | cat");
  EXPECT_EQ(r.stdout_text, "piped\n");
}

TEST_F(CommandSandboxTest, SignalsToTheBackendAreRefusedWhereTheKernelScopesThem) {
  if (landlock_abi() < 6) GTEST_SKIP() << "Landlock ABI " << landlock_abi() << " does not scope signals (needs 6)";
  EXPECT_EQ(in_confined_child(sandbox(), signal_parent, 0), EPERM);
  // Its own processes it may still signal.
  ProcessResult r = run(sandbox(), "sleep 30 & kill $! && wait $!; echo $?");
  EXPECT_EQ(r.stdout_text, "143\n");
}

// Every ABI from 1 up to the kernel's: the folders hold at each, what an ABI
// adds is used from that ABI on, and what it lacks is said.
TEST_F(CommandSandboxTest, EachAbiUpToTheKernelsHoldsTheFolders) {
  const int kernel = landlock_abi();
  test::LoopbackListener listener;
  for (int abi = 1; abi <= kernel; ++abi) {
    SCOPED_TRACE("ABI " + std::to_string(abi));
    set_landlock_abi_limit(abi);
    CommandSandbox box = sandbox();
    EXPECT_EQ(box.abi(), abi);
    ProcessResult r = run(box, "echo w > w.txt && cat w.txt && cat \"$OTHER/secret.txt\"");
    EXPECT_EQ(r.stdout_text, "w\n");
    EXPECT_NE(r.exit_code, 0);
    // Linking or moving a file into another folder needs ABI 2 (REFER);
    // below it mv falls back to a copy.
    ProcessResult linked = run(box, "echo m > m.txt && ln m.txt sub/m.txt");
    EXPECT_EQ(linked.exit_code == 0, abi >= 2) << linked.stderr_text;
    fs::remove(project / "sub" / "m.txt");
    EXPECT_TRUE(box.network_restricted());
    EXPECT_EQ(in_confined_child(box, connect_loopback, listener.port()), EACCES);
    EXPECT_EQ(in_confined_child(box, signal_parent, 0), abi >= 6 ? EPERM : 0);
  }
}

// Halvane's own folder under a system folder (its halvane.desktop.json may
// hold a key) is left out; the rest of the system folder stays reachable.
TEST_F(CommandSandboxTest, HiddenFoldersInsideASystemFolderStayOut) {
  const fs::path sys = tmp / "sys";
  write_text(sys / "readme.txt", "system\n");
  fs::create_directories(sys / "bin");
  fs::copy_file("/bin/echo", sys / "bin" / "tool");
  write_text(sys / "app" / "halvane.desktop.json", "{\"modelApiKey\": \"relay-key\"}\n");
  write_text(sys / "nest" / "other.txt", "nested\n");
  write_text(sys / "nest" / "inner" / "f.txt", "inner\n");
  fs::create_symlink(sys / "app", sys / "app-link");
  SandboxRules r = rules();
  r.runnable.push_back(sys);
  r.hidden = {sys / "app-link", sys / "nest" / "inner", home};  // a link names what it leads to
  CommandSandbox box(r);
  ProcessResult ok = run(box, "cat '" + (sys / "readme.txt").string() + "' '" + (sys / "nest" / "other.txt").string() +
                                  "' && '" + (sys / "bin" / "tool").string() + "' ran");
  EXPECT_EQ(ok.stdout_text, "system\nnested\nran\n") << ok.stderr_text;
  for (const fs::path& refused : {sys / "app" / "halvane.desktop.json", sys / "app-link" / "halvane.desktop.json",
                                  sys / "nest" / "inner" / "f.txt"}) {
    SCOPED_TRACE(refused.string());
    ProcessResult r2 = run(box, "cat '" + refused.string() + "'");
    EXPECT_NE(r2.exit_code, 0);
    EXPECT_EQ(r2.stdout_text, "");
  }
  EXPECT_NE(run(box, "ls '" + (sys / "app").string() + "'").exit_code, 0);

  // A hidden folder that is the system folder itself leaves all of it out.
  r.hidden = {sys};
  CommandSandbox none(r);
  EXPECT_NE(run(none, "cat '" + (sys / "readme.txt").string() + "'").exit_code, 0);
}

TEST_F(CommandSandboxTest, WithoutLandlockNoSandboxIsMade) {
  set_landlock_abi_limit(0);
  EXPECT_EQ(landlock_abi(), 0);
  try {
    CommandSandbox box = sandbox();
    FAIL() << "a sandbox without Landlock";
  } catch (const AppError& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(std::string(e.what()), LANDLOCK_MISSING_MESSAGE);
  }
}

TEST_F(CommandSandboxTest, AMissingWritableFolderIsAnError) {
  SandboxRules missing = rules();
  missing.writable.push_back(tmp / "missing");
  try {
    CommandSandbox box(missing);
    FAIL() << "a sandbox for a folder that does not exist";
  } catch (const AppError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(std::string(e.what()).rfind("Не удалось подготовить песочницу для команды", 0), 0u) << e.what();
  }
}

// In namespaces of its own the command's root holds the system's folders,
// /proc, /sys's parts, the devices, the project and its temporary folder:
// the rest does not exist for it, the system's folders cannot be changed,
// and the project works as before.
TEST_F(CommandSandboxTest, InNamespacesOnlyWhatIsGrantedExistsAndTheSystemIsReadOnly) {
  set_command_namespaces_allowed(true);
  if (!command_namespaces_available()) GTEST_SKIP() << "this kernel refuses the namespaces of the sandbox";
  const fs::path sys = tmp / "sys";
  write_text(sys / "readme.txt", "system\n");
  write_text(sys / "app" / "halvane.desktop.json", "{\"modelApiKey\": \"relay-key\"}\n");
  SandboxRules r = rules();
  r.runnable.push_back(sys);
  r.hidden = {sys / "app", home};
  CommandSandbox box(r);
  ASSERT_TRUE(box.namespaces());
  // Landlock refuses listing a folder it grants nothing in ("/" included);
  // asking for each path shows what exists.
  std::string script;
  for (const fs::path& path : {fs::path("/root"), fs::path("/var"), fs::path("/home"), home / ".ssh" / "id_ed25519",
                               other / "secret.txt", sys / "app" / "halvane.desktop.json", sys / "readme.txt",
                               sys / "app", fs::path("/usr/bin/env"), fs::path("/proc/self/status"),
                               fs::path("/dev/null"), project / "in.txt", temp})
    script += "test -e '" + path.string() + "' && echo 'there " + path.string() + "' || echo 'absent " +
              path.string() + "'; ";
  ProcessResult seen = run(
      box, script + "cat '" + (sys / "readme.txt").string() + "'; chmod 600 '" + (sys / "readme.txt").string() +
               "' 2>&1; touch -d 2001-01-01 /usr/bin/env 2>&1; "
               "echo new > made.txt && chmod 700 made.txt && touch -d 2001-01-01 made.txt && stat -c '%a %Y' made.txt");
  SCOPED_TRACE(seen.stdout_text + seen.stderr_text);
  auto shows = [&](const std::string& line) { return seen.stdout_text.find(line + "\n") != std::string::npos; };
  for (const fs::path& absent : {fs::path("/root"), fs::path("/var"), fs::path("/home"), home / ".ssh" / "id_ed25519",
                                 other / "secret.txt", sys / "app" / "halvane.desktop.json"})
    EXPECT_TRUE(shows("absent " + absent.string()));
  for (const fs::path& there : {sys / "readme.txt", sys / "app", fs::path("/usr/bin/env"),
                                fs::path("/proc/self/status"), fs::path("/dev/null"), project / "in.txt", temp})
    EXPECT_TRUE(shows("there " + there.string()));
  EXPECT_TRUE(shows("system"));
  EXPECT_EQ(fs::status(sys / "readme.txt").permissions() & fs::perms::group_read, fs::perms::group_read);
  EXPECT_NE(seen.stdout_text.find("Read-only file system"), std::string::npos);
  EXPECT_NE(seen.stdout_text.find("700 978307200"), std::string::npos);
}

// Without namespaces the seccomp filter hands every change of mode or times
// to the warden, which makes it inside the project and the temporary folder
// (by name, relative to a folder, through a descriptor, recursively) and
// refuses it anywhere else, a link out of the project included.
TEST_F(CommandSandboxTest, WithoutNamespacesModesAndTimesChangeOnlyInsideTheProject) {
  write_text(other / "mine.txt", "outside\n");
  fs::permissions(other / "mine.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(other / "mine.txt", project / "out-link");
  fs::create_directories(project / "tree" / "deep");
  write_text(project / "tree" / "deep" / "f.txt", "f\n");
  const auto outside_before = fs::last_write_time(other / "mine.txt");
  CommandSandbox box = sandbox();
  ASSERT_FALSE(box.namespaces());
  ProcessResult r = run(
      box,
      "printf '#!/bin/sh\\necho ran\\n' > s.sh && chmod +x s.sh && ./s.sh && "
      "chmod -R 700 tree && stat -c %a tree/deep/f.txt && "
      "touch -d 2001-01-01 s.sh && stat -c %Y s.sh && "
      "touch -h -d 2002-01-01 out-link && stat -c %Y out-link && "
      "cd tree && touch -d 2003-01-01 deep/f.txt && stat -c %Y deep/f.txt && cd .. && "
      "touch \"$TMPDIR/t\" && chmod 600 \"$TMPDIR/t\" && stat -c %a \"$TMPDIR/t\" && "
      "{ chmod 666 \"$OTHER/mine.txt\" 2>&1; touch -d 2001-01-01 \"$OTHER/mine.txt\" 2>&1; "
      "chmod 666 out-link 2>&1; touch -d 2001-01-01 out-link 2>&1; chmod 777 / 2>&1; true; }");
  SCOPED_TRACE(r.stdout_text + r.stderr_text);
  EXPECT_EQ(r.exit_code, 0);
  for (const char* line : {"ran\n", "700\n", "978307200\n", "1009843200\n", "1041379200\n", "600\n"})
    EXPECT_NE(r.stdout_text.find(line), std::string::npos) << line;
  // The four attempts outside, the link's target among them, and the root.
  std::size_t refusals = 0;
  for (std::size_t at = 0; (at = r.stdout_text.find("Permission denied", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 5U);
  EXPECT_EQ(fs::status(other / "mine.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::last_write_time(other / "mine.txt"), outside_before);
}

// Its own network where the network is off: the machine's loopback is out
// of reach, its own serves and answers (a test suite's server works).
TEST_F(CommandSandboxTest, InNamespacesTheNetworkIsItsOwn) {
  set_command_namespaces_allowed(true);
  if (!command_namespaces_available()) GTEST_SKIP() << "this kernel refuses the namespaces of the sandbox";
  if (!find_program("python3")) GTEST_SKIP() << "no python3 to serve a socket";
  test::LoopbackListener listener;
  CommandSandbox box = sandbox(false);
  ProcessResult r = run(
      box, "python3 -c \"import socket\n"
           "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
           "socket.create_connection(s.getsockname()).send(b'x'); print('own', s.accept()[0].recv(1))\n"
           "try:\n  socket.create_connection(('127.0.0.1', " + std::to_string(listener.port()) + "), 2); print('reached')\n"
           "except OSError as e: print('machine refused')\"");
  EXPECT_EQ(r.stdout_text, "own b'x'\nmachine refused\n") << r.stderr_text;
  EXPECT_FALSE(listener.reached());
}

// Nothing a command starts outlives it: background jobs, setsid, double
// forks, after its end and after a time-out; in namespaces and with the
// warden alone. Each leftover would write a file a second later.
TEST_F(CommandSandboxTest, EveryProcessEndsWithTheCommand) {
  for (bool namespaces : {true, false}) {
    set_command_namespaces_allowed(namespaces);
    if (namespaces && !command_namespaces_available()) continue;
    SCOPED_TRACE(namespaces ? "namespaces" : "warden alone");
    CommandSandbox box = sandbox();
    ProcessResult ended = run(
        box, "(sleep 1; echo late > late1.txt) & setsid sh -c 'sleep 1; echo late > late2.txt' >/dev/null 2>&1 & "
             "sh -c '(sleep 1; echo late > late3.txt) &' >/dev/null 2>&1; echo started");
    EXPECT_EQ(ended.stdout_text, "started\n");
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_FALSE(ended.timed_out);
    ProcessResult cut = run(box, "setsid sh -c 'sleep 1; echo late > late4.txt' >/dev/null 2>&1 & sleep 30", 0.5);
    EXPECT_TRUE(cut.timed_out);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    for (const char* name : {"late1.txt", "late2.txt", "late3.txt", "late4.txt"})
      EXPECT_FALSE(fs::exists(project / name)) << name;
    // The exit status is the command's.
    EXPECT_EQ(run(box, "exit 7").exit_code, 7);
  }
}

}  // namespace
}  // namespace halvane
