/*
 * Checks how the shell starts, watches and stops its backend process, from parsing the probe URL
 * up to a complete start. The tests of single functions talk to a ScriptedServer on loopback; the
 * Fixture tests fill a BackendState by hand with a child process and log paths; the StartFixture
 * tests let start_halvane run a shell script as the backend. HTTP answers come from the server
 * inside the test process, not from that script, so process behaviour and probe result can be
 * chosen separately. Many failures are compared as exact text, so rewording a message means
 * changing its test.
 */
#include "shell/supervisor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace halvane::shell {
namespace {

using namespace std::chrono_literals;
using test::map_env;
using test::read_text;
using test::ScriptedServer;
using test::TempDir;
using test::write_script;
using test::write_text;

// ---- URLs ----

TEST(ParseUrl, PartsAndDefaultPorts) {
  struct Case {
    const char* text;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:18787/api/config", "127.0.0.1", 18787, "/api/config"},
      {"http://127.0.0.1:18787", "127.0.0.1", 18787, "/"},
      {"HTTP://localhost/x?y=1#z", "localhost", 80, "/x"},
      {"https://u:p@example.org/", "example.org", 443, "/"},
      {"ws://h/", "h", 80, "/"},
      {"wss://h/", "h", 443, "/"},
      {"ftp://h/f", "h", 21, "/f"},
      {"http://[::1]:9/p", "[::1]", 9, "/p"},
      {"http://h:/p", "h", 80, "/p"},
      {"gopher://h/", "h", std::nullopt, "/"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.text);
    // The error text is read only when the assertion fails, because gtest evaluates the streamed
    // part just then. Read on success, std::get would throw, as the variant holds a Url.
    ASSERT_TRUE(std::holds_alternative<Url>(parsed)) << c.text << ": " << std::get<std::string>(parsed);
    const Url& u = std::get<Url>(parsed);
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port_or_known_default(), c.port) << c.text;
    EXPECT_EQ(u.path, c.path) << c.text;
  }
}

TEST(ParseUrl, Errors) {
  // Covers a missing scheme, a missing host, a port above 65535, a port with a letter in it and an
  // IPv6 bracket that is never closed. Each must give the error string, not a partly filled Url.
  for (const char* bad : {"", "127.0.0.1:80", "/api/config", "http://", "http://:80/", "http://h:99999/",
                          "http://h:8a/", "http://[::1/"})
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_url(bad))) << bad;
}

// ---- The probe ----

