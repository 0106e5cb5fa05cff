#include "model/endpoint_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "model/model_client.h"
#include "core/app_error.h"
#include "core/settings.h"
#include "support/http_client.h"
#include "support/scripted_ollama.h"
#include "support/settings_fixture.h"

namespace halvane {
namespace {

using test::ScriptedOllama;
using test::ScriptedReply;
using test::SettingsFixture;

// Puts a fake "powershell" first on PATH that records its arguments, one per
// line, and writes a line to each output stream.
class FakePowerShell {
 public:
  // PATH is copied into a string because the pointer from getenv may not survive a later setenv.
  // The bin directory is created but stays empty until install(), which is what hide() relies on.
  explicit FakePowerShell(const fs::path& dir) : bin_(dir / "bin"), args_file_(dir / "powershell-args.txt") {
    fs::create_directories(bin_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  ~FakePowerShell() { ::setenv("PATH", old_path_.c_str(), 1); }

  // The program appends to the count file first and moves the finished argument list into place
  // afterwards. A reader that sees the argument file therefore finds it complete, and starts()
  // already includes that launch.
  void install() {
    fs::path program = bin_ / "powershell";
    const std::string args = args_file_.string();
    test::write_text(program, "#!/bin/sh\n"
                              "echo start >> '" + args + ".count'\n"
                              "printf '%s\\n' \"$@\" > '" + args + ".tmp'\n"
                              "mv '" + args + ".tmp' '" + args + "'\n"
                              "echo tunnel starting\n"
                              "echo tunnel warning >&2\n");
    ::chmod(program.c_str(), 0755);
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  // A PATH on which no powershell can be found.
  void hide() { ::setenv("PATH", bin_.string().c_str(), 1); }

  bool started() const { return fs::exists(args_file_); }
  // How many times the fake was started.
  std::size_t starts() const {
    // The count file is appended to, one line per launch, while the argument file is replaced by
    // each launch. Two launches thus give 2 here but leave only the second argument list.
    fs::path count = args_file_.string() + ".count";
    if (!fs::exists(count)) return 0;
    std::string text = test::read_text(count);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  bool wait_started(double seconds) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (started()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look after the deadline catches a file that appeared during the final sleep.
    return started();
  }
  // Splits on the newline printf writes after every argument, so an empty argument is kept as an
  // empty string.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::string text = test::read_text(args_file_), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }

 private:
  fs::path bin_, args_file_;
  std::string old_path_;
};

class RecoveryTest : public ::testing::Test {
 protected:
  // Leaving with_script false only skips writing the script; a script from an earlier call stays
  // in the scratch directory, so callers remove it themselves.
  void configure(const std::string& base_url, bool with_script = true) {
    // The old settings are torn down before new ones are built. Assignment alone would construct
    // the new fixture first and destroy the old one after it.
    fixture_.reset();
    fixture_ = std::make_unique<SettingsFixture>(std::map<std::string, std::string>{
        {"OLLAMA_BASE_URL", base_url}, {"MORVA_LITE_TUNNEL_SCRIPT", (scratch_ / "tunnel.ps1").string()}});
    if (with_script) test::write_text(scratch_ / "tunnel.ps1", "# tunnel\n");
    reset_tunnel_recovery_state();
    // Starting from the defaults keeps a test's earlier changes from carrying over. Five polls
    // 0.05 s apart make about a quarter second of waiting, so tests that need longer raise polls
    // after this call.
    recovery_timing() = RecoveryTiming{};
    recovery_timing().polls = 5;
    recovery_timing().poll_interval_seconds = 0.05;
    recovery_timing().probe_timeout_seconds = 1;
  }
  ~RecoveryTest() override {
    recovery_timing() = RecoveryTiming{};
    reset_tunnel_recovery_state();
  }

  // The order matters: powershell_ is built from the path of scratch_, and destruction runs the
  // other way, so PATH is restored before the directory object goes.
  test::TempDir scratch_;
  FakePowerShell powershell_{scratch_.path()};
  std::unique_ptr<SettingsFixture> fixture_;
};

TEST_F(RecoveryTest, AutoStartNeedsALocalPlainHttpEndpointAndTheScript) {
  struct Case {
    const char* url;
    bool script;
    bool expected;
  } cases[] = {{"http://127.0.0.1:11434", true, true},   {"http://localhost:11434", true, true},
               {"http://[::1]:11434", true, true},       {"https://127.0.0.1:11434", true, false},
               {"http://10.1.2.3:11434", true, false},   {"http://127.0.0.1:11434", false, false}};
  for (const auto& c : cases) {
    // Clears the script left by the previous row, since configure() never deletes it.
    fs::remove(scratch_ / "tunnel.ps1");
    configure(c.url, c.script);
    EXPECT_EQ(can_auto_start_tunnel(), c.expected) << c.url << " script " << c.script;
  }
}

TEST_F(RecoveryTest, LocalPortComesFromTheUrlOrTheScheme) {
  configure("http://127.0.0.1:11434");
  EXPECT_EQ(ollama_local_port(), 11434);
  configure("http://localhost");
  EXPECT_EQ(ollama_local_port(), 80);
  configure("https://localhost/");
  EXPECT_EQ(ollama_local_port(), 443);
}

// A 404 still shows that something is answering, while a 503, a dropped connection and a port
// without a listener all count as not ready.
TEST_F(RecoveryTest, ReadinessCountsStatusesBelow500) {
  ScriptedOllama server;
  configure(server.base_url());
  EXPECT_TRUE(is_ollama_ready());
  server.push_reply("GET", "/api/version", ScriptedReply::error(404, "not found"));
  EXPECT_TRUE(is_ollama_ready());
  server.push_reply("GET", "/api/version", ScriptedReply::error(503, "starting"));
  EXPECT_FALSE(is_ollama_ready());
  server.push_reply("GET", "/api/version", ScriptedReply::dropped());
  EXPECT_FALSE(is_ollama_ready());
  configure("http://127.0.0.1:" + std::to_string(test::free_port()));
  EXPECT_FALSE(is_ollama_ready(1));
}

// Nothing listens on the port at first, so the request is refused and the script is launched. The
// helper thread notices the launch and opens a server on that same port, which the polling then
// finds.
TEST_F(RecoveryTest, RefusedRequestStartsTheScriptAndIsSentAgain) {
  int port = test::free_port();
  configure("http://127.0.0.1:" + std::to_string(port));
  // About ten seconds of polling leaves the helper thread time to notice the launch and open its
  // server.
  recovery_timing().polls = 200;
  powershell_.install();
  // The "tunnel" comes up once the script has been started.
  std::unique_ptr<ScriptedOllama> tunnel;
  std::thread bring_up([&] {
    if (powershell_.wait_started(60)) tunnel = std::make_unique<ScriptedOllama>(port);
  });
  Json answer;
  try {
    answer = ollama_request_json("/api/tags");
  } catch (...) {
    // Destroying a thread that is still joinable ends the process, so it is joined before the
    // exception goes on.
    bring_up.join();
    throw;
  }
  bring_up.join();
  EXPECT_EQ(answer, (Json{{"models", Json::array()}}));
  EXPECT_EQ(powershell_.args(),
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                      (scratch_ / "tunnel.ps1").string(), "-ListenAddress", "127.0.0.1", "-LocalPort",
                                      std::to_string(port)}));
  ASSERT_TRUE(tunnel);
  // Only the resend is counted; the refused attempt reached no server.
  EXPECT_EQ(tunnel->requests_to("/api/tags").size(), 1u);
  // The script's output is appended to the two log files in the app root.
  fs::path logs = settings().dirs.app_root / "logs";
  // The script prints after recording its arguments, so the request may finish before its output
  // is in the logs. This waits up to about four seconds.
  auto wait_for_text = [](const fs::path& file, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(file) && test::read_text(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(wait_for_text(logs / "local-morva-auto-tunnel.out.log", "tunnel starting"));
  EXPECT_TRUE(wait_for_text(logs / "local-morva-auto-tunnel.err.log", "tunnel warning"));
}

TEST_F(RecoveryTest, ConcurrentRecoveriesStartTheScriptOnce) {
  int port = test::free_port();
  configure("http://127.0.0.1:" + std::to_string(port));
  recovery_timing().polls = 200;
  powershell_.install();
  std::unique_ptr<ScriptedOllama> tunnel;
  std::thread bring_up([&] {
    if (powershell_.wait_started(60)) tunnel = std::make_unique<ScriptedOllama>(port);
  });
  // Integers rather than bools, because vector<bool> packs its elements into shared words and the
  // threads would race on them. The -1 marks a result that was not written.
  std::vector<int> results(4, -1);
  std::vector<std::thread> requests;
  for (int i = 0; i < 4; ++i) requests.emplace_back([&results, i] { results[i] = try_recover_ollama_endpoint(); });
  for (auto& t : requests) t.join();
  bring_up.join();
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(powershell_.starts(), 1u);
}

TEST_F(RecoveryTest, EndpointThatNeverComesBackFailsAfterThePolls) {
  ScriptedOllama server;  // answers every probe with 503
  // More failures are queued than the six probes expected, so an extra probe would also get 503
  // and show up in the count.
  for (int i = 0; i < 10; ++i) server.push_reply("GET", "/api/version", ScriptedReply::error(503, "down"));
  configure(server.base_url());
  powershell_.install();
  EXPECT_FALSE(try_recover_ollama_endpoint());
  EXPECT_TRUE(powershell_.started());
  // One probe before the start, then one per poll.
  EXPECT_EQ(server.requests_to("/api/version").size(), 6u);
}

TEST_F(RecoveryTest, NoStartWithinTheBackOffAfterALaunchThatFailed) {
  int port = test::free_port();
  configure("http://127.0.0.1:" + std::to_string(port));
  powershell_.hide();
  EXPECT_FALSE(try_recover_ollama_endpoint());  // no PowerShell: the start fails
  powershell_.install();
  EXPECT_FALSE(try_recover_ollama_endpoint());  // within 8 seconds: only a probe
  EXPECT_FALSE(powershell_.started());
  // Forgetting the failed launch lifts the back-off, so the next call starts the script although
  // no time has passed.
  reset_tunnel_recovery_state();
  EXPECT_FALSE(try_recover_ollama_endpoint());
  EXPECT_TRUE(powershell_.started());
}

TEST_F(RecoveryTest, RemoteOrScriptlessEndpointsFailAtOnceWithoutStarting) {
  powershell_.install();
  configure("http://10.255.255.1:11434");
  EXPECT_FALSE(try_recover_ollama_endpoint());
  // The first configure() wrote the script, so it has to go before the scriptless case.
  fs::remove(scratch_ / "tunnel.ps1");
  configure("http://127.0.0.1:" + std::to_string(test::free_port()), false);
  EXPECT_FALSE(try_recover_ollama_endpoint());
  EXPECT_FALSE(powershell_.started());
}

TEST_F(RecoveryTest, FailedRecoveryNamesTheTunnelLogInTheHint) {
  int port = test::free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  configure(base);
  powershell_.install();
  try {
    ollama_request_json("/api/version");
    FAIL() << "expected an AppError";
  } catch (const AppError& e) {
    EXPECT_EQ(e.status(), 502);
    std::string message = e.what();
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix
    // check.
    EXPECT_EQ(message.rfind("Ollama endpoint is not reachable at " + base + ": ", 0), 0u) << message;
    std::string hint = ". Auto-reconnect was attempted; check logs/local-morva-auto-tunnel.err.log.";
    EXPECT_EQ(message.substr(message.size() - hint.size()), hint);
  }
  EXPECT_TRUE(powershell_.wait_started(10));
}

}  // namespace
}  // namespace halvane
