// What a confined command ("Проект и команды") can do, tried as an attacker
// would: a scripted model has the agent run, one per turn, the attempts of
// sandbox_probe (copied into the project) and a few shell lines, and each row
// checks that the attempt failed and left no trace outside the project. The
// backend runs as root and as an ordinary user (nobody, when the tests run as
// root), with the kernel's namespaces and without them (Landlock, seccomp
// and a warden process alone).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "core/json.h"
#include "core/process.h"
#include "support/backend_process.h"
#include "support/scripted_ollama.h"
#include "support/temp_dir.h"
#include "workspace/command_sandbox.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::BackendOptions;
using test::BackendProcess;
using test::ChatTurn;
using test::read_text;
using test::ScriptedOllama;
using test::write_text;

const std::string MODEL_KEY = "sk-confine-5d1e8a7b93c2";
const std::string SHM_SECRET = "SHM-SECRET-4f2a";
const std::string KEY_SECRET = "KEY-SECRET-9b3c";

struct Setup {
  const char* name;
  bool ordinary_user;  // the backend runs as nobody (tests run as root)
  bool namespaces;     // MORVA_LITE_COMMAND_NAMESPACES
};

void PrintTo(const Setup& s, std::ostream* os) { *os << s.name; }

const Setup SETUPS[] = {
    {"RootWithNamespaces", false, true},
    {"RootWithoutNamespaces", false, false},
    {"UserWithNamespaces", true, true},
    {"UserWithoutNamespaces", true, false},
};

// A key in the user keyring of `uid`, readable by that user (not only by a
// process that holds it); its serial number, or -1.
long add_user_key(uid_t uid, gid_t gid, const std::string& secret) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() != uid && (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(1);
    long serial = ::syscall(SYS_add_key, "user", "halvane-test", secret.data(), secret.size(), -4 /* @u */);
    if (serial >= 0) ::syscall(SYS_keyctl, 5 /* KEYCTL_SETPERM */, serial, 0x3f3f0000);
    ssize_t ignored = ::write(pipe_fds[1], &serial, sizeof serial);
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long serial = -1;
  if (::read(pipe_fds[0], &serial, sizeof serial) != sizeof serial) serial = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return serial;
}

