#include "shell/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#if defined(__linux__)
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

extern char** environ;

namespace halvane::shell {

namespace {

std::system_error sys_error(int err) { return std::system_error(err, std::generic_category()); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw sys_error(errno);
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// Only async-signal-safe calls from here on: the parent has other threads.
[[noreturn]] void fail_in_child(int report_fd) {
  int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const SpawnSpec& spec) {
  // Everything the child needs is prepared before fork.
  std::string program = spec.program.string();
  std::string workdir = spec.working_dir.string();
  std::vector<std::string> arg_store;
  arg_store.push_back(program);
  for (const auto& a : spec.args) arg_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::set<std::string> overridden;
  for (const auto& [name, value] : spec.env) overridden.insert(name);
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (overridden.count(entry.substr(0, eq))) continue;
    env_store.push_back(std::move(entry));
  }
  for (const auto& [name, value] : spec.env) env_store.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) throw sys_error(errno);
  Fd out_r, out_w, err_r, err_w, report_r, report_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  make_pipe(report_r, report_w);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw sys_error(errno);
  if (pid == 0) {
    ::setpgid(0, 0);
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the shell is already gone
#else
    (void)parent;
#endif
    if (::dup2(null_in.fd, 0) < 0 || ::dup2(out_w.fd, 1) < 0 || ::dup2(err_w.fd, 2) < 0)
      fail_in_child(report_w.fd);
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) fail_in_child(report_w.fd);
    // Signal state the toolkit changed must not reach the backend.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
#if defined(__linux__) && defined(SYS_close_range)
    // No descriptor of the shell (display connection, sockets) leaks into the backend.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    ::execve(program.c_str(), argv.data(), envp.data());
    fail_in_child(report_w.fd);
  }

  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  report_w.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_r.fd, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw sys_error(child_errno);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out_r.release(), err_r.release()));
}

ChildProcess::~ChildProcess() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) throw sys_error(errno);
  if (r == 0) return std::nullopt;
  status_ = decode(status);
  return status_;
}

void ChildProcess::kill() {
  // Once reaped, the process id may belong to someone else.
  if (status_) throw sys_error(ESRCH);
  bool group = ::kill(-pid_, SIGKILL) == 0;
  if (::kill(pid_, SIGKILL) != 0 && !group) throw sys_error(errno);
}

ExitStatus ChildProcess::wait() {
  if (status_) return *status_;
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) throw sys_error(errno);
  status_ = decode(status);
  return *status_;
}

}  // namespace halvane::shell
