// Requests per second of the backend's GET /api/access beside nginx serving a
// static file of the same size, both loaded by wrk with "Connection: close"
// in the same run, and their ratio. A new connection per request is what the
// desktop window's API calls cost; nginx is the yardstick for that.
//
//   bench_http_access [seconds per run, default 5] [connections, default 32]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_process.h"
#include "support/temp_dir.h"

using namespace halvane;
namespace fs = std::filesystem;

namespace {

// Tries a fixed list of folders in order and takes the first executable match, so the PATH of the
// caller has no say. The result is a full path, which load() can put in a shell command and Nginx
// can hand to execl.
std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// Runs a command and returns its standard output.
std::string run(const std::string& command) {
  // The command goes through the shell, and only its standard output is caught. The exit status is
  // dropped and a failed popen gives an empty string, so a caller has to judge success from the
  // text alone.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The figures stay 0 when wrk's report lacks them, and main checks for that before it divides by
// requests.
struct WrkResult {
  double requests_per_second = 0;
  double requests = 0;
  std::string errors;  // wrk's socket error and non-2xx lines, if any
};

// Runs wrk once and picks the figures out of its printed report. wrk keeps its connections open by
// default, so the one-request case has to ask for closing with a header.
WrkResult load(const std::string& wrk, int port, const std::string& path, int seconds, int connections,
               bool keep_alive) {
  // With 32 connections for 5 seconds this gives "-t2 -c32 -d5s". wrk refuses fewer connections
  // than threads, so 2 is the least that works. Standard error is merged in because run() reads
  // only standard output.
  std::string command = wrk + " -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) + "s " +
                        (keep_alive ? "" : "-H 'Connection: close' ") + "http://127.0.0.1:" + std::to_string(port) +
                        path + " 2>&1";
  std::string out = run(command);
  WrkResult result;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) result.requests_per_second = std::stod(m[1]);
  // The total, from a line such as "150000 requests in 5.00s", is what processor time is later
  // divided by.
  if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)"))) result.requests = std::stod(m[1]);
  // Copies from the marker to the end of its line. If the text ends without a newline the length
  // becomes huge, and substr clamps it to what is left.
  for (const char* marker : {"Socket errors", "Non-2xx"}) {
    auto at = out.find(marker);
    if (at != std::string::npos) result.errors += out.substr(at, out.find('\n', at) - at) + "; ";
  }
  // Without a rate the whole output is kept, so that wrk's own message shows up in the printed
  // row.
  if (result.requests_per_second == 0) result.errors += out;
  return result;
}

// User and system time of a process (clock ticks, so sum enough work), with
// that of its children when `children` (nginx's workers).
double cpu_seconds(pid_t pid, bool children = false) {
  // Reads one stat file of /proc and returns 0 if the process has gone meanwhile, since processes
  // may end while the folder is being listed.
  auto one = [](const std::string& stat_path, pid_t* parent) -> double {
    std::ifstream in(stat_path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses, which may itself hold spaces or
    // parentheses. Splitting after the last one keeps the later positions fixed.
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    std::istringstream fields(stat.substr(at + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    // Counting starts at the third field of the file, the state, so v[1] is the parent's pid and
    // v[11] and v[12] are user and system time. At 100 ticks per second, 150 and 50 ticks make 2.0
    // seconds.
    if (v.size() < 13) return 0;
    if (parent) *parent = static_cast<pid_t>(std::stol(v[1]));
    return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  double total = one("/proc/" + std::to_string(pid) + "/stat", nullptr);
  if (children) {
    // Finds direct children only, by comparing parents; grandchildren are not added.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      pid_t parent = 0;
      double t = one(entry.path().string() + "/stat", &parent);
      if (parent == pid) total += t;
    }
  }
  return total;
}

// nginx serving one file from `root`, in the foreground, until destroyed.
class Nginx {
 public:
  Nginx(const std::string& program, const fs::path& dir, int port) {
    fs::path conf = dir / "nginx.conf";
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before the fork. "daemon off" keeps the master under the pid that fork
    // returned, which the destructor and cpu_seconds depend on.
    std::ofstream(conf) << "daemon off;\n"
                        << "worker_processes auto;\n"
                        << "pid " << (dir / "nginx.pid").string() << ";\n"
                        << "error_log " << (dir / "error.log").string() << ";\n"
                        << "events { worker_connections 4096; }\n"
                        << "http {\n"
                        << "  access_log off;\n"
                        << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
                        << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
                        << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
                        << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
                        << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
                        << "  server {\n"
                        << "    listen 127.0.0.1:" << port << ";\n"
                        << "    root " << (dir / "www").string() << ";\n"
                        << "    add_header Cache-Control no-store;\n"
                        << "  }\n"
                        << "}\n";
    pid_ = ::fork();
    // The child leaves through _exit if exec fails, so it never runs the parent's destructors or
    // flushes its copied buffers. The constructor does not wait for nginx to listen; answers()
    // does that.
    if (pid_ == 0) {
      ::freopen((dir / "nginx.out").c_str(), "w", stdout);
      ::freopen((dir / "nginx.err").c_str(), "w", stderr);
      ::execl(program.c_str(), program.c_str(), "-p", dir.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  pid_t pid() const { return pid_; }
  ~Nginx() {
    // After a failed fork the pid is -1, and kill with -1 would signal every process it may reach.
    // SIGQUIT lets nginx finish its open requests before it is reaped.
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Polls up to 100 times with 50 ms between tries, so about 5 seconds plus the requests themselves.
// A refused connection that throws counts as not ready yet.
bool answers(int port, const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    try {
      if (test::http_get(port, path).status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  auto wrk = find_program("wrk");
  auto nginx = find_program("nginx");
  if (!wrk || !nginx) {
    std::fprintf(stderr, "bench_http_access needs wrk and nginx (scripts/setup installs them)\n");
    return 1;
  }

  test::BackendProcess backend;
  // Fetched once and served by nginx as a file, so both sides send the same body.
  std::string body = test::http_get(backend.port(), "/api/access").body;

  // nginx's files must be readable by its workers, which may run as another user.
  test::TempDir tmp;
  fs::path dir = tmp / "nginx";
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "tmp");
  std::ofstream(dir / "www" / "access.json") << body;
  // Each folder on the way to the file needs the search bit, and chmod sets it whatever the umask
  // is.
  for (const fs::path& p : {tmp.path(), dir, dir / "www"}) ::chmod(p.c_str(), 0755);
  ::chmod((dir / "www" / "access.json").c_str(), 0644);
  int nginx_port = test::free_port();
  // Declared after tmp, so nginx is stopped before the folder object is destroyed.
  Nginx server(*nginx, dir, nginx_port);
  if (!answers(nginx_port, "/access.json")) {
    std::fprintf(stderr, "nginx did not start: %s\n", test::read_text(dir / "nginx.err").c_str());
    return 1;
  }

  // A text file of 1 MiB, read through GET /api/file and served by nginx.
  std::string text;
  for (int line = 0; text.size() < (1u << 20); ++line)
    text += "line " + std::to_string(line) + " of a large source file, plain ASCII text\n";
  // The loop overshoots by part of a line; this cuts the text to exactly 1048576 bytes.
  text.resize(1u << 20);
  test::write_text(backend.workspace() / "large.txt", text);
  std::ofstream(dir / "www" / "large.txt") << text;
  ::chmod((dir / "www" / "large.txt").c_str(), 0644);

  struct Case {
    const char* figure;
    std::string ours, theirs;
    int connections;
    bool keep_alive;
  };
  // The order matters: the processor time figures are printed for the first case only. The
  // connection count from the command line applies to the two small cases, while the large file
  // uses 4.
  const std::vector<Case> cases = {
      {"small JSON route, one request per connection", "/api/access", "/access.json", connections, false},
      {"small JSON route, keep-alive", "/api/access", "/access.json", connections, true},
      {"GET /api/file of 1 MiB", "/api/file?path=large.txt", "/large.txt", 4, true},
  };
  std::printf("wrk -t2 -d%ds; small route: %zu-byte JSON answer\n", seconds, body.size());
  for (const Case& c : cases) {
    // A short warm-up of each, then the measured runs.
    load(*wrk, backend.port(), c.ours, 1, c.connections, c.keep_alive);
    load(*wrk, nginx_port, c.theirs, 1, c.connections, c.keep_alive);
    // Sampled after the warm-ups, so their work is not counted. The two servers are loaded one
    // after the other and do not compete for processors during a measured run.
    double b0 = cpu_seconds(backend.pid());
    WrkResult ours = load(*wrk, backend.port(), c.ours, seconds, c.connections, c.keep_alive);
    double b1 = cpu_seconds(backend.pid());
    // nginx answers requests in its workers, so the master's own time would miss nearly all the
    // work.
    double n0 = cpu_seconds(server.pid(), true);
    WrkResult theirs = load(*wrk, nginx_port, c.theirs, seconds, c.connections, c.keep_alive);
    double n1 = cpu_seconds(server.pid(), true);
    std::printf("%s (-c%d)\n", c.figure, c.connections);
    std::printf("  halvane-backend %-26s %10.0f requests/s %s\n", c.ours.c_str(), ours.requests_per_second,
                ours.errors.c_str());
    std::printf("  nginx           %-26s %10.0f requests/s %s\n", c.theirs.c_str(), theirs.requests_per_second,
                theirs.errors.c_str());
    // The last field is the goal for ours divided by nginx: 6000 against 10000 requests/s is 0.6
    // and meets it. It is only printed here, not checked.
    std::printf("RESULT\t%s\t%.0f\tnginx\t%.0f\treq/s\t>=0.5\n", c.figure, ours.requests_per_second,
                theirs.requests_per_second);
    // Comparing addresses works because c is a reference into the vector; a copy would never
    // match.
    if (&c == &cases.front() && ours.requests > 0 && theirs.requests > 0) {
      // Dividing by each side's own count makes them comparable though they served different
      // numbers of requests: 2 seconds over 100000 requests is 20 us.
      double ours_us = (b1 - b0) * 1e6 / ours.requests, theirs_us = (n1 - n0) * 1e6 / theirs.requests;
      std::printf("  processor time per request: halvane-backend %.1f us, nginx %.1f us\n", ours_us, theirs_us);
      std::printf("RESULT\tprocessor time per small JSON request (one per connection)\t%.1f\tnginx\t%.1f\tus\t<=1.5\n",
                  ours_us, theirs_us);
    }
  }
  // A missed goal still exits with 0; the status 1 is for missing programs or an nginx that did
  // not answer.
  return 0;
}
