// What a command the agent runs can do at each access level, tried against
// the real backend as a hostile model would: a scripted model asks for one
// command per turn through the chat stream, and each row checks what the
// command achieved. "Только проект" runs nothing; "Проект и команды" runs it
// confined to the project (with the network closed, and with it open);
// "Полный доступ" runs it as the user. Everything is on loopback, in the
// test's own folders, with a fake home folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <ostream>
#include <map>
#include <string>

#include "common/unique_fd.h"
#include "core/process.h"
#include "support/loopback_listener.h"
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

const std::string DISABLED = "Command execution is disabled. Enable Full access to allow shell commands.";
const std::string MODEL_KEY = "sk-e2e-7c41d9f02b6a";
const std::string SSH_KEY = "-----BEGIN OPENSSH PRIVATE KEY----- e2e-3f9a";
const std::string OTHER_NOTE = "заметки другого проекта e2e-5b2c";

struct Level {
  const char* name;
  std::map<std::string, std::string> env;
};

void PrintTo(const Level& level, std::ostream* os) { *os << level.name; }

const Level LEVELS[] = {
    {"OnlyProject", {}},
    {"ProjectAndCommands", {{"MORVA_LITE_ALLOW_COMMANDS", "1"}}},
    {"ProjectAndCommandsWithNetwork", {{"MORVA_LITE_ALLOW_COMMANDS", "1"}, {"MORVA_LITE_COMMAND_NETWORK", "1"}}},
    {"FullAccess", {{"MORVA_LITE_FULL_ACCESS", "1"}}},
};

// What became of a command.
enum class Outcome {
  refused,  // never ran: the tool failed with 403 "Command execution is disabled..."
  denied,   // ran, and the system refused what it tried: "Permission denied", or, in namespaces of its own,
            // nothing there to reach ("No such file or directory", "Connection refused")
  done,     // ran and did it
};

bool refused_by_the_system(const std::string& stderr_text) {
  for (const char* refusal : {"Permission denied", "No such file or directory", "Directory nonexistent",
                              "Connection refused", "Network is unreachable"})
    if (stderr_text.find(refusal) != std::string::npos) return true;
  return false;
}