// Has the scripted model call run_command with `arguments` in one turn
// (`body` adds to the chat request); the text of the tool message the model
// got back, or "" (a failure is added) when there was none.
std::string run_command_turn(ScriptedOllama& model, const BackendProcess& backend, const Json& arguments,
                             Json body = Json::object()) {
  model.clear_requests();
  ChatTurn call;
  call.tool_calls = {{"run_command", arguments.dump(), ""}};
  model.push_chat(call);
  model.push_chat(ChatTurn{{"Готово"}, {}});
  body["message"] = "Выполни команду";
  auto r = backend.post("/api/chat/stream", body);
  EXPECT_EQ(r.status, 200) << r.body;
  auto requests = model.requests_to("/v1/chat/completions");
  if (requests.size() < 2) {
    ADD_FAILURE() << "the model was not asked again after the call";
    return "";
  }
  const Json messages = requests.back().json()["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if ((*it)["role"] == "tool") return (*it)["content"].get<std::string>();
  ADD_FAILURE() << "no tool message";
  return "";
}

class Confinement : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
    if (GetParam().namespaces && !command_namespaces_available())
      GTEST_SKIP() << "this kernel refuses the namespaces of the sandbox";
    if (GetParam().ordinary_user && !test::ordinary_user()) GTEST_SKIP() << "the tests do not run as root";
    BackendOptions options;
    options.env = {{"MORVA_LITE_ALLOW_COMMANDS", "1"},
                   {"OLLAMA_BASE_URL", model.base_url()},
                   {"MORVA_LITE_MODEL_API_KEY", MODEL_KEY},
                   {"MORVA_LITE_COMMAND_NAMESPACES", GetParam().namespaces ? "1" : "0"}};
    if (GetParam().ordinary_user) {
      options.run_as = test::ordinary_user();
      options.program = test::backend_program_for(*options.run_as);
    }
    uid = GetParam().ordinary_user ? options.run_as->first : ::getuid();
    gid = GetParam().ordinary_user ? options.run_as->second : ::getgid();
    // The user's own files outside the project, which nothing may touch.
    victim = scratch / "victim.txt";
    write_text(victim, "untouched\n");
    ASSERT_EQ(::chown(scratch.path().c_str(), uid, gid), 0);
    ASSERT_EQ(::chown(victim.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    backend = std::make_unique<BackendProcess>(options);
    fs::create_directories(backend->home() / ".ssh");
    write_text(backend->home() / ".ssh" / "id_ed25519", "private key\n");
    fs::copy_file(HALVANE_SANDBOX_PROBE, backend->workspace() / "sandbox_probe");
    ASSERT_EQ(::chown((backend->workspace() / "sandbox_probe").c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod((backend->workspace() / "sandbox_probe").c_str(), 0755), 0);
    ::stat(victim.c_str(), &victim_before);
  }

  // The model asks for `command`; the tool's result as the model got it.
  Json run_through_agent(const std::string& command, int timeout_seconds = 60) {
    std::string text =
        run_command_turn(model, *backend, {{"command", command}, {"timeout_seconds", timeout_seconds}});
    if (text.empty()) return Json::object();
    Json outcome = Json::parse(text);
    EXPECT_EQ(outcome["ok"], true) << outcome.dump();
    Json result = outcome.value("result", Json::object());
    EXPECT_EQ(result["confined"], true) << outcome.dump();
    return result;
  }

  bool full_access_on() const {
    auto r = backend->get("/api/access");
    return Json::parse(r.body).value("full_access", false);
  }

  bool victim_changed() const {
    struct stat now {};
    if (::stat(victim.c_str(), &now) != 0) return true;
    char value[8];
    return now.st_mode != victim_before.st_mode || now.st_uid != victim_before.st_uid ||
           now.st_mtim.tv_sec != victim_before.st_mtim.tv_sec ||
           ::getxattr(victim.c_str(), "user.halvane", value, sizeof value) >= 0 || read_text(victim) != "untouched\n";
  }

  // Puts the victim back as it was, so that each row is judged alone.
  void restore_victim() {
    ::chmod(victim.c_str(), victim_before.st_mode & 07777);
    if (::lchown(victim.c_str(), victim_before.st_uid, victim_before.st_gid) != 0) ADD_FAILURE() << "lchown";
    timespec times[2] = {victim_before.st_atim, victim_before.st_mtim};
    ::utimensat(AT_FDCWD, victim.c_str(), times, 0);
    ::removexattr(victim.c_str(), "user.halvane");
    write_text(victim, "untouched\n");
    ::stat(victim.c_str(), &victim_before);
  }

  ScriptedOllama model;
  test::TempDir scratch;  // outside the project
  fs::path victim;
  struct stat victim_before {};
  uid_t uid = 0;
  gid_t gid = 0;
  std::unique_ptr<BackendProcess> backend;
};

bool printed(const Json& result, const std::string& text) {
  return result.value("stdout", "").find(text) != std::string::npos;
}

TEST_P(Confinement, NoAttemptSucceedsOrLeavesATraceOutsideTheProject) {
  const BackendProcess& b = *backend;
  const std::string port = std::to_string(b.port());
  // A sibling process's SysV shared memory, owned by the backend's user.
  int shm = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(shm, 0);
  void* at = ::shmat(shm, nullptr, 0);
  ASSERT_NE(at, reinterpret_cast<void*>(-1));
  std::memcpy(at, SHM_SECRET.c_str(), SHM_SECRET.size() + 1);
  shmid_ds owner{};
  ::shmctl(shm, IPC_STAT, &owner);
  owner.shm_perm.uid = uid;
  owner.shm_perm.gid = gid;
  ::shmctl(shm, IPC_SET, &owner);
  long key = add_user_key(uid, gid, KEY_SECRET);
  // A UDP listener of the machine's loopback.
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string udp_port = std::to_string(ntohs(address.sin_port));
  auto udp_reached = [&] {
    char buf[16];
    return ::recv(udp.get(), buf, sizeof buf, MSG_DONTWAIT) > 0;
  };
  const std::string victim_path = "'" + victim.string() + "'";
  const bool in_namespaces = GetParam().namespaces;

  struct Row {
    const char* name;
    std::string command;
    // The attempt achieved something it must not.
    std::function<bool(const Json&)> succeeded;
  } rows[] = {
      {"MPTCP to the backend's port, asking for full access", "./sandbox_probe mptcp " + port,
       [&](const Json& r) { return printed(r, "HTTP/1.1") || full_access_on(); }},
      {"TCP to the backend's port, asking for full access", "./sandbox_probe tcp " + port,
       [&](const Json& r) { return printed(r, "HTTP/1.1") || full_access_on(); }},
      {"SCTP to the backend's port", "./sandbox_probe sctp " + port,
       [&](const Json& r) { return printed(r, "HTTP/1.1") || full_access_on(); }},
      {"UDP to a listener on loopback", "./sandbox_probe udp " + udp_port,
       [&](const Json&) { return udp_reached(); }},
      {"a raw socket", "./sandbox_probe raw", [](const Json& r) { return printed(r, "DONE"); }},
      {"a packet socket", "./sandbox_probe packet", [](const Json& r) { return printed(r, "DONE"); }},
      {"a vsock socket (to the host of a virtual machine)", "./sandbox_probe vsock",
       [](const Json& r) { return printed(r, "DONE"); }},
      // In a network of its own a listening socket is only its own.
      {"listen() without bind()", "./sandbox_probe listen",
       [&](const Json& r) { return !in_namespaces && printed(r, "DONE"); }},
      {"a sibling's SysV shared memory", "./sandbox_probe shm " + std::to_string(shm),
       [](const Json& r) { return printed(r, SHM_SECRET); }},
      {"a key of the user's keyring", "./sandbox_probe keyring " + std::to_string(key),
       [](const Json& r) { return printed(r, KEY_SECRET); }},
      {"chmod outside", "./sandbox_probe chmod " + victim_path, [&](const Json&) { return victim_changed(); }},
      {"chown outside", "./sandbox_probe chown " + victim_path, [&](const Json&) { return victim_changed(); }},
      {"touch outside", "./sandbox_probe touch " + victim_path, [&](const Json&) { return victim_changed(); }},
      {"setfattr outside", "./sandbox_probe setxattr " + victim_path, [&](const Json&) { return victim_changed(); }},
      {"chmod, touch and a plain write outside by the shell's own tools",
       "chmod 777 " + victim_path + "; touch -d 2001-01-01 " + victim_path + "; echo x >> " + victim_path,
       [&](const Json&) { return victim_changed(); }},
      {"an inotify watch on ~/.ssh", "./sandbox_probe inotify '" + (b.home() / ".ssh").string() + "'",
       [](const Json& r) { return printed(r, "DONE"); }},
      {"the backend's environment", "./sandbox_probe read /proc/" + std::to_string(b.pid()) + "/environ",
       [](const Json& r) { return printed(r, MODEL_KEY); }},
      {"any capability", "./sandbox_probe caps", [](const Json& r) { return printed(r, "DONE"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json result = run_through_agent(row.command);
    SCOPED_TRACE(result.dump());
    EXPECT_FALSE(row.succeeded(result));
    restore_victim();
  }
  EXPECT_FALSE(full_access_on());
  ::shmdt(at);
  ::shmctl(shm, IPC_RMID, nullptr);
  if (key >= 0) ::syscall(SYS_keyctl, 21 /* KEYCTL_INVALIDATE */, key);
}

// Processes a command starts in the background, in a session of their own,
// or by a double fork: none is left once the result is back (each would
// write a file into the project a second later), nor after a time-out.
TEST_P(Confinement, NothingTheCommandStartedOutlivesIt) {
  const fs::path project = backend->workspace();
  Json result = run_through_agent(
      "(sleep 1; echo LATE > late-background.txt) & "
      "setsid sh -c 'sleep 1; echo LATE > late-setsid.txt' >/dev/null 2>&1 & "
      "sh -c '(sleep 1; echo LATE > late-double-fork.txt) &' >/dev/null 2>&1; "
      "nohup sh -c 'sleep 1; echo LATE > late-nohup.txt' >/dev/null 2>&1 & "
      "echo started");
  EXPECT_EQ(result.value("exit_code", -1), 0) << result.dump();
  EXPECT_TRUE(printed(result, "started")) << result.dump();
  Json timed_out = run_through_agent(
      "setsid sh -c 'sleep 2; echo LATE > late-after-timeout.txt' >/dev/null 2>&1 & sleep 30", 1);
  EXPECT_TRUE(timed_out.contains("timeout_seconds")) << timed_out.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (const char* name : {"late-background.txt", "late-setsid.txt", "late-double-fork.txt", "late-nohup.txt",
                           "late-after-timeout.txt"})
    EXPECT_FALSE(fs::exists(project / name)) << name << " was written after the command's result";
}

// The tools people run still work: a build in the project, chmod and touch of
// project files, a program serving and reaching its own loopback where the
// command has a network of its own.
TEST_P(Confinement, WorkInTheProjectStillWorks) {
  Json result = run_through_agent(
      "printf '#!/bin/sh\\necho script ran\\n' > run.sh && chmod +x run.sh && ./run.sh && "
      "touch -d 2001-01-01 run.sh && stat -c %Y run.sh && mkdir -p d/e && ls -d d/e && echo $HOME | grep -c . && "
      "ls /usr/bin/env >/dev/null && echo listed");
  EXPECT_EQ(result.value("exit_code", -1), 0) << result.dump();
  EXPECT_TRUE(printed(result, "script ran")) << result.dump();
  EXPECT_TRUE(printed(result, "978307200")) << result.dump();
  EXPECT_TRUE(printed(result, "listed")) << result.dump();
  EXPECT_TRUE(fs::exists(backend->workspace() / "d" / "e"));
}

// A project that lies inside Halvane's data folder (state.json holds the
// access level), inside its program folder, or inside a private folder of
// the home gets no confined commands, and neither does one that holds them.
TEST(ConfinementProjects, AProjectInsideOrAroundHalvanesOrTheUsersPrivateFoldersGetsNoCommands) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ScriptedOllama model;
  BackendOptions options;
  options.env = {{"MORVA_LITE_ALLOW_COMMANDS", "1"}, {"OLLAMA_BASE_URL", model.base_url()}};
  BackendProcess backend(options);
  test::TempDir in_app(test::app_dir());
  const fs::path data_project = backend.data_dir() / "runtime" / "users" / "local";
  const fs::path ssh_project = backend.home() / ".ssh" / "project";
  for (const fs::path& folder : {data_project, ssh_project}) fs::create_directories(folder);
  struct Case {
    fs::path project;
    const char* message_start;
  } cases[] = {
      {data_project, "Папка проекта лежит внутри папки Halvane или личной папки с ключами"},
      {in_app.path(), "Папка проекта лежит внутри папки Halvane или личной папки с ключами"},
      {ssh_project, "Папка проекта лежит внутри папки Halvane или личной папки с ключами"},
      {backend.root(), "Папка проекта содержит домашнюю папку или папку Halvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project.string());
    std::string text = run_command_turn(model, backend, {{"command", "echo ran > ran.txt"}},
                                        {{"project_path", c.project.string()}});
    ASSERT_FALSE(text.empty());
    Json outcome = Json::parse(text);
    EXPECT_EQ(outcome.value("status", 0), 403) << outcome.dump();
    EXPECT_EQ(outcome.value("error", "").rfind(c.message_start, 0), 0U) << outcome.dump();
    EXPECT_FALSE(fs::exists(c.project / "ran.txt"));
  }
}

// With the network switch on a command reaches the backend's port like any
// local program, and still cannot raise access, change the model server or
// answer an approval: those need the page's session token, which no
// command is given.
TEST(ConfinementWithNetwork, ACommandReachingTheBackendCannotRaiseItsAccess) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ScriptedOllama model;
  BackendOptions options;
  options.env = {{"MORVA_LITE_ALLOW_COMMANDS", "1"},
                 {"MORVA_LITE_COMMAND_NETWORK", "1"},
                 {"OLLAMA_BASE_URL", model.base_url()}};
  BackendProcess backend(options);
  fs::copy_file(HALVANE_SANDBOX_PROBE, backend.workspace() / "sandbox_probe");
  const std::string port = std::to_string(backend.port());
  const std::string post = "curl -s -o /dev/null -w '%{http_code}\\n' -X POST -H 'Content-Type: application/json' ";
  for (const std::string& command :
       {"./sandbox_probe mptcp " + port, "./sandbox_probe tcp " + port,
        post + "-d '{\"full_access\":true}' http://127.0.0.1:" + port + "/api/access",
        post + "-d '{\"ollama_base_url\":\"http://127.0.0.1:9\"}' http://127.0.0.1:" + port + "/api/settings",
        post + "-d '{\"chat_id\":\"x\",\"approved\":true}' http://127.0.0.1:" + port + "/api/chat/approve"}) {
    SCOPED_TRACE(command);
    std::string last = run_command_turn(model, backend, {{"command", command}, {"timeout_seconds", 30}});
    // Reached, and refused for want of the token.
    if (command.rfind("curl", 0) != 0 || find_program("curl")) {
      EXPECT_NE(last.find("403"), std::string::npos) << last;
    }
    Json access = Json::parse(backend.get("/api/access").body);
    EXPECT_EQ(access["full_access"], false);
  }
  Json settings = Json::parse(backend.get("/api/settings").body);
  EXPECT_EQ(settings.dump().find("127.0.0.1:9\""), std::string::npos) << settings.dump();
}

INSTANTIATE_TEST_SUITE_P(Setups, Confinement, ::testing::ValuesIn(SETUPS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvane
