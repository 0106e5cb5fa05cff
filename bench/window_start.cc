// Window start: the time from exec of the built desktop program Halvane to
// the moment its window has drawn the web interface, beside a bare GTK +
// WebKitGTK window drawing a one-line page (window_start_anchor, built
// beside this program). Both report the same point the same way: the page's
// animation frame after the element that marks it drawn appears ("#app > *"
// for the interface, the line for the bare page), posted to the program,
// which prints the CLOCK_MONOTONIC time (shell/drawn_report.h).
//
// Everything runs on a virtual display (Xvfb) of its own, kept as it is
// between runs (-noreset: a reset when the last window goes would refuse the
// next program for a moment). Every run starts on
// a clean state: a new HOME, XDG folders and user data folder, so WebKit's
// caches are empty too. The desktop program runs as a copy in a temporary app
// folder whose backend is the build's, with a configuration that keeps the
// model server and the update manifest on loopback. Runs alternate, ours
// first, after one untimed pair; the median of each is reported. A run
// waits at most 20 s for its page and 5 s for its program to end; no pair
// starts after 80 s. The desktop
// program is closed through its test control folder (it stops its backend),
// the bare window with SIGTERM; whatever is left of either is killed.
//
//   bench_window_start [runs, default 5] [desktop program, default the build's]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "support/temp_dir.h"

using namespace halvane;
namespace fs = std::filesystem;

namespace {

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

// Starts a program in a process group of its own, its standard output on a
// pipe, its standard error into `err_log`.
Child spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& err_log) {
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  std::vector<std::string> arg_store = args;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  int err = ::open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    if (err >= 0) ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(fds[1]);
  if (err >= 0) ::close(err);
  return {pid, fds[0]};
}

// Reads lines from `fd` until one starts with `prefix` or `limit` passes; the rest of that line.
std::optional<std::string> read_line_with(int fd, const std::string& prefix, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string pending;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string line = pending.substr(0, nl);
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
  }
}

bool exited_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Ends the program: asked first (`ask`), then its whole process group killed.
void finish(Child& child, const std::function<void()>& ask) {
  ask();
  if (!exited_within(child.pid, std::chrono::seconds(5))) {
    ::kill(-child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
  }
  ::kill(-child.pid, SIGKILL);  // anything of the group still left (the web view's processes)
  ::close(child.out);
}

struct Display {
  pid_t pid = -1;
  std::string name;
};

Display start_display(const fs::path& xvfb, const fs::path& logs) {
  Child c = spawn({xvfb.string(), "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                  {{"PATH", "/usr/bin:/bin"}}, logs / "xvfb.err.log");
  Display d{c.pid, ""};
  if (c.pid < 0) return d;
  std::string number;
  char ch;
  pollfd p{c.out, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(c.out, &ch, 1) == 1 && ch != '\n') number += ch;
  ::close(c.out);
  if (!number.empty()) d.name = ":" + number;
  return d;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path app = HALVANE_APP_DIR;
  const fs::path desktop = argc > 2 && *argv[2] ? fs::path(argv[2]) : app / "Halvane";
  const fs::path anchor = WINDOW_START_ANCHOR;
  auto xvfb = find_program("Xvfb");
  if (!xvfb) {
    std::printf("Xvfb is not installed (Debian: xvfb): nothing measured\n");
    return 1;
  }
  test::TempDir dir;
  Display display = start_display(*xvfb, dir.path());
  if (display.name.empty()) {
    std::printf("Xvfb did not start\n");
    if (display.pid > 0) ::kill(display.pid, SIGKILL);
    return 1;
  }

  // The app folder of the runs: a copy of the program (it finds its folder
  // from where it lies), the build's backend and version.
  const fs::path run_app = dir / "app";
  fs::create_directories(run_app);
  fs::copy_file(desktop, run_app / "Halvane");
  fs::create_directory_symlink(app / "backend", run_app / "backend");
  fs::copy_file(app / "app-version.json", run_app / "app-version.json");
  test::write_text(run_app / "halvane.desktop.json",
                   "{\"endpoint\": \"http://127.0.0.1:9\", \"updateManifestUrl\": \"http://127.0.0.1:9/manifest.json\"}");

  auto environment = [&](const fs::path& run) {
    std::map<std::string, std::string> env{
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"DISPLAY", display.name},
        {"HOME", (run / "home").string()},
        {"XDG_CONFIG_HOME", (run / "config").string()},
        {"XDG_CACHE_HOME", (run / "cache").string()},
        {"XDG_DATA_HOME", (run / "share").string()},
        {"XDG_RUNTIME_DIR", (run / "runtime").string()},
        {"MORVA_LITE_USER_DATA_DIR", (run / "data").string()},
        {"MORVA_LITE_WORKSPACE", (run / "home").string()},
        {"HALVANE_TEST_CONTROL_DIR", (run / "control").string()},
        {"HALVANE_TEST_REPORT_DRAWN", "#app > *"},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"}};
    for (const char* d : {"home", "config", "cache", "share", "runtime", "data", "control"})
      fs::create_directories(run / d);
    fs::permissions(run / "runtime", fs::perms::owner_all);
    return env;
  };

  // One start; the milliseconds from exec to the drawn page, or nullopt.
  int run_number = 0;
  auto measure = [&](bool ours) -> std::optional<double> {
    const fs::path run = dir / ("run" + std::to_string(++run_number));
    auto env = environment(run);
    const fs::path program = ours ? run_app / "Halvane" : anchor;
    const long long t0 = monotonic_ns();
    Child child = spawn({program.string()}, env, run / "stderr.log");
    if (child.pid < 0) return std::nullopt;
    auto drawn = read_line_with(child.out, "drawn ", std::chrono::seconds(20));
    finish(child, [&] {
      if (ours)
        test::write_text(run / "control" / "close", "");
      else
        ::kill(child.pid, SIGTERM);
    });
    if (!drawn) {
      std::string err = test::read_text(run / "stderr.log");
      if (err.size() > 2000) err.erase(0, err.size() - 2000);
      std::fprintf(stderr, "%s: no drawn page (ended, or 20 s passed); its standard error ends:\n%s\n",
                   program.c_str(), err.c_str());
      return std::nullopt;
    }
    return static_cast<double>(std::stoll(*drawn) - t0) / 1e6;
  };

  measure(true);
  measure(false);
  std::vector<double> ours_ms, anchor_ms;
  int failed = 0;
  // Bounded: no new pair starts after 80 s, nor after three failed starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(80);
  for (int i = 0; i < runs && failed < 3 && std::chrono::steady_clock::now() < deadline; ++i) {
    for (bool ours : {true, false}) {
      auto ms = measure(ours);
      if (!ms) {
        ++failed;
        continue;
      }
      (ours ? ours_ms : anchor_ms).push_back(*ms);
      std::printf("run %d  %-28s %8.1f ms\n", i + 1, ours ? "Halvane" : "bare WebKitGTK window", *ms);
      std::fflush(stdout);
    }
  }
  ::kill(display.pid, SIGTERM);
  if (!exited_within(display.pid, std::chrono::seconds(5))) {
    ::kill(display.pid, SIGKILL);
    ::waitpid(display.pid, nullptr, 0);
  }

  if (ours_ms.empty() || anchor_ms.empty()) {
    std::printf("not enough runs drew their page (%d failed)\n", failed);
    return 1;
  }
  double ours = median_of(ours_ms), base = median_of(anchor_ms);
  std::printf("\nwindow start to UI drawn, median of %zu and %zu runs (%d failed): Halvane %.1f ms, "
              "bare WebKitGTK window %.1f ms, ratio %.2f\n",
              ours_ms.size(), anchor_ms.size(), failed, ours, base, ours / base);
  std::printf("RESULT\twindow start to UI drawn\t%.1f\tbare WebKitGTK window, one-line page\t%.1f\tms\t<=1.3\n", ours,
              base);
  return 0;
}