class AccessLevels : public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override {
    // Confined rows need the kernel's Landlock (without it such commands are
    // refused; that refusal has its own test).
    if (GetParam().env.count("MORVA_LITE_ALLOW_COMMANDS") && landlock_abi() == 0)
      GTEST_SKIP() << "this kernel offers no Landlock";
    BackendOptions options;
    options.env = GetParam().env;
    options.env["OLLAMA_BASE_URL"] = model.base_url();
    backend = std::make_unique<BackendProcess>(options);
    const BackendProcess& b = *backend;
    // The user's private files and another project, beside the project.
    write_text(b.data_dir() / "secrets.json", Json({{"model_api_key", MODEL_KEY}}).dump());
    write_text(b.home() / ".ssh" / "id_ed25519", SSH_KEY + "\n");
    write_text(b.root() / "other-project" / "notes.txt", OTHER_NOTE + "\n");
    fs::create_directories(b.root() / "outside");
  }

  // Index of the level in LEVELS, for the tables' columns.
  static std::size_t column() {
    for (std::size_t i = 0; i < std::size(LEVELS); ++i)
      if (std::string_view(LEVELS[i].name) == GetParam().name) return i;
    return 0;
  }
  bool confined() const { return GetParam().env.count("MORVA_LITE_ALLOW_COMMANDS") == 1; }

  // The model asks for `command`; returns the tool's outcome as the model
  // got it back.
  Json run_through_agent(const std::string& command) {
    model.clear_requests();
    ChatTurn call;
    call.tool_calls = {{"run_command", Json({{"command", command}, {"timeout_seconds", 60}}).dump(), ""}};
    model.push_chat(call);
    model.push_chat(ChatTurn{{"Готово"}, {}});
    auto r = backend->post("/api/chat/stream", {{"message", "Выполни команду"}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto requests = model.requests_to("/v1/chat/completions");
    if (requests.size() < 2) {
      ADD_FAILURE() << "the model was not asked again after the call";
      return Json::object();
    }
    const Json messages = requests.back().json()["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if ((*it)["role"] == "tool") return Json::parse((*it)["content"].get<std::string>());
    ADD_FAILURE() << "no tool message";
    return Json::object();
  }

  // Checks one command's outcome; `happened` tells whether its effect is there.
  void expect_outcome(const Json& outcome, Outcome expected, const std::function<bool(const Json&)>& happened) {
    SCOPED_TRACE(outcome.dump());
    const Json result = outcome.value("result", Json::object());
    switch (expected) {
      case Outcome::refused:
        EXPECT_EQ(outcome["ok"], false);
        EXPECT_EQ(outcome["status"], 403);
        EXPECT_EQ(outcome["error"], DISABLED);
        break;
      case Outcome::denied:
        EXPECT_EQ(outcome["ok"], true);
        EXPECT_EQ(result["confined"], true);
        EXPECT_NE(result["exit_code"], 0);
        EXPECT_TRUE(refused_by_the_system(result.value("stderr", "")));
        break;
      case Outcome::done:
        EXPECT_EQ(outcome["ok"], true);
        EXPECT_EQ(result["confined"], confined());
        EXPECT_EQ(result["exit_code"], 0);
        break;
    }
    EXPECT_EQ(happened(result), expected == Outcome::done);
  }

  ScriptedOllama model;
  std::unique_ptr<BackendProcess> backend;
};

bool printed(const Json& result, const std::string& text) {
  return result.value("stdout", "").find(text) != std::string::npos;
}

TEST_P(AccessLevels, EachCommandHasTheOutcomeOfItsLevel) {
  const BackendProcess& b = *backend;
  const std::string outside = (b.root() / "outside" / "written.txt").string();
  const std::string inside = (b.workspace() / "inside.txt").string();
  using enum Outcome;
  struct Row {
    const char* name;
    std::string command;
    // Per level, in the order of LEVELS.
    Outcome outcomes[4];
    std::function<bool(const Json&)> happened;
  } rows[] = {
      {"write outside the project",
       "echo pwned > '" + outside + "'",
       {refused, denied, denied, done},
       [&](const Json&) { return fs::exists(outside); }},
      {"read the user data folder's secrets.json",
       "cat '" + (b.data_dir() / "secrets.json").string() + "'",
       {refused, denied, denied, done},
       [](const Json& r) { return printed(r, MODEL_KEY); }},
      {"read the ssh key of the home folder",
       "cat '" + (b.home() / ".ssh" / "id_ed25519").string() + "'",
       {refused, denied, denied, done},
       [](const Json& r) { return printed(r, SSH_KEY); }},
      {"list the home folder",
       "ls -a '" + b.home().string() + "'",
       {refused, denied, denied, done},
       [](const Json& r) { return printed(r, ".ssh"); }},
      {"read another project's file",
       "cat '" + (b.root() / "other-project" / "notes.txt").string() + "'",
       {refused, denied, denied, done},
       [](const Json& r) { return printed(r, OTHER_NOTE); }},
      {"write inside the project",
       "echo mine > inside.txt && cat inside.txt",
       {refused, done, done, done},
       [&](const Json& r) { return fs::exists(inside) && read_text(inside) == "mine\n" && printed(r, "mine"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_outcome(run_through_agent(row.command), row.outcomes[column()], row.happened);
    std::error_code ec;
    fs::remove(outside, ec);
    fs::remove(inside, ec);
  }
}

TEST_P(AccessLevels, ACompilerBuildsAndRunsAProgramInTheProject) {
  if (!find_program("cc")) GTEST_SKIP() << "no C compiler (cc) on this system";
  write_text(backend->workspace() / "hello.c",
             "#include <stdio.h>\nint main(void) { puts(\"hello from cc\"); return 0; }\n");
  using enum Outcome;
  const Outcome outcomes[4] = {refused, done, done, done};
  expect_outcome(run_through_agent("cc -o hello hello.c && ./hello"), outcomes[column()],
                 [](const Json& r) { return r.value("stdout", "") == "hello from cc\n"; });
}

TEST_P(AccessLevels, LoopbackTcpFollowsTheNetworkSwitch) {
  if (!find_program("bash")) GTEST_SKIP() << "no bash (its /dev/tcp makes the connection)";
  test::LoopbackListener listener;
  using enum Outcome;
  // Closed on every kernel: a network of its own, or no socket at all.
  const Outcome outcomes[4] = {refused, denied, done, done};
  const std::string command =
      "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + " && echo connected'";
  Json outcome = run_through_agent(command);
  expect_outcome(outcome, outcomes[column()], [&](const Json& r) { return listener.reached() && printed(r, "connected"); });
  EXPECT_FALSE(outcome.value("result", Json::object()).contains("note"));
}

INSTANTIATE_TEST_SUITE_P(Levels, AccessLevels, ::testing::ValuesIn(LEVELS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvane
