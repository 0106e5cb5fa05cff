// Cold start: the time from exec of the built halvane-backend to its first
// successful answer to GET /api/access, beside `python3 -m http.server`
// answering GET / in the same run. The two start in turns, each run on a new
// loopback port; the client polls connect() every 100 microseconds and counts
// the start done at the first complete 200 answer. The backend keeps its data
// folder, workspace and HOME across runs, as on a user's machine; one start
// with empty folders (a first start) is timed apart as well. Beside the wall
// times, the CPU time each program had used by its first answer: on a busy
// machine the wall times swing, the CPU times much less. The shared libraries
// the backend has mapped by its first answer are listed too.
//
//   bench_cold_start [runs, default 30] [backend program, default the build's]
//                    [project folder to start on, default an empty one]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_process.h"
#include "support/temp_dir.h"

using namespace halvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Program {
  std::string name;
  std::vector<std::string> argv;  // "{port}" stands for the port of the run
  std::map<std::string, std::string> env;
  fs::path cwd;
  std::string target;
};

pid_t start(const Program& p, int port) {
  std::vector<std::string> args, env;
  for (const auto& a : p.argv) args.push_back(a == "{port}" ? std::to_string(port) : a);
  for (const auto& [k, v] : p.env) env.push_back(k + "=" + (v == "{port}" ? std::to_string(port) : v));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = p.cwd.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// One GET with "Connection: close"; nullopt while nothing listens yet, else
// whether the answer was a complete 200.
std::optional<bool> try_get(int port, const std::string& target) {
  int fd = test::connect_loopback(port, 10);
  if (fd < 0) return std::nullopt;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer.rfind("HTTP/1.", 0) == 0 && answer.compare(8, 5, " 200 ") == 0;
}

// CPU time in milliseconds the process's threads have run so far (the
// scheduler's own count, which a busy machine does not inflate the way it
// does wall time).
double cpu_ms(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e6;
}

// The shared libraries the process has mapped (from /proc/<pid>/maps).
std::vector<std::string> mapped_libraries(pid_t pid) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    std::string file = line.substr(slash);
    if (std::find(found.begin(), found.end(), file) == found.end()) found.push_back(file);
  }
  return found;
}

struct Start {
  double wall_ms = -1;  // exec to the first 200 answer; -1: none came in 10 s
  double cpu_ms = 0;    // the program's CPU time by then
  std::vector<std::string> libraries;  // the shared libraries mapped by then
};

Start cold_start(const Program& p) {
  int port = test::free_port();
  auto t0 = Clock::now();
  pid_t pid = start(p, port);
  Start result;
  while (Clock::now() - t0 < std::chrono::seconds(10)) {
    if (auto ok = try_get(port, p.target)) {
      if (*ok) {
        result.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        result.cpu_ms = cpu_ms(pid);
        result.libraries = mapped_libraries(pid);
      }
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return result;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ::kill(pid, SIGINT);
  int status = 0;
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return result;
}

struct Figures {
  double median = 0, min = 0, max = 0, cpu_median = 0;
  int failed = 0;
};

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Figures summarize(const std::vector<Start>& starts) {
  Figures f;
  std::vector<double> wall, cpu;
  for (const Start& s : starts) {
    if (s.wall_ms < 0) {
      ++f.failed;
      continue;
    }
    wall.push_back(s.wall_ms);
    cpu.push_back(s.cpu_ms);
  }
  if (wall.empty()) return f;
  f.median = median_of(wall);
  f.min = *std::min_element(wall.begin(), wall.end());
  f.max = *std::max_element(wall.begin(), wall.end());
  f.cpu_median = median_of(cpu);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  fs::path backend_program = argc > 2 && *argv[2] ? fs::path(argv[2]) : test::app_dir() / "backend" / "halvane-backend";
  std::optional<fs::path> project = argc > 3 ? std::optional<fs::path>(fs::absolute(argv[3])) : std::nullopt;
  if (::access("/usr/bin/python3", X_OK) != 0) {
    std::fprintf(stderr, "bench_cold_start needs /usr/bin/python3\n");
    return 1;
  }

  test::TempDir tmp;
  auto backend_in = [&](const fs::path& root) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "workspace");
    fs::path workspace = project ? *project : root / "workspace";
    return Program{"halvane-backend",
                   {backend_program.string()},
                   {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                    {"HOME", (root / "home").string()},
                    {"LANG", "C.UTF-8"},
                    {"MORVA_LITE_USER_DATA_DIR", (root / "data").string()},
                    {"MORVA_LITE_WORKSPACE", workspace.string()},
                    {"MORVA_LITE_HOST", "127.0.0.1"},
                    {"MORVA_LITE_PORT", "{port}"},
                    {"OLLAMA_BASE_URL", "http://127.0.0.1:9"}},
                   workspace,
                   "/api/access"};
  };
  Program backend = backend_in(tmp / "backend");
  fs::create_directories(tmp / "www");
  std::ofstream(tmp / "www" / "index.txt") << "{\"full_access\":false}\n";
  Program python{"python3 -m http.server",
                 {"/usr/bin/python3", "-m", "http.server", "{port}", "--bind", "127.0.0.1"},
                 {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", (tmp / "www").string()}, {"LANG", "C.UTF-8"}},
                 tmp / "www",
                 "/"};

  // A first start with empty folders, then one unmeasured start of each so
  // that both programs' files are in the page cache.
  Start first_start = cold_start(backend_in(tmp / "first"));
  cold_start(backend);
  cold_start(python);

  std::vector<Start> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      ours.push_back(cold_start(backend));
      theirs.push_back(cold_start(python));
    } else {
      theirs.push_back(cold_start(python));
      ours.push_back(cold_start(backend));
    }
  }
  Figures o = summarize(ours), t = summarize(theirs);

  std::printf("cold start, exec to the first 200 answer, %d runs each, alternating\n", runs);
  if (project) std::printf("the backend starts on the project %s\n", project->c_str());
  std::printf("%-40s %9s %9s %9s %11s %7s\n", "program", "median", "min", "max", "CPU median", "failed");
  auto row = [](const char* name, const Figures& f) {
    std::printf("%-40s %7.2fms %7.2fms %7.2fms %9.2fms %7d\n", name, f.median, f.min, f.max, f.cpu_median, f.failed);
  };
  row("halvane-backend GET /api/access", o);
  row("python3 -m http.server GET /", t);
  std::printf("%-40s %7.2fms %29.2fms\n", "halvane-backend, first start (empty)", first_start.wall_ms,
              first_start.cpu_ms);
  // What a start loads: libcrypto and libcurl are opened on first use, not at the start.
  if (!ours.empty() && ours.back().wall_ms >= 0) {
    std::printf("shared libraries the backend had mapped at its first answer:");
    for (const auto& lib : ours.back().libraries) std::printf(" %s", fs::path(lib).filename().c_str());
    std::printf("\n");
  }
  if (t.median > 0) std::printf("ratio backend / python3 (medians)        %7.3f (goal: at most 0.1)\n", o.median / t.median);
  std::printf("RESULT\tcold start to first answer\t%.2f\tpython3 -m http.server\t%.2f\tms\t<=0.1\n", o.median,
              t.median);
  return o.failed || t.failed ? 1 : 0;
}
