// The built program under a virtual display of its own: it shows the
// backend's interface, stops the backend when its window closes, asks before
// a close would lose unsaved changes, and shows the error page with the log
// tails when the backend ends at once; the built backend says when it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/child_process.h"
#include "shell/launcher.h"
#include "shell/supervisor.h"
#include "test_util.h"
#include "virtual_display.h"
#include "window_manager.h"

namespace halvane::shell {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_script;
using test::write_text;

const fs::path kAppDir = HALVANE_APP_DIR;

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::optional<ExitStatus> wait_exit(ChildProcess& child, std::chrono::seconds limit) {
  std::optional<ExitStatus> status;
  wait_until([&] { return (status = child.try_wait()).has_value(); }, limit);
  return status;
}

// Starts a program whose output goes to two files.
std::unique_ptr<ChildProcess> start(const SpawnSpec& spec, const fs::path& out, const fs::path& err) {
  auto child = ChildProcess::spawn(spec);
  std::thread(pipe_log, child->take_stdout(), out).detach();
  std::thread(pipe_log, child->take_stderr(), err).detach();
  return child;
}

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = find_on_path("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    fs::create_directories(dir / "control");
    fs::create_directories(dir / "home");
    display_ = std::make_unique<VirtualDisplay>(*xvfb, dir.path(), screen_);
    ASSERT_FALSE(display_->display().empty()) << read_text(dir / "xvfb.err.log");
  }

  void TearDown() override {
    if (shell_ && !shell_->try_wait()) {
      shell_->kill();
      shell_->wait();
    }
  }

  void start_shell(const fs::path& program) {
    SpawnSpec spec{program, {}, dir.path(),
                   {{"DISPLAY", display_->display()},
                    {"HOME", (dir / "home").string()},
                    {"MORVA_LITE_USER_DATA_DIR", (dir / "data").string()},
                    {"MORVA_LITE_WORKSPACE", (dir / "home").string()},
                    {"HALVANE_TEST_CONTROL_DIR", (dir / "control").string()},
                    {"GDK_BACKEND", "x11"},
                    {"NO_AT_BRIDGE", "1"},
                    // In sanitizer builds: the toolkit's own caches are not our leaks.
                    {"LSAN_OPTIONS", "suppressions=" HALVANE_SHELL_TEST_DIR "/toolkit.lsan.supp:print_suppressions=0"},
                    {"TSAN_OPTIONS", "suppressions=" HALVANE_SHELL_TEST_DIR "/toolkit.tsan.supp"}}};
    shell_ = start(spec, dir / "shell.out.log", dir / "shell.err.log");
  }

  // The page's address, title and text, as the window shows them now; with a
  // script (an expression), its value in the page. Null when no answer came.
  nlohmann::json page(const std::string& script = "") {
    // Each request is numbered, so that the answer to an earlier one that
    // comes late is not taken for this one's.
    const int number = ++dumps_;
    const std::string expression =
        script.empty() ? "{url: location.href, title: document.title, text: document.body ? document.body.innerText : ''}"
                       : script;
    fs::path dump = dir / "control/page.json";
    std::error_code ec;
    fs::remove(dump, ec);
    write_text(dir / "control/dump.tmp",
               "JSON.stringify({dump: " + std::to_string(number) + ", value: (" + expression + ")})");
    fs::rename(dir / "control/dump.tmp", dir / "control/dump", ec);
    nlohmann::json answer;
    wait_until(
        [&] {
          if (!fs::exists(dump)) return false;
          answer = nlohmann::json::parse(read_text(dump), nullptr, false);
          if (answer.is_object() && answer.value("dump", 0) == number) return true;
          fs::remove(dump, ec);
          return false;
        },
        10s);
    return answer.is_object() && answer.value("dump", 0) == number ? answer["value"] : nlohmann::json();
  }

  // Waits until the page satisfies `want`; the last page seen.
  nlohmann::json wait_for_page(const std::function<bool(const nlohmann::json&)>& want) {
    nlohmann::json last;
    wait_until(
        [&] {
          last = page();
          return last.is_object() && want(last);
        },
        90s);
    return last;
  }

  // Closes the window from inside, as its close button does, and waits for the program to end.
  std::optional<ExitStatus> close_window() {
    write_text(dir / "control/close", "");
    return wait_exit(*shell_, 30s);
  }

  // Runs xdotool on the virtual display; its standard output, trimmed.
  std::string xdotool(const std::string& args) {
    std::string cmd = "DISPLAY=" + display_->display() + " xdotool " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // The first shown window whose title matches the regular expression, or 0.
  unsigned long find_window(const std::string& title) {
    std::string found = xdotool("search --onlyvisible --name '" + title + "'");
    return found.empty() ? 0 : std::stoul(found.substr(0, found.find('\n')));
  }

  unsigned long wait_for_window(const std::string& title, std::chrono::seconds limit = 30s) {
    unsigned long window = 0;
    wait_until([&] { return (window = find_window(title)) != 0; }, limit);
    return window;
  }

  // Asks the window to close the way a window manager does: the
  // WM_DELETE_WINDOW message of its WM_PROTOCOLS.
  bool ask_to_close(unsigned long window) { return test::ask_window_to_close(display_->display(), window); }

  // The shell's direct child running `program`, if any. The backend keeps
  // its /proc files closed to other processes of the user, its "exe" link
  // among them; its command line, which the shell starts with the program's
  // path, stays readable.
  std::optional<pid_t> child_running(const fs::path& program) {
    std::string tasks = "/proc/" + std::to_string(shell_->pid()) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::istringstream children(read_text(task.path() / "children"));
      for (long pid; children >> pid;) {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::error_code ec2;
        fs::path exe = fs::read_symlink(proc + "/exe", ec2);
        if (ec2) {
          std::string cmdline = read_text(proc + "/cmdline");
          exe = fs::weakly_canonical(cmdline.substr(0, cmdline.find('\0')), ec2);
        }
        if (exe == fs::canonical(program)) return static_cast<pid_t>(pid);
      }
    }
    return std::nullopt;
  }

  static bool process_gone_now(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  }

  static bool process_gone(pid_t pid) {
    return wait_until(
        [&] {
          std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
          auto close = stat.rfind(')');
          return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
        },
        10s);
  }

  // A screenshot once `want` holds for it (the web view draws a moment after
  // the page has loaded); the last one taken otherwise.
  std::unique_ptr<Screenshot> wait_for_screen(const std::function<bool(const Screenshot&)>& want) {
    std::unique_ptr<Screenshot> shot;
    wait_until(
        [&] {
          shot = std::make_unique<Screenshot>(display_->display(), dir.path());
          return shot->ok() && want(*shot);
        },
        30s);
    return shot;
  }

  std::string diagnostics() { return "shell stderr:\n" + read_text(dir / "shell.err.log"); }

  TempDir dir;
  std::string screen_ = "1600x1000x24";  // a screen larger than the window
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<ChildProcess> shell_;
  int dumps_ = 0;
};

TEST_F(ShellWindow, ShowsTheBackendInterfaceAndStopsTheBackendOnClose) {
  start_shell(kAppDir / "Halvane");
  auto shown = wait_for_page([](const nlohmann::json& p) {
    return p.value("url", "").starts_with("http://127.0.0.1:") && p.value("title", "") == "Halvane" &&
           p.value("text", "").find("С чего начнём?") != std::string::npos;
  });
  ASSERT_TRUE(shown.is_object() && shown.value("url", "").starts_with("http://127.0.0.1:"))
      << shown.dump() << "\n" << diagnostics();

  auto backend = child_running(kAppDir / "backend/halvane-backend");
  ASSERT_TRUE(backend) << "no backend below the shell";

  // The window opened the page with the start's session token: the page
  // keeps it and took it out of the address; the backend never printed it.
  const std::string token = read_text(dir / "data/runtime/api-token");
  ASSERT_EQ(token.size(), 65u) << token;
  EXPECT_EQ(shown.value("url", "").find("token"), std::string::npos) << shown.dump();
  EXPECT_EQ(page("localStorage.getItem('halvane.session-token')"), nlohmann::json(token.substr(0, 64)));
  EXPECT_EQ(read_text(dir / "data/logs/wharf-backend.out.log").find(token.substr(0, 64)), std::string::npos);
  EXPECT_EQ(read_text(dir / "data/logs/wharf-backend.err.log").find(token.substr(0, 64)), std::string::npos);

  // The interface in its light theme: the side panel on the left, the
  // message box's panel at the bottom right, the dark heading in between.
  const Rgb side_panel{0xee, 0xf0, 0xf3};
  const Rgb composer_panel{0xff, 0xff, 0xff};
  auto heading = [](const Screenshot& s) { return s.darkest(400, 100, 1400, 600); };
  auto screen = wait_for_screen(
      [&](const Screenshot& s) { return s.at(20, 20) == side_panel && heading(s) < 80; });
  ASSERT_TRUE(screen->ok());
  const Screenshot& shot = *screen;
  const Rgb nothing{0, 0, 0};
  EXPECT_EQ(shot.at(20, 20), side_panel);  // the window sits at 0,0 without decorations
  EXPECT_EQ(shot.at(1430, 890), composer_panel);
  EXPECT_EQ(shot.at(1450, 20), nothing);  // 1440 wide
  EXPECT_EQ(shot.at(20, 910), nothing);   // 900 high
  EXPECT_LT(heading(shot), 80) << "the interface's heading is not drawn";

  // Closed as a window manager closes it: nothing is unsaved, so nothing asks.
  if (find_on_path("xdotool")) {
    unsigned long window = find_window("^Halvane$");
    ASSERT_NE(window, 0u) << "no window titled Halvane";
    ASSERT_TRUE(ask_to_close(window));
  } else {
    write_text(dir / "control/close", "");
  }
  auto status = wait_exit(*shell_, 30s);
  ASSERT_TRUE(status) << "the program did not end after its window closed";
  EXPECT_EQ(status->code, 0) << diagnostics();
  EXPECT_TRUE(process_gone(*backend)) << "the backend outlived the window";
  EXPECT_NE(read_text(dir / "data/logs/wharf-backend.out.log").find("Halvane server"), std::string::npos);
}

// Opens notes.txt in the project panel (the page's own button, pressed by script).
constexpr const char* kOpenNotes =
    "(() => {"
    "  const b = document.querySelector('.project-panel .tree-open[title=\"notes.txt\"]');"
    "  if (b) b.click();"
    "  return {found: !!b};"
    "})()";

// The open editor's place on the screen, its text and the unsaved mark.
constexpr const char* kEditor =
    "(() => {"
    "  const host = document.querySelector('.code-editor');"
    "  const e = host && host.shadowRoot && host.shadowRoot.querySelector('.cm-content');"
    "  if (!e) return {open: false};"
    "  const r = e.getBoundingClientRect();"
    "  return {open: true, x: Math.round(r.x), y: Math.round(r.y), text: e.innerText,"
    "          dirty: !!document.querySelector('.file-path .dirty')};"
    "})()";

TEST_F(ShellWindow, ClosingWithUnsavedChangesAsksAndStayingKeepsThem) {
  if (!find_on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  write_text(dir / "home/notes.txt", "first line\n");
  start_shell(kAppDir / "Halvane");
  // The file in the tree, and the project as the page's current one (the
  // header shows its path).
  const std::string home = (dir / "home").string();
  auto ready = [&](const nlohmann::json& p) {
    const std::string text = p.value("text", "");
    return p.value("url", "").starts_with("http://127.0.0.1:") && text.find("notes.txt") != std::string::npos &&
           text.find(home) != std::string::npos;
  };
  auto shown = wait_for_page(ready);
  ASSERT_TRUE(shown.is_object() && ready(shown)) << shown.dump() << "\n" << diagnostics();
  auto backend = child_running(kAppDir / "backend/halvane-backend");
  ASSERT_TRUE(backend) << "no backend below the shell";

  // Pressed again now and then until the editor shows: a press while the
  // page is still settling can be lost (the panel closes its file when the
  // project it shows changes).
  nlohmann::json editor;
  auto last_press = std::chrono::steady_clock::now() - 1h;
  ASSERT_TRUE(wait_until(
      [&] {
        editor = page(kEditor);
        if (editor.is_object() && editor.value("open", false)) return true;
        if (std::chrono::steady_clock::now() - last_press > 3s) {
          page(kOpenNotes);
          last_press = std::chrono::steady_clock::now();
        }
        return false;
      },
      90s))
      << editor.dump() << "\n"
      << page("document.querySelector('.project-panel') && document.querySelector('.project-panel').outerHTML").dump();

  // A person clicks into the editor and types: real input, which a page
  // needs before it may ask anything when it is left.
  unsigned long window = find_window("^Halvane$");
  ASSERT_NE(window, 0u) << "no window titled Halvane";
  xdotool("windowfocus --sync " + std::to_string(window));
  xdotool("mousemove " + std::to_string(editor.value("x", 0) + 40) + " " + std::to_string(editor.value("y", 0) + 8) +
          " click 1");
  std::this_thread::sleep_for(300ms);
  xdotool("type --delay 30 'draft 42 '");
  ASSERT_TRUE(wait_until(
      [&] {
        editor = page(kEditor);
        return editor.is_object() && editor.value("dirty", false) &&
               editor.value("text", "").find("draft 42") != std::string::npos;
      },
      20s))
      << editor.dump();

  // The window manager's close: the question comes, and Escape stays.
  ASSERT_TRUE(ask_to_close(window));
  unsigned long question = wait_for_window("^Закрыть Halvane");
  ASSERT_NE(question, 0u) << "no question before the window closed; " << diagnostics();
  EXPECT_FALSE(shell_->try_wait()) << "the program ended with unsaved changes";
  xdotool("windowfocus --sync " + std::to_string(question));
  xdotool("key Escape");
  EXPECT_TRUE(wait_until([&] { return find_window("^Закрыть Halvane") == 0; }, 10s)) << "the question stayed";
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(shell_->try_wait()) << "the program ended after the user chose to stay";
  EXPECT_EQ(find_window("^Halvane$"), window);
  editor = page(kEditor);
  ASSERT_TRUE(editor.is_object()) << "the page does not answer";
  EXPECT_TRUE(editor.value("dirty", false)) << editor.dump();
  EXPECT_NE(editor.value("text", "").find("draft 42"), std::string::npos) << editor.dump();
  EXPECT_FALSE(process_gone_now(*backend)) << "staying stopped the backend";

  // Asked twice at once: one question. "Закрыть" (Tab from "Остаться", the
  // default) closes the window, and the backend ends with it.
  ASSERT_TRUE(ask_to_close(window));
  ASSERT_TRUE(ask_to_close(window));
  question = wait_for_window("^Закрыть Halvane");
  ASSERT_NE(question, 0u) << "no question the second time; " << diagnostics();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(xdotool("search --onlyvisible --name '^Закрыть Halvane'"), std::to_string(question));
  xdotool("windowfocus --sync " + std::to_string(question));
  xdotool("key Tab Return");
  auto status = wait_exit(*shell_, 30s);
  ASSERT_TRUE(status) << "the program did not end after the user chose to close";
  EXPECT_EQ(status->code, 0) << diagnostics();
  EXPECT_TRUE(process_gone(*backend)) << "the backend outlived the window";
  EXPECT_EQ(read_text(dir / "home/notes.txt"), "first line\n");
}

// Sends one raw request to 127.0.0.1:port and returns the status code (0 when
// there was no answer).
int raw_status(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.0 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// A laptop's screen, smaller than the window's configured 1440x900.
class SmallScreenWindow : public ShellWindow {
 protected:
  SmallScreenWindow() { screen_ = "1366x768x24"; }
};

TEST_F(SmallScreenWindow, TheWindowFitsTheScreenAndTheSendButtonIsVisible) {
  start_shell(kAppDir / "Halvane");
  wait_for_page([](const nlohmann::json& p) {
    return p.value("text", "").find("С чего начнём?") != std::string::npos;
  });
  nlohmann::json fit;
  wait_until(
      [&] {
        fit = page(
            "(() => { const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === "
            "'Отправить'); const r = b ? b.getBoundingClientRect() : null; return {w: innerWidth, h: innerHeight, "
            "found: !!r, right: r ? r.right : 0, bottom: r ? r.bottom : 0, wide: document.documentElement.scrollWidth}; "
            "})()");
        return fit.is_object() && fit.value("found", false);
      },
      30s);
  ASSERT_TRUE(fit.is_object()) << diagnostics();
  ASSERT_TRUE(fit.value("found", false)) << fit.dump();
  EXPECT_LE(fit.value("w", 0), 1366) << fit.dump();
  EXPECT_LE(fit.value("h", 0), 768) << fit.dump();
  EXPECT_LE(fit.value("right", 1e9), fit.value("w", 0)) << "the send button is off the right edge: " << fit.dump();
  EXPECT_LE(fit.value("bottom", 1e9), fit.value("h", 0)) << "the send button is below the screen: " << fit.dump();
  EXPECT_LE(fit.value("wide", 1e9), fit.value("w", 0)) << "the page scrolls sideways: " << fit.dump();
  auto status = close_window();
  ASSERT_TRUE(status.has_value());
}

TEST_F(ShellWindow, InvalidBytesInARequestLineDoNotStopTheBackend) {
  start_shell(kAppDir / "Halvane");
  auto shown = wait_for_page([](const nlohmann::json& p) {
    return p.value("url", "").starts_with("http://127.0.0.1:") && p.value("title", "") == "Halvane";
  });
  std::string url = shown.is_object() ? shown.value("url", "") : "";
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << shown.dump() << "\n" << diagnostics();
  int port = std::atoi(url.substr(std::string("http://127.0.0.1:").size()).c_str());
  auto backend = child_running(kAppDir / "backend/halvane-backend");
  ASSERT_TRUE(backend);

  // The request line is logged, the shell copies the log, and the backend
  // goes on answering (before, the copier stopped at the line and the
  // backend's next log write ended it).
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  EXPECT_EQ(raw_status(port, "GET /\xff\xfe HTTP/1.0\r\n" + host + "\r\n"), 404);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(raw_status(port, "GET /api/access?n=" + std::to_string(i) + " HTTP/1.0\r\n" + host + "\r\n"), 200)
        << "request " << i << "\n" << read_text(dir / "data/logs/wharf-backend.err.log");
  EXPECT_FALSE(process_gone_now(*backend));

  fs::path log = dir / "data/logs/wharf-backend.out.log";
  ASSERT_TRUE(wait_until([&] { return read_text(log).find("/api/access?n=49 ") != std::string::npos; }, 10s))
      << read_text(log);
  std::string out = read_text(log);
  EXPECT_NE(out.find("\"GET /\\xff\\xfe HTTP/1.0\" 404 -\n"), std::string::npos) << out;

  auto status = close_window();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << diagnostics();
}

// An app folder holding a copy of the program and a stand-in backend.
fs::path make_app(const fs::path& app, const std::string& backend_script) {
  fs::create_directories(app);
  fs::copy_file(kAppDir / "Halvane", app / "Halvane");
  write_script(app / "backend/halvane-backend", backend_script);
  return app / "Halvane";
}

TEST_F(ShellWindow, BackendEndingAtOnceShowsTheErrorPageWithLogTails) {
  // Forty error lines (only the last 32 are shown), one output line, then exit 3
  // once both logs hold them.
  fs::path program = make_app(dir / "app",
                              "i=0; while [ $i -lt 40 ]; do echo \"err line $i\" >&2; i=$((i+1)); done\n"
                              "echo 'out line'\n"
                              "logs=\"$MORVA_LITE_USER_DATA_DIR/logs\"\n"
                              "until grep -q 'out line' \"$logs/wharf-backend.out.log\" && "
                              "grep -q 'err line 39' \"$logs/wharf-backend.err.log\"; do sleep 0.05; done\n"
                              "exit 3\n");
  start_shell(program);
  auto shown = wait_for_page(
      [](const nlohmann::json& p) { return p.value("text", "").find("Cannot start Halvane") != std::string::npos; });
  std::string text = shown.is_object() ? shown.value("text", "") : "";
  ASSERT_NE(text.find("Cannot start Halvane"), std::string::npos) << shown.dump() << "\n" << diagnostics();
  EXPECT_NE(text.find("Local Halvane server exited before UI startup. Exit code: 3."), std::string::npos) << text;
  EXPECT_NE(text.find("stderr:\nerr line 8\nerr line 9\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("err line 7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("err line 39\n\nstdout:\nout line"), std::string::npos) << text;

  const Rgb loading_background{0x0b, 0x0e, 0x12};
  // The heading sits high on the page, where the loading page draws nothing.
  auto heading = [](const Screenshot& s) { return s.brightest(260, 120, 900, 200); };
  auto screen = wait_for_screen(
      [&](const Screenshot& s) { return s.at(20, 20) == loading_background && heading(s) > 200; });
  ASSERT_TRUE(screen->ok());
  const Screenshot& shot = *screen;
  EXPECT_EQ(shot.at(20, 20), loading_background);  // the loading page's background stays
  EXPECT_GT(heading(shot), 200) << "the error heading is not drawn";

  auto status = close_window();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << diagnostics();
}

TEST_F(ShellWindow, ClosingWhileWaitingStopsTheBackend) {
  fs::path program = make_app(dir / "app", "echo $$ > \"$MORVA_LITE_USER_DATA_DIR/backend.pid\"\nexec sleep 300\n");
  start_shell(program);
  fs::path pid_file = dir / "data/backend.pid";
  ASSERT_TRUE(wait_until([&] { return !read_text(pid_file).empty(); }, 60s)) << diagnostics();
  pid_t backend = static_cast<pid_t>(std::atol(read_text(pid_file).c_str()));

  auto loading = wait_for_page([](const nlohmann::json& p) {
    return p.value("text", "").find("Halvane") != std::string::npos;
  });
  EXPECT_EQ(loading.value("title", ""), "Halvane") << loading.dump();
  EXPECT_NE(loading.value("text", "").find("Запуск локального сервера"), std::string::npos) << loading.dump();

  auto status = close_window();
  ASSERT_TRUE(status) << "the program did not end while it was waiting for the backend";
  EXPECT_EQ(status->code, 0) << diagnostics();
  EXPECT_TRUE(process_gone(backend));
}

// The built backend says on its readiness pipe that it listens (and closes
// the pipe); the interface answers at once after that.
TEST(BackendReadiness, TheBuiltBackendSaysReadyOnceItListens) {
  TempDir dir;
  StartEnvironment se;
  se.env = test::map_env({{"MORVA_LITE_USER_DATA_DIR", (dir / "data").string()},
                          {"MORVA_LITE_WORKSPACE", dir.path().string()},
                          {"HOME", dir.path().string()}});
  se.executable = kAppDir / "Halvane";
  BackendState state;
  auto launched = launch_backend(state, se);
  ASSERT_TRUE(std::holds_alternative<StartedBackend>(launched)) << std::get<std::string>(launched);
  auto& started = std::get<StartedBackend>(launched);
  ASSERT_TRUE(started.ready);
  std::string said;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{started.ready.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(started.ready.get(), buf, sizeof buf);
    if (n <= 0) break;  // closed
    said.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(said, "ready\n");
  EXPECT_TRUE(probe_once(started.ui_url + "/api/config", 3000ms).ready);
  stop_backend(state);
}

}  // namespace
}  // namespace halvane::shell