std::string reply(const std::string& status_line) {
  return status_line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(Probe, StatusesFrom200To499AreReady) {
  // The neighbours of both bounds are here: 199 and 500 fail while 499 passes. The odd rows fix
  // how the number is read: extra spaces, a plus sign and a leading zero are accepted, a minus
  // sign is not, and an answer without a number or without any bytes is simply not ready.
  struct Case {
    std::string answer;
    bool ready;
  } cases[] = {
      {reply("HTTP/1.1 404 Not Found"), true},
      {reply("HTTP/1.1 200 OK"), true},
      {reply("HTTP/1.0 499 Whatever"), true},
      {reply("HTTP/1.1 +204 No Content"), true},
      {"HTTP/1.1   302\r\n\r\n", true},
      {reply("HTTP/1.1 500 Internal Server Error"), false},
      {reply("HTTP/1.1 199 Early"), false},
      {reply("HTTP/1.1 503 Busy"), false},
      {reply("HTTP/1.1 abc Nope"), false},
      {reply("HTTP/1.1 -404 Nope"), false},
      {reply("HTTP/1.1 0404 Leading zero"), true},
      {"HTTP/1.1\r\n\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.answer);
    ProbeResult r = probe_once("http://127.0.0.1:" + std::to_string(server.port()) + "/api/config", 3000ms);
    EXPECT_EQ(r.ready, c.ready) << c.answer;
    EXPECT_FALSE(r.error) << c.answer << " -> " << r.error.value_or("");  // answers leave the last error alone
  }
}

TEST(Probe, SendsRawGetWithLoopbackHostHeader) {
  ScriptedServer server(reply("HTTP/1.1 404 Not Found"));
  std::string port = std::to_string(server.port());
  EXPECT_TRUE(probe_once("http://127.0.0.1:" + port + "/api/config", 3000ms).ready);
  // No waiting is needed before this check: the server stores a request before it sends the
  // answer, so once the probe has its answer the request is in the list.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                      "\r\nConnection: close\r\n\r\n");
}

TEST(Probe, Failures) {
  // The port was bound and released again, so connecting to it is refused at once and does not run
  // into the time limit.
  std::uint16_t closed = test::unused_port();
  ProbeResult refused = probe_once("http://127.0.0.1:" + std::to_string(closed) + "/api/config", 3000ms);
  EXPECT_FALSE(refused.ready);
  EXPECT_EQ(refused.error, "Connection refused");

  // These three never reach the network. The gopher URL parses, as the URL test shows, but yields
  // no port to connect to; the other two stop at a missing host and at a port out of range.
  EXPECT_EQ(probe_once("gopher://127.0.0.1/x", 3000ms).error, "URL has no port");
  EXPECT_EQ(probe_once("mailto:someone", 3000ms).error, "URL has no host");
  EXPECT_EQ(probe_once("http://127.0.0.1:99999/", 3000ms).error, "invalid port number");

  // The byte 0xFF cannot occur in UTF-8, so the answer is rejected as a whole although its status
  // is 200.
  ScriptedServer not_utf8("HTTP/1.1 200 \xFF\r\n\r\n");
  ProbeResult bad = probe_once("http://127.0.0.1:" + std::to_string(not_utf8.port()) + "/", 3000ms);
  EXPECT_FALSE(bad.ready);
  EXPECT_EQ(bad.error, "stream did not contain valid UTF-8");
}

TEST(Probe, SilentServerTimesOutAfterThreeSeconds) {
  // The server keeps the connection open without a word, so the probe sees neither data nor an end
  // of stream and only its own 3000 ms limit can finish the read.
  ScriptedServer silent("", /*silent=*/true);
  ProbeResult r = probe_once("http://127.0.0.1:" + std::to_string(silent.port()) + "/api/config", 3000ms);
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.error, "read timed out after 3 seconds waiting for the answer");
}

// ---- Waiting for the server ----

struct Fixture : ::testing::Test {
  TempDir dir;
  // Starts with no child and no log paths in every test, since gtest builds a new fixture object
  // for each. A test adds only what it needs through start_child and record_logs.
  BackendState state;
  fs::path err_log() const { return dir / "logs/wharf-backend.err.log"; }
  fs::path out_log() const { return dir / "logs/wharf-backend.out.log"; }
  // Stores the paths only; it does not create the files. That lets a test tell a log that is
  // recorded but missing from one that exists and is empty.
  void record_logs() {
    state.stderr_log.with([&](auto& p) { p = err_log(); });
    state.stdout_log.with([&](auto& p) { p = out_log(); });
  }
  // Runs the script in the temporary folder, so relative file names in it land there. The process
  // is spawned before the slot's lock is taken, and the lock covers just the move into the slot.
  void start_child(const std::string& script) {
    auto child = ChildProcess::spawn(SpawnSpec{"/bin/sh", {"-c", script}, dir.path(), {}});
    state.child.with([&](auto& slot) { slot = std::move(child); });
  }
  // Tests vary only the total, which is the number that appears in "did not start in 1 seconds".
  static WaitLimits fast(std::chrono::seconds total = 60s) { return WaitLimits{total, 50ms, 3000ms}; }
};

using WaitForServer = Fixture;

TEST_F(WaitForServer, NotFoundCountsAsReady) {
  ScriptedServer server(reply("HTTP/1.1 404 Not Found"));
  EXPECT_EQ(wait_for_server(state, "http://127.0.0.1:" + std::to_string(server.port()) + "/api/config", fast()),
            std::nullopt);
}

TEST_F(WaitForServer, ServerErrorKeepsWaitingUntilTheLimit) {
  ScriptedServer server(reply("HTTP/1.1 500 Internal Server Error"));
  auto failure = wait_for_server(state, "http://127.0.0.1:" + std::to_string(server.port()) + "/api/config", fast(1s));
  // Nothing follows "Last error:" because a 500 is an answer, and answers do not set an error. No
  // log paths were recorded, hence the closing sentence about empty logs.
  EXPECT_EQ(failure, "Local Halvane server did not start in 1 seconds. Last error: \n\nBackend logs are empty.");
  EXPECT_GE(server.requests().size(), 2u);  // it kept asking
}

TEST_F(WaitForServer, SilentServerNamesTheReadTimeOut) {
  ScriptedServer silent("", /*silent=*/true);
  record_logs();
  write_text(err_log(), "");
  write_text(out_log(), "listening\n");
  // The total of one second is shorter than the three seconds a single read may take. The expected
  // text still names the read time-out, so a probe under way is finished and not cut off when the
  // total runs out.
  auto failure = wait_for_server(state, "http://127.0.0.1:" + std::to_string(silent.port()) + "/api/config", fast(1s));
  EXPECT_EQ(failure,
            "Local Halvane server did not start in 1 seconds. Last error: read timed out after 3 seconds waiting "
            "for the answer\n\nstderr:\n\n\nstdout:\nlistening");
}

TEST_F(WaitForServer, NoConnectionNamesTheConnectionError) {
  auto port = std::to_string(test::unused_port());
  auto failure = wait_for_server(state, "http://127.0.0.1:" + port + "/api/config", fast(1s));
  EXPECT_EQ(failure, "Local Halvane server did not start in 1 seconds. Last error: Connection refused\n\n"
                     "Backend logs are empty.");
}

TEST_F(WaitForServer, BackendExitingWithCodeThree) {
  record_logs();
  // The CRLF in this log must come out as a plain line feed, and the last line end must be
  // dropped, as the expected text shows.
  write_text(err_log(), "Traceback line\r\nfatal: port in use\n");
  write_text(out_log(), "Halvane server\n");
  start_child("exit 3");
  auto port = std::to_string(test::unused_port());
  // Uses the full 60 seconds, so the result must come from noticing the exit; running out of time
  // would give a different message.
  auto failure = wait_for_server(state, "http://127.0.0.1:" + port + "/api/config", fast());
  EXPECT_EQ(failure, "Local Halvane server exited before UI startup. Exit code: 3.\n\n"
                     "stderr:\nTraceback line\nfatal: port in use\n\nstdout:\nHalvane server");
}

TEST_F(WaitForServer, BackendKilledBySignalHasUnknownCode) {
  // $$ is the shell's own process id, so the shell kills itself. A process ended by a signal has
  // no exit code, which the message reports as "unknown".
  start_child("kill -9 $$");
  auto port = std::to_string(test::unused_port());
  auto failure = wait_for_server(state, "http://127.0.0.1:" + port + "/api/config", fast());
  EXPECT_EQ(failure, "Local Halvane server exited before UI startup. Exit code: unknown.\n\nBackend logs are empty.");
}

TEST_F(WaitForServer, PoisonedChildLockSkipsTheExitCheck) {
  // An exception thrown inside the callback poisons the lock. The wait can then no longer look at
  // the child, but it must still go on probing and succeed on the 200.
  EXPECT_THROW(state.child.with([](auto&) { throw std::runtime_error("boom"); }), std::runtime_error);
  ScriptedServer server(reply("HTTP/1.1 200 OK"));
  EXPECT_EQ(wait_for_server(state, "http://127.0.0.1:" + std::to_string(server.port()) + "/", fast()), std::nullopt);
}

// ---- Log tails ----

using LogTail = Fixture;

TEST_F(LogTail, LastThirtyTwoLinesOfEachLogStderrFirst) {
  std::string err;
  for (int i = 0; i < 100; ++i) err += "err " + std::to_string(i) + "\n";
  write_text(err_log(), err);
  // Only a carriage return directly before a line feed belongs to the line end. The one closing
  // this text has no line feed after it and therefore stays in the expected tail.
  write_text(out_log(), "one\r\ntwo\n\nlast without line end\r");
  record_logs();
  std::string expected = "stderr:\n";
  for (int i = 68; i < 100; ++i) expected += "err " + std::to_string(i) + (i < 99 ? "\n" : "");
  expected += "\n\nstdout:\none\ntwo\n\nlast without line end\r";
  EXPECT_EQ(read_log_tail(state), expected);
}

TEST_F(LogTail, EmptyLogsStillGiveTheirLabels) {
  write_text(err_log(), "");
  write_text(out_log(), "");
  record_logs();
  // A log that can be read but is empty keeps its label, unlike a missing one. The blank lines are
  // the empty stderr text followed by the separator between the two sections.
  EXPECT_EQ(read_log_tail(state), "stderr:\n\n\nstdout:\n");
}

TEST_F(LogTail, NothingReadableMeansLogsAreEmpty) {
  EXPECT_EQ(read_log_tail(state), "Backend logs are empty.");  // no paths recorded
  record_logs();
  EXPECT_EQ(read_log_tail(state), "Backend logs are empty.");  // files missing
  // One invalid byte discards the whole file, label included. The next step shows that the other
  // log is still reported by itself.
  write_text(err_log(), "bad \xFF byte\n");
  EXPECT_EQ(read_log_tail(state), "Backend logs are empty.");  // not UTF-8
  write_text(out_log(), "fine\n");
  EXPECT_EQ(read_log_tail(state), "stdout:\nfine");
}

TEST_F(LogTail, PoisonedLogLockIsSkippedSilently) {
  write_text(err_log(), "e\n");
  write_text(out_log(), "o\n");
  record_logs();
  EXPECT_THROW(state.stderr_log.with([](auto&) { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(read_log_tail(state), "stdout:\no");
}

// ---- The error page ----

TEST(ErrorPage, ScriptShowsTheMessageAsText) {
  EXPECT_EQ(error_page_script("Line one\n\"quoted\" \\ back\tslash </p><b>Кириллица</b>\x01"),
            "document.body.innerHTML = '<main style=\"max-width:900px;margin:12vh auto;padding:32px;"
            "font:15px Segoe UI,Arial;color:#eee;white-space:pre-wrap\"><h1 style=\"font-size:24px\">"
            "Cannot start Halvane</h1><p></p></main>'; document.querySelector('p').textContent = "
            "\"Line one\\n\\\"quoted\\\" \\\\ back\\tslash </p><b>Кириллица</b>\\u0001\";");
}

TEST(ErrorPage, UnencodableMessageBecomesUnknownError) {
  // 0xFF cannot be encoded in the string literal, so the entire message is replaced, including its
  // readable part.
  EXPECT_TRUE(error_page_script("bad \xFF").ends_with("textContent = \"Unknown error\";"));
}

// Records scripts and addresses in call order instead of showing anything. A returned nullopt
// means success; setting navigate_error makes navigation fail, though the address is still
// recorded.
class FakeWindow : public Window {
 public:
  std::string label() const override { return "main"; }
  std::optional<std::string> eval(const std::string& script) override {
    scripts.push_back(script);
    return std::nullopt;
  }
  std::optional<std::string> navigate(const std::string& url) override {
    urls.push_back(url);
    return navigate_error;
  }
  std::vector<std::string> scripts;
  std::vector<std::string> urls;
  std::optional<std::string> navigate_error;
};

class FakeApp : public App {
 public:
  explicit FakeApp(bool with_window) : App(std::make_shared<StateStore>()) {
    if (with_window) window = std::make_shared<FakeWindow>();
    // The start and stop functions find the backend through the store, so a BackendState has to be
    // registered before either is called with this app.
    store().manage(std::make_shared<BackendState>());
  }
  std::shared_ptr<Window> get_window(const std::string& label) override {
    return label == "main" ? window : nullptr;
  }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  std::shared_ptr<FakeWindow> window;
};

TEST(ErrorPage, ShownInTheMainWindowOnly) {
  FakeApp app(true);
  show_start_error(app, "boom");
  ASSERT_EQ(app.window->scripts.size(), 1u);
  EXPECT_EQ(app.window->scripts[0], error_page_script("boom"));
  FakeApp windowless(false);
  show_start_error(windowless, "boom");  // nothing to show it in: nothing happens
}

// ---- Stopping ----

bool process_gone(pid_t pid) {
  // Polls for about five seconds at most, 250 times 20 ms, because a killed process can take a
  // moment to vanish. It reads /proc since waitpid works only for the caller's own children.
  for (int i = 0; i < 250; ++i) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The stat line has the form "pid (name) state". The name may itself contain a parenthesis, so
    // the last one is searched for, and the state letter stands two characters after it.
    auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z'))
      return true;  // gone, or a zombie waiting for its (new) parent
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(Fixture, StopBackendKillsTheGroupWaitsAndForgets) {
  // The background sleep is a grandchild of the test. Killing only the shell would leave it
  // running, so its end shows that the signal went to the whole group.
  start_child("sleep 60 & echo $! > grandchild; wait");
  fs::path marker = dir / "grandchild";
  for (int i = 0; i < 250 && read_text(marker).empty(); ++i) std::this_thread::sleep_for(20ms);
  pid_t grandchild = static_cast<pid_t>(std::atol(read_text(marker).c_str()));
  ASSERT_GT(grandchild, 0);
  pid_t pid = -1;
  state.child.with([&](auto& child) { pid = child->pid(); });

  stop_backend(state);
  // The inner expectation checks that the slot is empty, the outer one that the callback could be
  // run at all.
  EXPECT_TRUE(state.child.with([](auto& child) { EXPECT_FALSE(child); }));
  errno = 0;
  // With WNOHANG a child still running would give 0 and an unreaped one its pid. Only a child
  // already reaped gives -1 with ECHILD.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already waited for
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(process_gone(grandchild));
  stop_backend(state);  // nothing recorded: nothing happens
}

TEST_F(Fixture, StopBackendAfterTheChildEndedIsQuiet) {
  start_child("exit 0");
  state.child.with([](auto& child) { child->wait(); });
  stop_backend(state);
  EXPECT_TRUE(state.child.with([](auto& child) { EXPECT_FALSE(child); }));
}

TEST_F(Fixture, StopBackendWithPoisonedLockDoesNothing) {
  // With exec the sleep takes over the shell's process id, so the cleanup below reaches the sleep
  // itself.
  start_child("exec sleep 60");
  pid_t pid = -1;
  // The pid has to be copied out before the lock is poisoned, as the slot cannot be used
  // afterwards.
  state.child.with([&](auto& child) { pid = child->pid(); });
  EXPECT_THROW(state.child.with([](auto&) { throw std::runtime_error("boom"); }), std::runtime_error);
  stop_backend(state);
  EXPECT_EQ(::kill(pid, 0), 0);  // still running
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// ---- The whole start ----

struct StartFixture : ::testing::Test {
  TempDir dir;
  fs::path app_dir() const { return dir / "app"; }
  StartEnvironment env() const {
    StartEnvironment se;
    se.env = map_env({{"MORVA_LITE_USER_DATA_DIR", (dir / "data").string()}, {"HOME", dir.path().string()}});
    // The tests put the backend script and halvane.desktop.json beside this path, in the same
    // folder.
    se.executable = app_dir() / "Halvane";
    // Accepts whatever port is asked about, even though a ScriptedServer in this process may
    // already be listening on it.
    se.try_port = [](const std::string&, std::uint16_t) { return true; };
    return se;
  }
  void stop(FakeApp& app) { stop_backend(*app.state<BackendState>()); }
};

// The window opens the interface with the session token the backend got in
// its fragment; every start makes a new one.
TEST_F(StartFixture, ReadyBackendIsShownInTheMainWindow) {
  ScriptedServer server(reply("HTTP/1.1 404 Not Found"));
  const fs::path told = dir / "told-token";
  // The script writes the token to a temporary name and then renames it, so the polling loop below
  // sees either no file or the complete token, never a part.
  write_script(app_dir() / "backend/halvane-backend",
               "printf %s \"$HALVANE_API_TOKEN\" > '" + told.string() + ".tmp'\nmv '" + told.string() + ".tmp' '" +
                   told.string() + "'\nexec sleep 60\n");
  write_text(app_dir() / "halvane.desktop.json", "{\"appPort\": " + std::to_string(server.port()) + "}");
  FakeApp app(true);
  EXPECT_EQ(start_halvane(app, env()), std::nullopt);
  // The probe is answered by the test's own server, so the start can return before the script has
  // written its token.
  for (int i = 0; i < 250 && read_text(told).empty(); ++i) std::this_thread::sleep_for(20ms);
  const std::string token = read_text(told);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(app.window->urls,
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(server.port()) + "/#token=" + token});
  ASSERT_FALSE(server.requests().empty());
  EXPECT_TRUE(server.requests()[0].starts_with("GET /api/config HTTP/1.1\r\n"));
  stop(app);
}

TEST_F(StartFixture, WindowProblemsAfterTheWait) {
  ScriptedServer server(reply("HTTP/1.1 200 OK"));
  write_script(app_dir() / "backend/halvane-backend", "exec sleep 60\n");
  write_text(app_dir() / "halvane.desktop.json", "{\"appPort\": " + std::to_string(server.port()) + "}");

  FakeApp windowless(false);
  // The server answers 200 here, so the wait succeeds and the failure can only come from the
  // missing window.
  EXPECT_EQ(start_halvane(windowless, env()), "Main window was not found");
  stop(windowless);

  FakeApp refusing(true);
  refusing.window->navigate_error = "no web view";
  EXPECT_EQ(start_halvane(refusing, env()), "Cannot open UI: no web view");
  stop(refusing);
}

TEST_F(StartFixture, BackendThatExitsAtOnceGivesItsLogTails) {
  // The script ends only once both lines are in the logs, so the tails are certain to hold them.
  write_script(app_dir() / "backend/halvane-backend",
               "echo starting\necho 'cannot bind' >&2\n"
               "logs=\"$MORVA_LITE_USER_DATA_DIR/logs\"\n"
               "until grep -q starting \"$logs/wharf-backend.out.log\" && "
               "grep -q bind \"$logs/wharf-backend.err.log\"; do sleep 0.05; done\n"
               "exit 3\n");
  FakeApp app(true);
  auto failure = start_halvane(app, env(), WaitLimits{60s, 50ms, 3000ms});
  EXPECT_EQ(failure, "Local Halvane server exited before UI startup. Exit code: 3.\n\n"
                     "stderr:\ncannot bind\n\nstdout:\nstarting");
}

// ---- The backend's readiness signal ----

// The backend says on the pipe named by HALVANE_READY_FD when it listens;
// the probe decides for a backend that does not say (an older one, or one
// that closed the pipe), and a backend that ends first is a failure with its
// log tails, whether or not it touched the pipe.
TEST_F(StartFixture, ReadinessSignalProbeFallbackAndEarlyEnd) {
  // Shared by all cases, so its request list keeps growing. Each case compares the count before
  // and after its own start.
  ScriptedServer answering(reply("HTTP/1.1 200 OK"));
  const std::string nobody = std::to_string(test::unused_port());
  const std::string answers = std::to_string(answering.port());
  const std::string ends =
      "Local Halvane server exited before UI startup. Exit code: 3.\n\nstderr:\n\n\nstdout:\n";  // both logs empty
  const struct {
    const char* name;
    std::string port;  // where the interface is looked for
    // The scripts that close the pipe need eval, because a shell recognises the number before ">"
    // prior to expanding variables. If the variable holds 5, eval turns the text into "exec 5>&-".
    std::string script;
    std::optional<std::string> failure;
    bool probed_ready;  // the answering server saw the probe
  } cases[] = {
      // Nothing answers a probe: only the signal can say ready before the limit.
      {"says ready", nobody, "eval \"echo ready >&$HALVANE_READY_FD\"\nexec sleep 60\n", std::nullopt, false},
      {"says ready late", nobody, "sleep 0.3\neval \"echo ready >&$HALVANE_READY_FD\"\nexec sleep 60\n",
       std::nullopt, false},
      {"closes the pipe without a word", answers, "eval \"exec $HALVANE_READY_FD>&-\"\nexec sleep 60\n", std::nullopt,
       true},
      {"never says", answers, "exec sleep 60\n", std::nullopt, true},
      {"ends before ready", nobody, "exit 3\n", ends, false},
      {"closes the pipe, then ends", nobody, "eval \"exec $HALVANE_READY_FD>&-\"\nsleep 0.2\nexit 3\n", ends, false},
      {"says something else, then ends", nobody, "eval \"echo busy >&$HALVANE_READY_FD\"\nsleep 0.2\nexit 3\n", ends,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(app_dir() / "backend/halvane-backend", c.script);
    write_text(app_dir() / "halvane.desktop.json", "{\"appPort\": " + c.port + "}");
    const size_t probes_before = answering.requests().size();
    FakeApp app(true);
    // A limit the signal beats by far and a probe that never succeeds on
    // `nobody`: without the signal the start would fail.
    auto failure = start_halvane(app, env(), WaitLimits{10s, 50ms, 3000ms});
    EXPECT_EQ(failure, c.failure);
    if (!c.failure) {
      ASSERT_EQ(app.window->urls.size(), 1u);
      EXPECT_TRUE(app.window->urls[0].starts_with("http://127.0.0.1:" + c.port + "/#token=")) << app.window->urls[0];
    } else {
      EXPECT_TRUE(app.window->urls.empty());
    }
    // A case on the unused port cannot add requests here, so a successful start there must be due
    // to the signal. On the answering port a new request shows that the probe was used.
    EXPECT_EQ(answering.requests().size() > probes_before, c.probed_ready);
    stop(app);
  }
}

}  // namespace
}  // namespace halvane::shell
