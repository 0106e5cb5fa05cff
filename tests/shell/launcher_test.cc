/*
 * Exercises the steps that bring the desktop shell's backend up: choosing a host and port,
 * building the variable list, copying output into logs, and starting the program. The rules for
 * addresses, folders and variables are checked as plain functions, fed by map_env instead of the
 * real environment. The log copier runs against real pipes, and the launch tests run a small shell
 * script in the backend's place. A launch leaves its child and log paths in a BackendState, where
 * each value is reached through with(), which also reports whether its lock is still usable.
 */
#include "shell/launcher.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace halvane::shell {
namespace {

using test::map_env;
using test::read_text;
using test::TempDir;
using test::write_script;
using test::write_text;
using Env = std::vector<std::pair<std::string, std::string>>;

// Loses the order, and for a repeated name keeps the first value, so order and duplicates can only
// be checked on the list itself. Reading a missing name with [] gives an empty text, which is why
// tests for absence use count or find.
std::map<std::string, std::string> as_map(const Env& env) { return {env.begin(), env.end()}; }

// Holds a listening socket on 127.0.0.1:port for the life of the object.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Both calls must succeed. If another program already has the port, ok stays false and the
    // caller moves on to another one.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  }
  ~PortHolder() { ::close(fd); }
  // Member initializers run before the constructor body, so this false does not overwrite the
  // result stored there, although it is written further down.
  bool ok = false;
};

TEST(ListeningHost, DefaultAndWildcard) {
  EXPECT_EQ(listening_host(AppConfig{}), "127.0.0.1");
  AppConfig star;
  star.app_host = "*";
  EXPECT_EQ(listening_host(star), "0.0.0.0");
  AppConfig named;
  named.app_host = "localhost";
  EXPECT_EQ(listening_host(named), "localhost");
}

TEST(InterfaceAddress, WildcardIsShownOnLoopback) {
  EXPECT_EQ(interface_address("127.0.0.1", 18787), "http://127.0.0.1:18787");
  EXPECT_EQ(interface_address("0.0.0.0", 18790), "http://127.0.0.1:18790");
  EXPECT_EQ(interface_address("localhost", 9000), "http://localhost:9000");
}

TEST(SessionToken, NewForEveryStartAndGivenToThePageInTheFragment) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string token = new_session_token();
    // 64 hexadecimal digits carry 32 bytes.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  // The set drops repeats, so a size of 20 proves that all the tokens differ.
  EXPECT_EQ(seen.size(), 20u);
  // A browser does not send the fragment in its requests, so the token stays out of the request
  // line.
  EXPECT_EQ(interface_address_with_token("http://127.0.0.1:18787", "ab12"), "http://127.0.0.1:18787/#token=ab12");
  EXPECT_EQ(interface_address_with_token("http://127.0.0.1:18787", ""), "http://127.0.0.1:18787");
}

TEST(ChoosePort, FirstFreeCandidateCountingUp) {
  std::vector<std::uint16_t> tried;
  // The probe is passed in, so no socket is opened here and the exact order of attempts can be
  // recorded.
  auto port = choose_port(18787, [&](std::uint16_t p) {
    tried.push_back(p);
    return p == 18790;
  });
  EXPECT_EQ(port, 18790);
  EXPECT_EQ(tried, (std::vector<std::uint16_t>{18787, 18788, 18789, 18790}));
}

// The search makes 80 attempts in all. From 65530 only six distinct ports remain, and the other 74
// attempts stay at 65535 instead of wrapping round to 0 in the 16-bit type.
TEST(ChoosePort, NearTheTopTriesThePortsLeftThenTheLastOneAgain) {
  std::vector<std::uint16_t> tried;
  auto port = choose_port(65530, [&](std::uint16_t p) {
    tried.push_back(p);
    return false;
  });
  EXPECT_FALSE(port);
  ASSERT_EQ(tried.size(), 80u);
  EXPECT_EQ(std::vector<std::uint16_t>(tried.begin(), tried.begin() + 6),
            (std::vector<std::uint16_t>{65530, 65531, 65532, 65533, 65534, 65535}));
  for (size_t i = 6; i < tried.size(); ++i) EXPECT_EQ(tried[i], 65535) << i;  // 74 more times
}

TEST(CanListen, TakenPortIsSkippedAndTheNextFreeOneChosen) {
  // Find a port whose successor is free too, then take the first.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::uint16_t base = test::unused_port();
    // Leaves room above the base, so base + 1 is still a valid port.
    if (base >= 65000) continue;
    PortHolder taken(base);
    // Other programs can take either port at any moment, so a failed pair only costs one attempt.
    // The holder is destroyed on continue, which frees its port.
    if (!taken.ok || !can_listen("127.0.0.1", static_cast<std::uint16_t>(base + 1))) continue;
    EXPECT_FALSE(can_listen("127.0.0.1", base));
    auto port = choose_port(base, [](std::uint16_t p) { return can_listen("127.0.0.1", p); });
    EXPECT_EQ(port, base + 1);
    // The trial socket was closed again: the port is still free for the backend.
    EXPECT_TRUE(can_listen("127.0.0.1", *port));
    // One good pair is enough. The skip below is reached only when all 20 attempts failed.
    return;
  }
  GTEST_SKIP() << "no pair of free loopback ports found";
}

TEST(CanListen, UnresolvableHostFails) {
  // The .invalid domain is reserved and never resolves, so this does not depend on the network's
  // name server.
  EXPECT_FALSE(can_listen("no-such-host.invalid", 18787));
  // Port 0 asks the system for any free port, so this succeeds whatever else is listening.
  EXPECT_TRUE(can_listen("0.0.0.0", 0));
}

TEST(UserDataDir, OwnVariableThenTheSystemRule) {
  EXPECT_EQ(user_data_dir(map_env({{"MORVA_LITE_USER_DATA_DIR", " /data "}, {"HOME", "/h"}}), Platform::Linux),
            fs::path(" /data "));  // used untrimmed
  EXPECT_EQ(user_data_dir(map_env({{"MORVA_LITE_USER_DATA_DIR", "~/d"}, {"HOME", "/h"}}), Platform::Linux),
            fs::path("/h/d"));  // "~" means the home folder, as for the backend
  EXPECT_EQ(user_data_dir(map_env({{"MORVA_LITE_USER_DATA_DIR", " \t"}, {"HOME", "/h"}}), Platform::Linux),
            fs::path("/h/.local/share/halvane"));  // blanks only: ignored
  EXPECT_EQ(user_data_dir(map_env({{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}), Platform::Linux),
            fs::path("/xdg/halvane"));
  // An empty XDG_DATA_HOME counts as unset; otherwise the result would be a path without a base
  // folder.
  EXPECT_EQ(user_data_dir(map_env({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}), Platform::Linux),
            fs::path("/h/.local/share/halvane"));
  // XDG_DATA_HOME is a Linux rule and is ignored on macOS even when it is set.
  EXPECT_EQ(user_data_dir(map_env({{"HOME", "/Users/u"}, {"XDG_DATA_HOME", "/xdg"}}), Platform::MacOS),
            fs::path("/Users/u/Library/Application Support/Halvane"));
  EXPECT_EQ(user_data_dir(map_env({{"APPDATA", "C:/AppData"}, {"HOME", "/h"}}), Platform::Windows),
            fs::path("C:/AppData/Halvane"));
}

TEST(UpdateStyle, BundleOnMacAppImageOnLinuxElseTheAppFolder) {
  auto none = map_env({});
  // The bundle is found by walking up from the program, and its extension matches in any letter
  // case. The app folder "/x" plays no part once a bundle is found.
  auto mac = update_style(Platform::MacOS, fs::path("/Applications/Halvane.APP/Contents/MacOS/Halvane"), "/x", none);
  EXPECT_EQ(mac.style, "macos-app");
  EXPECT_EQ(mac.target, fs::path("/Applications/Halvane.APP"));
  // A name that begins with its only dot has no extension.
  auto dotted = update_style(Platform::MacOS, fs::path("/opt/.app/Halvane"), "/opt/app", none);
  EXPECT_EQ(dotted.style, "directory");
  EXPECT_EQ(dotted.target, fs::path("/opt/app"));
  // Without a known program path there is nothing to search for a bundle, so the app folder is
  // used.
  auto unknown = update_style(Platform::MacOS, std::nullopt, "/opt/app", none);
  EXPECT_EQ(unknown.style, "directory");

  // An AppImage runs from a temporary mount, so the target has to be the image file named by
  // APPIMAGE, not the folder the program runs in.
  auto image = update_style(Platform::Linux, fs::path("/tmp/.mount_x/Halvane"), "/tmp/.mount_x",
                            map_env({{"APPIMAGE", "/home/u/Halvane.AppImage"}}));
  EXPECT_EQ(image.style, "linux-appimage");
  EXPECT_EQ(image.target, fs::path("/home/u/Halvane.AppImage"));
  auto plain = update_style(Platform::Linux, fs::path("/opt/x.app/Halvane"), "/opt/halvane", none);
  EXPECT_EQ(plain.style, "directory");  // bundles mean nothing on Linux
  EXPECT_EQ(plain.target, fs::path("/opt/halvane"));
}

// The values are given by position: configuration, host, port, data folder, app folder, shell
// process id, update style. The port and the id come back as text in the variable list, and "/app"
// appears twice, as the base of the version file and as the update target.
LaunchInputs inputs(AppConfig config = {}) {
  return LaunchInputs{config, "127.0.0.1", 18787, "/data", "/app", 4242, {"directory", "/app"}};
}

TEST(BackendEnvironment, DefaultsInOrder) {
  Env env = backend_environment(inputs(), map_env({{"HOME", "/home/u"}}));
  Env expected = {
      {"MORVA_LITE_HOST", "127.0.0.1"},
      {"MORVA_LITE_PORT", "18787"},
      {"MORVA_LITE_USER_DATA_DIR", "/data"},
      {"MORVA_LITE_STATE_DIR", "/data/runtime"},
      {"MORVA_LITE_VERSION_FILE", "/app/app-version.json"},
      {"MORVA_LITE_WORKSPACE", "/home/u"},
      {"MORVA_LITE_MODEL", "qwen3-coder:30b-a3b-q4_K_M"},
      {"MORVA_LITE_VISION_MODEL", "llama3.2-vision:11b"},
      {"MORVA_LITE_UPDATE_MANIFEST_URL", kDefaultUpdateManifestUrl},
      {"OLLAMA_BASE_URL", kDefaultEndpoint},
      {"HALVANE_ENDPOINT_SOURCE", "default"},
      {"HALVANE_DESKTOP_RUNTIME", "wharf"},
      {"HALVANE_DESKTOP_PID", "4242"},
      {"MORVA_LITE_ALLOW_COMMANDS", "0"},
      {"MORVA_LITE_FULL_ACCESS", "0"},
      {"HALVANE_UPDATE_STYLE", "directory"},
      {"HALVANE_UPDATE_TARGET", "/app"},
      {"HALVANE_NO_TUNNEL", "1"},
      {"HALVANE_SKIP_PULL", "1"},
  };
  // Compares the whole list, so a changed order, a repeated name or an extra variable fails too.
  // With no keys configured, neither API key variable may appear at all.
  EXPECT_EQ(env, expected);
  EXPECT_TRUE(std::string(kDefaultUpdateManifestUrl).ends_with("/halvane-updates/manifest.json"));
  EXPECT_TRUE(std::string(kDefaultEndpoint).starts_with("https://"));
}

TEST(BackendEnvironment, ShellVariablesPassThroughEvenEmpty) {
  // For these variables an empty value counts as set and replaces the default. Values are not
  // interpreted either: "yes" is handed over as it is, not turned into "1".
  auto env = as_map(backend_environment(inputs(), map_env({{"HOME", "/home/u"},
                                                           {"MORVA_LITE_WORKSPACE", ""},
                                                           {"MORVA_LITE_MODEL", "m:1"},
                                                           {"MORVA_LITE_ALLOW_COMMANDS", "yes"},
                                                           {"MORVA_LITE_FULL_ACCESS", ""}})));
  EXPECT_EQ(env["MORVA_LITE_WORKSPACE"], "");
  EXPECT_EQ(env["MORVA_LITE_MODEL"], "m:1");
  EXPECT_EQ(env["MORVA_LITE_ALLOW_COMMANDS"], "yes");
  EXPECT_EQ(env["MORVA_LITE_FULL_ACCESS"], "");
}

TEST(BackendEnvironment, ConfigurationValues) {
  AppConfig c;
  c.vision_model = "vm";
  c.update_manifest_url = "";
  c.endpoint = "";
  c.wireguard_endpoint = "http://wg:11434";
  // use_wireguard is not set yet, so the WireGuard address is ignored and the empty endpoint is
  // the one passed on.
  auto plain = as_map(backend_environment(inputs(c), map_env({})));
  EXPECT_EQ(plain["MORVA_LITE_VISION_MODEL"], "vm");
  EXPECT_EQ(plain["MORVA_LITE_UPDATE_MANIFEST_URL"], "");
  EXPECT_EQ(plain["OLLAMA_BASE_URL"], "");  // empty is passed on; the backend falls back itself

  c.use_wireguard = true;
  c.no_tunnel = false;
  c.skip_pull = false;
  auto wg = as_map(backend_environment(inputs(c), map_env({})));
  EXPECT_EQ(wg["OLLAMA_BASE_URL"], "http://wg:11434");
  EXPECT_EQ(wg["HALVANE_NO_TUNNEL"], "1");  // WireGuard implies no tunnel
  // A flag that is off is left out, not sent as "0".
  EXPECT_FALSE(wg.count("HALVANE_SKIP_PULL"));

  c.wireguard_endpoint.reset();
  // With WireGuard on but no address for it, the WireGuard default is used, not the empty ordinary
  // endpoint still set in c.
  EXPECT_EQ(as_map(backend_environment(inputs(c), map_env({})))["OLLAMA_BASE_URL"], kDefaultWireguardEndpoint);

  c.use_wireguard = false;
  // no_tunnel is still false from the step above, so with WireGuard off nothing asks for the
  // variable any more.
  EXPECT_FALSE(as_map(backend_environment(inputs(c), map_env({}))).count("HALVANE_NO_TUNNEL"));
}

TEST(BackendEnvironment, TheModelServerComesFromTheFileThenTheEnvironmentThenTheDefault) {
  struct Case {
    std::optional<std::string> in_file;
    std::optional<std::string> exported;
    std::string expected;
    std::string source;  // told to the backend for its settings page
  } cases[] = {
      {std::nullopt, std::nullopt, kDefaultEndpoint, "default"},
      {std::nullopt, "http://127.0.0.1:11434", "http://127.0.0.1:11434", "environment"},
      {std::nullopt, "  ", kDefaultEndpoint, "default"},  // a blank export says nothing
      {"http://gpu:11434", "http://127.0.0.1:11434", "http://gpu:11434", "desktop_config"},
      {"", "http://127.0.0.1:11434", "", "desktop_config"},  // the file's own empty value still wins
  };
  for (const auto& k : cases) {
    AppConfig c;
    c.endpoint = k.in_file;
    std::map<std::string, std::string> vars = {{"HOME", "/home/u"}};
    // Left out of the map when there is no export, so that unset and blank are tested as two
    // different cases.
    if (k.exported) vars["OLLAMA_BASE_URL"] = *k.exported;
    auto env = as_map(backend_environment(inputs(c), map_env(vars)));
    EXPECT_EQ(env["OLLAMA_BASE_URL"], k.expected) << k.in_file.value_or("(none)") << " / " << k.exported.value_or("(none)");
    EXPECT_EQ(env["HALVANE_ENDPOINT_SOURCE"], k.source) << k.in_file.value_or("(none)");
  }
}

// The choice between the two model keys is made by presence, and only the chosen one is tested for
// blanks. With modelApiKey " " and apiKey "ak", the blank one is chosen and then dropped, so no
// key is sent at all.
TEST(BackendEnvironment, ApiKeysOnlyWhenTheyHoldSomething) {
  struct Case {
    std::optional<std::string> model_key, api_key, search_key;
    std::optional<std::string> want_model, want_search;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"mk", "ak", "sk", "mk", "sk"},
      {std::nullopt, " ak ", std::nullopt, " ak ", std::nullopt},  // untrimmed
      {" ", "ak", " \t", std::nullopt, std::nullopt},               // blank modelApiKey hides apiKey
      {"", "ak", "", std::nullopt, std::nullopt},
      {"\u00a0\u3000", std::nullopt, "\u2003", std::nullopt, std::nullopt},  // Unicode blanks
  };
  for (const auto& k : cases) {
    AppConfig c;
    c.model_api_key = k.model_key;
    c.api_key = k.api_key;
    c.web_search_api_key = k.search_key;
    auto env = as_map(backend_environment(inputs(c), map_env({})));
    // Tells a missing variable from an empty one, which reading with [] could not do.
    auto get = [&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(get("MORVA_LITE_MODEL_API_KEY"), k.want_model) << k.model_key.value_or("<none>");
    EXPECT_EQ(get("WEB_SEARCH_API_KEY"), k.want_search) << k.search_key.value_or("<none>");
  }
}

TEST(EmptyLogFile, CreatesFoldersAndTruncates) {
  TempDir dir;
  fs::path log = dir / "a/b/out.log";
  empty_log_file(log);
  EXPECT_TRUE(fs::exists(log));
  write_text(log, "old run\n");
  empty_log_file(log);
  EXPECT_EQ(fs::file_size(log), 0u);
}

// Feeds `data` through pipe_log on its own thread and returns the log.
std::string piped(const std::string& data, const std::string& existing = "") {
  TempDir dir;
  fs::path log = dir / "x.log";
  if (!existing.empty()) write_text(log, existing);
  int fds[2];
  // ASSERT macros return without a value, so they cannot be used in a function that returns a
  // string.
  EXPECT_EQ(::pipe(fds), 0);
  // The reader has to run before anything is written: a pipe holds a limited amount, and a larger
  // text would block the writer forever.
  std::thread copier(pipe_log, fds[0], log);
  for (size_t i = 0; i < data.size(); i += 5000) {  // written in pieces that split lines
    // A write to a blocking pipe takes the whole piece, so stepping by 5000 skips nothing. The
    // last piece is whatever is left.
    ssize_t n = ::write(fds[1], data.data() + i, std::min<size_t>(5000, data.size() - i));
    EXPECT_GT(n, 0);
  }
  ::close(fds[1]);
  // pipe_log ends when the stream does, so the write end has to be closed before this join or it
  // would never return. Only after it is the log complete.
  copier.join();
  return read_text(log);
}

TEST(PipeLog, CopiesLinesUnchangedAndAppends) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + " Кириллица\r\n";
  // The pieces of 5000 bytes can also end inside a two-byte Cyrillic letter, which must not be
  // mistaken for invalid text. The carriage returns stay as well.
  EXPECT_EQ(piped(big), big);
  EXPECT_EQ(piped("a\nno line end at the end"), "a\nno line end at the end");
  // The log is opened for appending. Clearing out an earlier run is the job of empty_log_file.
  EXPECT_EQ(piped("new\n", "kept\n"), "kept\nnew\n");
  EXPECT_EQ(piped(std::string(20000, 'x') + "\n"), std::string(20000, 'x') + "\n");  // longer than the buffer
}

TEST(PipeLog, ReplacesInvalidUtf8AndReadsToTheEnd) {
  // The byte FF can never occur in UTF-8 and becomes U+FFFD, written as EF BF BD. The line after
  // it shows that copying goes on.
  EXPECT_EQ(piped("good\nbad \xFF\nstill copied\n"), "good\nbad \xEF\xBF\xBD\nstill copied\n");
  // An invalid last line without a line end, and a long invalid line split across reads.
  std::string long_line = std::string(9000, 'x') + "\xC3" + std::string(9000, 'y') + "\n";
  // C3 expects a second byte but meets "y", so it alone is replaced and the "y" stays. The two
  // bytes at the end are the start of a three-byte character and together give one replacement.
  EXPECT_EQ(piped(long_line + "tail \xE2\x82"),
            std::string(9000, 'x') + "\xEF\xBF\xBD" + std::string(9000, 'y') + "\ntail \xEF\xBF\xBD");
}

TEST(PipeLog, UnopenableLogClosesTheStream) {
  TempDir dir;
  fs::create_directory(dir / "is-a-folder");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Called on this thread with the write end still open, so an attempt to read would hang the
  // test. It has to give up as soon as the log cannot be opened.
  pipe_log(fds[0], dir / "is-a-folder");
  // The read end is closed, so writing fails with a broken pipe.
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored the failed write returns -1; by default the signal would end the whole
  // test program.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  ::close(fds[1]);
}

// An app folder whose backend is a script: prints its environment, working
// folder and one error line, then waits to be killed.
struct FakeApp {
  TempDir dir;
  fs::path app() const { return dir / "app"; }
  fs::path data() const { return dir / "data"; }
  explicit FakeApp(const std::string& body) { write_script(app() / "backend/halvane-backend", body); }
  StartEnvironment start_env(std::map<std::string, std::string> env = {}) const {
    // emplace leaves an existing entry alone, so a test can pass its own data folder or home and
    // these are only defaults.
    env.emplace("MORVA_LITE_USER_DATA_DIR", data().string());
    env.emplace("HOME", (dir / "home").string());
    StartEnvironment se;
    se.env = map_env(env);
    se.working_dir = dir.path();
    // The folder of this path is a candidate for the app folder, which is how the script is found.
    // The file itself is never created.
    se.executable = app() / "Halvane";
    se.shell_pid = 777;
    // Every port counts as free, so the launch takes the configured one without opening a socket.
    se.try_port = [](const std::string&, std::uint16_t) { return true; };
    return se;
  }
};

// Looks every 20 ms, up to 500 times, so it waits about ten seconds at most. On a timeout it
// returns what is there, and the caller's comparison then shows how far the output got.
std::string wait_for_text(const fs::path& file, const std::string& needle) {
  for (int i = 0; i < 500; ++i) {
    std::string text = read_text(file);
    if (text.find(needle) != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return read_text(file);
}

TEST(LaunchBackend, StartsTheProgramWithItsEnvironmentAndLogs) {
  // The final exec turns the shell into sleep under the same process id, so killing the recorded
  // child leaves no second process behind.
  FakeApp fake(
      "echo \"host=$MORVA_LITE_HOST port=$MORVA_LITE_PORT pid=$HALVANE_DESKTOP_PID\"\n"
      "echo \"cwd=$(pwd) args=$#\"\n"
      "echo \"inherited=$HALVANE_SHELL_INHERITED\"\n"
      "echo 'to stderr' >&2\n"
      "echo done\n"
      "exec sleep 60\n");
  write_text(fake.app() / "halvane.desktop.json", R"({"appPort": 9123})");
  fs::path logs = fake.data() / "logs";
  write_text(logs / "wharf-backend.out.log", "previous run\n");
  ::setenv("HALVANE_SHELL_INHERITED", "yes", 1);

  BackendState state;
  // The inherited variable is set in this process's real environment, not in map_env, so it shows
  // that the child gets the shell's environment plus the built list. It is removed before the
  // first ASSERT, which could leave the test early.
  auto result = launch_backend(state, fake.start_env());
  ::unsetenv("HALVANE_SHELL_INHERITED");
  ASSERT_TRUE(std::holds_alternative<StartedBackend>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<StartedBackend>(result).ui_url, "http://127.0.0.1:9123");

  // "done" is the last line on standard output, so once it is there the earlier ones are too.
  std::string out = wait_for_text(logs / "wharf-backend.out.log", "done\n");
  EXPECT_EQ(out, "host=127.0.0.1 port=9123 pid=777\ncwd=" + fake.app().string() +
                     " args=0\ninherited=yes\ndone\n");  // the previous run's lines are gone
  // The error stream has its own log and may arrive later, so it is waited for separately.
  EXPECT_EQ(wait_for_text(logs / "wharf-backend.err.log", "\n"), "to stderr\n");

  pid_t pid = -1;
  // with() returns true when the lock is usable. The ASSERT inside only leaves the lambda, not the
  // test.
  EXPECT_TRUE(state.child.with([&](auto& child) {
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_FALSE(child->try_wait());  // still running
    EXPECT_EQ(::getpgid(pid), pid);   // leads its own process group
  }));
  state.stdout_log.with([&](auto& p) { EXPECT_EQ(p, logs / "wharf-backend.out.log"); });
  state.stderr_log.with([&](auto& p) { EXPECT_EQ(p, logs / "wharf-backend.err.log"); });
  // Releasing the child does not stop it, so without this kill the script would sleep on for a
  // minute. The wait also confirms which signal ended it.
  state.child.with([](auto& child) {
    child->kill();
    EXPECT_EQ(child->wait().signal, SIGKILL);
  });
}

TEST(LaunchBackend, FailureMessages) {
  TempDir empty;
  StartEnvironment none;
  none.env = map_env({{"HOME", empty.path().string()}});
  // No program path is given and the folder is empty, so no candidate holds a backend.
  none.working_dir = empty.path();
  BackendState state;
  auto r = launch_backend(state, none);
  EXPECT_EQ(std::get<std::string>(r), "Bundled Halvane backend was not found.");

  FakeApp fake("exit 0\n");
  write_text(fake.app() / "halvane.desktop.json", R"({"appPort": 65530})");
  // The app folder is found this time, and the launch fails at the next step, where every port is
  // refused.
  auto busy = fake.start_env();
  busy.try_port = [](const std::string&, std::uint16_t) { return false; };
  EXPECT_EQ(std::get<std::string>(launch_backend(state, busy)), "No free local port was found near 65530.");

  write_text(fake.dir / "blocker", "a file where the data folder should be");
  // The data folder path is an ordinary file, so no logs folder can be made inside it. Only the
  // start of the message is compared, since the rest is the system's wording.
  auto blocked = fake.start_env({{"MORVA_LITE_USER_DATA_DIR", (fake.dir / "blocker").string()}});
  EXPECT_TRUE(std::get<std::string>(launch_backend(state, blocked)).starts_with("Cannot create log directory: "));

  // The file still exists, so the search finds it, and only running it fails for lack of the
  // execute permission.
  fs::permissions(fake.app() / "backend/halvane-backend", fs::perms::owner_read | fs::perms::owner_write);
  auto denied = launch_backend(state, fake.start_env());
  EXPECT_EQ(std::get<std::string>(denied), "Cannot start Halvane backend through " +
                                               (fake.app() / "backend/halvane-backend").string() +
                                               ": Permission denied");
  // The same state went through all four failed launches, so this covers each of them.
  EXPECT_TRUE(state.child.with([](auto& child) { EXPECT_FALSE(child); }));  // nothing recorded
}

TEST(LaunchBackend, PoisonedLocksAreReported) {
  // $$ is the shell's process id and exec keeps it, so the file lists the ids of the running
  // backends. Both launches below share this data folder and append to the same file.
  FakeApp fake("echo $$ >> \"$MORVA_LITE_USER_DATA_DIR/pids\"\nexec sleep 60\n");
  BackendState state;
  // An exception thrown inside with() reaches the caller and leaves the lock poisoned for later
  // users.
  EXPECT_THROW(state.child.with([](auto&) { throw std::runtime_error("boom"); }), std::runtime_error);
  auto r = launch_backend(state, fake.start_env());
  // By now the program has been started; only recording it failed. That is why its id has to be
  // read from the file.
  EXPECT_EQ(std::get<std::string>(r), "Backend lock poisoned");

  BackendState logs_poisoned;
  EXPECT_THROW(logs_poisoned.stdout_log.with([](auto&) { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(std::get<std::string>(launch_backend(logs_poisoned, fake.start_env())), "Log lock poisoned");
  EXPECT_TRUE(logs_poisoned.child.with([](auto& child) { EXPECT_TRUE(child); }));  // recorded before the log lock

  // The first backend was released without being stopped: it still runs. End both by their ids.
  std::string pids = wait_for_text(fake.data() / "pids", "\n");
  // The first wait ends at one line, but the second script may not have written yet. This allows
  // up to 250 further looks, about five seconds, for the second line.
  for (int i = 0; i < 250 && std::count(pids.begin(), pids.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pids = read_text(fake.data() / "pids");
  }
  std::istringstream in(pids);
  int count = 0;
  for (long pid; in >> pid; ++count) {
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "backend " << pid << " is still running";
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  // Confirms that both launches got as far as running the script, although each reported an error.
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace halvane::shell
