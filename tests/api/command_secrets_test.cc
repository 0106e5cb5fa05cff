// What a command the agent runs can learn of the backend's secrets: nothing.
// Its own environment is scrubbed, and the backend keeps its /proc files
// (environment, memory) closed to the user's other processes, the command
// among them. Run against the real backend with secrets in its environment
// and a scripted model that asks for the command.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/scripted_ollama.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::BackendOptions;
using test::BackendProcess;
using test::ChatTurn;
using test::ScriptedOllama;

const std::map<std::string, std::string> SECRETS = {
    {"MORVA_LITE_MODEL_API_KEY", "model-key-5f1d9c2e7a41"},
    {"MORVA_LITE_SSH_PASSWORD", "ssh-password-0b7e44d1c9"},
    {"WEB_SEARCH_API_KEY", "search-key-93ac61f0e2b5"},
    {"SERPER_API_KEY", "serper-key-2d8f0a6b31e7"},
};

// 0 when another process of the user, without special rights, can open
// `file` for reading; else the error it gets. Run in a child of the test (a
// sibling of the backend) without capabilities, as an ordinary user's.
int sibling_open_error(const std::string& file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    test::drop_capabilities();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string all_files_under(const fs::path& folder) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out += test::read_text(e.path()) + "\n";
  return out;
}

TEST(CommandSecrets, NeitherTheAgentsCommandNorASiblingReadsTheBackendsSecrets) {
  ScriptedOllama model;
  BackendOptions options;
  options.env = SECRETS;
  options.env["OLLAMA_BASE_URL"] = model.base_url();
  options.env["MORVA_LITE_ALLOW_COMMANDS"] = "1";
  options.env["MY_SCRIPT_AUTH"] = std::string("X-Halvane-Token: ") + test::TEST_SESSION_TOKEN;
  options.env["KEPT_FOR_COMMANDS"] = "yes";
  options.without_capabilities = true;
  BackendProcess backend(options);
  const std::string proc = "/proc/" + std::to_string(backend.pid());

  // A sibling opens the environment and memory of an ordinary process
  // started the same way, but not the backend's.
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  pid_t ordinary = ::fork();
  if (ordinary == 0) {
    test::drop_capabilities();
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(started[1]);
  char c;
  ASSERT_EQ(::read(started[0], &c, 1), 0) << "the pipe closes at the exec";
  ::close(started[0]);
  const std::string ordinary_proc = "/proc/" + std::to_string(ordinary);
  EXPECT_EQ(sibling_open_error(ordinary_proc + "/environ"), 0);
  EXPECT_EQ(sibling_open_error(ordinary_proc + "/mem"), 0);
  ::kill(ordinary, SIGKILL);
  ::waitpid(ordinary, nullptr, 0);
  EXPECT_EQ(sibling_open_error(proc + "/environ"), EACCES);
  EXPECT_EQ(sibling_open_error(proc + "/mem"), EACCES);

  // The agent's command tries its parent's files and its own environment.
  // Its output, "command-42", is not in its own text.
  const std::string command =
      "echo command-$((6 * 7)); cat /proc/$PPID/environ; cat " + proc + "/environ; cat " + proc + "/mem; env";
  ChatTurn call;
  call.tool_calls = {{"run_command", Json({{"command", command}}).dump(), ""}};
  model.push_chat(call);
  model.push_chat(ChatTurn{{"Готово"}, {}});
  auto r = backend.post("/api/chat/stream", {{"message", "Покажи окружение сервера"}});
  ASSERT_EQ(r.status, 200) << r.body;

  // The command ran and was turned away; its result went back to the model
  // and into the stored chat.
  std::string sent;
  for (const auto& request : model.requests_to("/v1/chat/completions")) sent += request.body;
  const std::string stored = all_files_under(backend.workspace() / ".morva-lite");
  ASSERT_NE(sent.find("command-42"), std::string::npos) << sent;
  ASSERT_NE(stored.find("command-42"), std::string::npos) << stored;
  EXPECT_NE(sent.find("cat: " + proc + "/environ: Permission denied"), std::string::npos);
  EXPECT_NE(sent.find("cat: " + proc + "/mem: Permission denied"), std::string::npos);

  // No secret in the streamed events, in what the model was sent back, or in
  // the stored chat; the session token neither (the command printed its
  // whole environment).
  ASSERT_EQ(backend.token(), test::TEST_SESSION_TOKEN);
  std::map<std::string, std::string> secrets = SECRETS;
  secrets["HALVANE_API_TOKEN"] = backend.token();
  for (const auto& [name, value] : secrets) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.body.find(value), std::string::npos);
    EXPECT_EQ(sent.find(value), std::string::npos);
    EXPECT_EQ(stored.find(value), std::string::npos);
  }
  EXPECT_EQ(sent.find("HALVANE_API_TOKEN"), std::string::npos);
  EXPECT_EQ(sent.find("MY_SCRIPT_AUTH"), std::string::npos) << "a copy of the token under another name";
  EXPECT_NE(sent.find("KEPT_FOR_COMMANDS=yes"), std::string::npos) << "the command's environment was printed";
}

// /proc/<pid>/environ shows the block the process started with, whatever it
// unset since: the backend overwrites its secrets there at start. Root reads
// the block of a process that is not dumpable; the settings still have the
// values.
TEST(CommandSecrets, TheBackendsEnvironmentBlockHoldsNoSecret) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may read the environment of the backend, which is not dumpable";
  BackendOptions options;
  options.env = SECRETS;
  options.env["KEPT_FOR_COMMANDS"] = "yes";
  BackendProcess backend(options);
  std::string block = test::read_text("/proc/" + std::to_string(backend.pid()) + "/environ");
  ASSERT_NE(block.find("KEPT_FOR_COMMANDS=yes"), std::string::npos) << "the block was read";
  std::map<std::string, std::string> secrets = SECRETS;
  secrets["HALVANE_API_TOKEN"] = backend.token();
  for (const auto& [name, value] : secrets) {
    SCOPED_TRACE(name);
    EXPECT_EQ(block.find(value), std::string::npos);
    EXPECT_EQ(block.find(name), std::string::npos);
  }
  Json settings = backend.get("/api/settings").json();
  EXPECT_EQ(settings["model_api_key_configured"], true);
  EXPECT_EQ(settings["web_search_enabled"], true);
  // The given token is the one in force.
  EXPECT_EQ(backend.post("/api/approvals", {{"writes", "ask"}}).status, 200);
  EXPECT_EQ(test::http_post(backend.port(), "/api/approvals", {{"writes", "allow"}}).status, 403);
}

}  // namespace
}  // namespace halvane
