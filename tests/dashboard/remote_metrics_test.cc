/*
 * Checks how the raw metrics text is fetched, before any parsing. There are two ways: running a
 * fixed shell script through the ssh client, or asking a relay over HTTP when the model server is
 * on another host. collect_remote_metrics_output chooses between them from the settings. The SSH
 * tests put a small shell script named "ssh" first on the search path, and the relay tests talk to
 * a scripted server. Both change state of the whole process (PATH, settings, the API key), so the
 * fixtures put it back or clear it.
 */
#include "dashboard/remote_metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/process.h"
#include "core/settings.h"
#include "dashboard/metrics_parser.h"
#include "support/scripted_ollama.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

using test::read_text;
using test::ScriptedOllama;
using test::ScriptedReply;
using test::SettingsFixture;
using test::TempDir;
using test::write_text;

// Set in the configuration so that the tests can search arguments and error texts for it.
const char* PASSWORD = "hunter2-Secret";

TEST(RemoteScript, IsTheFixedRemoteCommand) {
  const std::string& script = remote_metrics_script();
  // Together with the pieces below, the exact length makes a change to the script show up here,
  // even in a part that is not quoted.
  EXPECT_EQ(script.size(), 706u);
  EXPECT_EQ(script.rfind("sh -lc 'echo __GPU__; nvidia-smi --query-gpu=index,name,", 0), 0u);
  // The awk program sits in double quotes inside the single-quoted sh -lc text, hence the escaped
  // $ and quotes. It prints total, total minus available, and available, in bytes, which is the
  // order the parser's memory line has.
  EXPECT_NE(script.find("; awk \"/MemTotal:/ {t=\\$2*1024} /MemAvailable:/ {a=\\$2*1024} END {print t "
                        "\\\",\\\" t-a \\\",\\\" a}\" /proc/meminfo 2>/dev/null || true; echo __DISK__; "),
            std::string::npos);
  // The limit of 80 is the same as the parser's for temperatures. The closing "|| true" keeps a
  // host without sensors from failing the whole run.
  const std::string tail = "; echo __TEMP__; sensors 2>/dev/null | head -80 || true'";
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
}

// The script run by this machine's own shell gives a record with real figures
// (no GPU here, so its sections are empty and that is no error).
TEST(RemoteScript, RunLocallyGivesTheHostFigures) {
  SettingsFixture fixture;
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", remote_metrics_script()};
  options.stdin_null = true;
  ProcessResult run = run_process(options, 30.0);
  // Needs to be 0 even where nvidia-smi or sensors is not installed.
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  Json record = parse_remote_metrics(run.stdout_text);
  EXPECT_EQ(record["ok"], true);
  EXPECT_GE(record["cpu"]["cores"].get<std::int64_t>(), 1);
  EXPECT_GT(record["memory"]["total_bytes"].get<std::int64_t>(), 0);
  EXPECT_GT(record["memory"]["used_percent"].get<double>(), 0.0);
  // A container's root may be an overlay, which is left out: no disk is required.
  for (const auto& disk : record["disks"]) {
    EXPECT_GT(disk["size_bytes"].get<std::int64_t>(), 0) << disk.dump();
    EXPECT_NE(disk["filesystem"], "tmpfs");
    EXPECT_NE(disk["mount"].get<std::string>().rfind("/dev", 0), 0u);
  }
}

TEST(SshClient, ArgumentsWithAndWithoutTheUsersConfiguration) {
  Settings s;
  s.remote_ssh_host = "gpu.example";
  s.remote_ssh_port = 2222;
  s.remote_ssh_user = "ops";
  // Set only to show that it does not appear in either argument list below.
  s.remote_ssh_password = PASSWORD;
  std::vector<std::string> plain = ssh_client_arguments(s);
  EXPECT_EQ(plain, (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-p", "2222",
                                             "ops@gpu.example", remote_metrics_script()}));
  // With the user's own configuration in use, the port and the user name are left out, so that ssh
  // takes them from there and the host may be an alias.
  s.remote_ssh_use_config = true;
  std::vector<std::string> configured = ssh_client_arguments(s);
  EXPECT_EQ(configured, (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "gpu.example",
                                                  remote_metrics_script()}));
}

TEST(SshClient, WindowsSystemFolderThereTheSearchPathElsewhere) {
  // The platform is a parameter, so the Windows path can be checked on any machine by setting
  // WINDIR.
  SettingsFixture fixture(std::map<std::string, std::string>{{"WINDIR", "D:\\Win"}});
  EXPECT_EQ(ssh_client_program(Platform::Windows), fs::path("D:\\Win") / "System32" / "OpenSSH" / "ssh.exe");
  EXPECT_EQ(ssh_client_program(Platform::Linux), find_program("ssh"));
}

// Runs the SSH collection with a stand-in "ssh" first on the search path.
class StandInSsh : public ::testing::Test {
 protected:
  StandInSsh()
      : fixture_({{"MORVA_LITE_SSH_HOST", "gpu.example"},
                  {"MORVA_LITE_SSH_PORT", "2200"},
                  {"MORVA_LITE_SSH_USER", "ops"},
                  {"MORVA_LITE_SSH_PASSWORD", PASSWORD}}) {
    const char* path = std::getenv("PATH");
    // PATH may be unset, and a std::string must not be built from a null pointer.
    old_path_ = path ? path : "";
    fs::create_directories(tmp_ / "bin");
    ::setenv("PATH", ((tmp_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // The environment belongs to the process, so later tests would otherwise look for programs in a
  // folder that is gone.
  ~StandInSsh() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The stand-in records its arguments (one per line) and standard input, then runs `body`.
  void stand_in(const std::string& body) {
    // Recording comes before the body, so the arguments are there even when the body fails or runs
    // into the time limit. The cat reads until end of file and would hang if the client were given
    // an input that stays open.
    fs::path program = tmp_ / "bin" / "ssh";
    write_text(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (tmp_ / "args").string() + "'\ncat > '" +
                            (tmp_ / "stdin").string() + "'\n" + body + "\n");
    ::chmod(program.c_str(), 0755);
  }

  std::string recorded_args() { return read_text(tmp_ / "args"); }

  SettingsFixture fixture_;
  TempDir tmp_;
  std::string old_path_;
};

TEST_F(StandInSsh, OutputOfASuccessfulRun) {
  stand_in("printf '__LOAD__\\n1 2 3\\n'; echo 'warning: noise' >&2; exit 0");
  // The limit is in seconds.
  CommandOutput out = run_remote_metrics_command(10);
  EXPECT_EQ(out.output, "__LOAD__\n1 2 3\n");
  EXPECT_EQ(out.error, std::nullopt);  // standard error does not matter on success
  EXPECT_EQ(recorded_args(), "-o\nBatchMode=yes\n-o\nConnectTimeout=5\n-p\n2200\nops@gpu.example\n" +
                                 remote_metrics_script() + "\n");
  EXPECT_EQ(read_text(tmp_ / "stdin"), "");  // the backend's own input is not handed on

  // The same run through the entry point that chooses the way: this fixture names no remote model
  // server, so it goes over SSH and reports the configured host.
  CollectedOutput collected = collect_remote_metrics_output();
  EXPECT_EQ(collected.host, "gpu.example");
  EXPECT_EQ(collected.output, "__LOAD__\n1 2 3\n");
}

TEST_F(StandInSsh, FailuresBecomeErrorTextsWithoutThePassword) {
  struct Case {
    const char* name;
    std::string body;
    double timeout;
    // nullopt here means that only part of the text is compared, not that no error is expected.
    std::optional<std::string> error;  // exact, or checked by `contains`
    std::string contains;
  };
  // A silent failure gives an empty error text, which is still an error. "exec" lets sleep take
  // the place of the shell, so no child is left holding the output pipes when the started process
  // is ended.
  const std::vector<Case> cases = {
      {"non-zero exit: trimmed standard error",
       "echo partial; printf '  Permission denied (publickey).\\r\\n' >&2; exit 255",
       10, "Permission denied (publickey).", ""},
      {"non-zero exit without a word", "exit 1", 10, "", ""},
      {"time limit", "exec sleep 30", 0.5, std::nullopt, "did not finish within 0.5 seconds"},
      {"cannot start", "", 10, std::nullopt, "SSH client cannot be started: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in(c.body);
    // An empty body marks the case that cannot start. The file is found on the search path, but
    // its interpreter does not exist, so running it fails. This is a different error from having
    // no client at all.
    if (c.body.empty()) write_text(tmp_ / "bin" / "ssh", "#!/nonexistent/interpreter\n");
    CommandOutput out = run_remote_metrics_command(c.timeout);
    // Must stop the test here, since the error is dereferenced below.
    ASSERT_TRUE(out.error.has_value());
    if (c.error) {
      EXPECT_EQ(*out.error, *c.error);
    }
    if (!c.contains.empty()) {
      EXPECT_NE(out.error->find(c.contains), std::string::npos) << *out.error;
    }
    EXPECT_EQ(out.error->find(PASSWORD), std::string::npos);
    // BatchMode stands for the command line, which must not leak into the error either.
    EXPECT_EQ(out.error->find("BatchMode"), std::string::npos);
  }
}

TEST_F(StandInSsh, NoClientOnTheSearchPath) {
  ::setenv("PATH", (tmp_ / "bin").string().c_str(), 1);  // an empty folder
  CommandOutput out = run_remote_metrics_command(10);
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(out.error, "SSH client not found: no \"ssh\" program on the search path");
}

TEST_F(StandInSsh, ThePasswordIsNeverHandedToTheOpenSshClient) {
  stand_in("exit 0");
  // Both forms of the argument list are covered, with and without the user's configuration.
  for (bool use_config : {false, true}) {
    fixture_.mutable_settings().remote_ssh_use_config = use_config;
    run_remote_metrics_command(10);
    EXPECT_EQ(recorded_args().find(PASSWORD), std::string::npos);
  }
  // The recording is from the last pass, with the configuration in use, so it has no port and no
  // user.
  EXPECT_EQ(recorded_args(), "-o\nBatchMode=yes\n-o\nConnectTimeout=5\ngpu.example\n" + remote_metrics_script() + "\n");
}

// The relay: a model server on 127.0.0.2 counts as remote, so the key is needed.
class RelayMetrics : public ::testing::Test {
 protected:
  RelayMetrics()
      : server_(0, "127.0.0.2"),
        fixture_({{"OLLAMA_BASE_URL", server_.base_url()}, {"MORVA_LITE_SSH_HOST", "configured-host"}}) {
    set_model_api_key("relay-key-1");
  }
  // The key outlives the fixture, so it is cleared for the tests that follow.
  ~RelayMetrics() override { set_model_api_key(""); }

  // Must be declared before fixture_, whose settings are built from this server's address.
  ScriptedOllama server_;
  SettingsFixture fixture_;
};

TEST_F(RelayMetrics, AnswerWithTheKeyHeaders) {
  server_.set_remote_metrics({{"output", "__CORES__\n8\n"}, {"error", nullptr}});
  CollectedOutput out = collect_remote_metrics_output();
  EXPECT_EQ(out.output, "__CORES__\n8\n");
  EXPECT_EQ(out.error, std::nullopt);
  // No host in the answer: the built-in SSH host, not the configured one.
  EXPECT_EQ(out.host, Settings{}.remote_ssh_host);

  auto requests = server_.requests_to("/api/remote-metrics");
  // Stops here if the count is wrong, because the first request is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The same key goes out under three header names.
  EXPECT_EQ(requests[0].header("X-Halvane-Key"), "relay-key-1");
  EXPECT_EQ(requests[0].header("X-Local-Morva-Key"), "relay-key-1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer relay-key-1");

  // An answer with status 200 can carry an error of its own. It is passed on as it stands, and the
  // host named in the answer is used.
  server_.set_remote_metrics({{"output", ""}, {"error", "nvidia-smi missing"}, {"host", "gpu-7"}});
  out = fetch_relay_remote_metrics(12);
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(out.error, "nvidia-smi missing");
  EXPECT_EQ(out.host, "gpu-7");
}

TEST_F(RelayMetrics, FailuresNameTheRelayHost) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error;  // a prefix of the error
  };
  // Refusals by status carry the code and the body. For the last two only the beginning is
  // compared, since the rest depends on the lower layers.
  const std::vector<Case> cases = {
      {"JSON list", ScriptedReply::json(Json::array({1, 2})), "Relay metrics returned invalid payload"},
      {"HTTP error", ScriptedReply::text(503, "relay busy"), "Relay metrics HTTP 503: relay busy"},
      {"key refused", ScriptedReply::text(403, "bad key"), "Relay metrics HTTP 403: bad key"},
      {"not JSON", ScriptedReply::text(200, "<html>"), "Relay metrics unavailable: "},
      {"dropped", ScriptedReply::dropped(), "Relay metrics unavailable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push_reply("GET", "/api/remote-metrics", c.reply);
    CollectedOutput out = fetch_relay_remote_metrics(12);
    EXPECT_EQ(out.output, "");
    ASSERT_TRUE(out.error.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.error->rfind(c.error, 0), 0u) << *out.error;
    EXPECT_EQ(out.host, "127.0.0.2");
  }
}

TEST_F(RelayMetrics, WithoutAKeyNothingIsSent) {
  // A key of blanks counts as no key, and the check comes before any connection is made.
  set_model_api_key("   ");
  CollectedOutput out = collect_remote_metrics_output();
  EXPECT_EQ(out.error, "Нужен API-ключ сервера для dashboard-метрик.");
  EXPECT_EQ(out.host, "127.0.0.2");
  EXPECT_TRUE(server_.requests().empty());
}

TEST(RelayUnreachable, ErrorAndServerLabel) {
  SettingsFixture fixture(std::map<std::string, std::string>{{"OLLAMA_BASE_URL", "http://127.0.0.2:9"}});
  // Without a key the call would stop at the key check and not try to connect.
  set_model_api_key("k");
  CollectedOutput out = fetch_relay_remote_metrics(5);
  // Cleared before the ASSERT, which would leave the function early and keep the key for later
  // tests.
  set_model_api_key("");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->rfind("Relay metrics unavailable: ", 0), 0u) << *out.error;
  EXPECT_EQ(out.host, "127.0.0.2");
}

TEST(RelayUnreachable, ServerLabelWhenTheBaseUrlNamesNoHost) {
  // Without a scheme the address yields no host, so the label falls back to "server". The empty
  // key ends the call before the address would be used.
  SettingsFixture fixture(std::map<std::string, std::string>{{"OLLAMA_BASE_URL", "relay-without-scheme"}});
  set_model_api_key("");
  CollectedOutput out = fetch_relay_remote_metrics(5);
  EXPECT_EQ(out.error, "Нужен API-ключ сервера для dashboard-метрик.");
  EXPECT_EQ(out.host, "server");
}

}  // namespace
}  // namespace halvane
