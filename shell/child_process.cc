/*
 * Starts a process with fork and exec, then tracks it until it is reaped. Besides the two output
 * pipes, a third pipe carries the child's errno back, so a failed exec surfaces in the parent as
 * an exception from spawn. After that, try_wait, wait and kill share status_: whichever wait reaps
 * the process stores the result there, and later calls rely on it instead of the process id. The
 * object has no lock of its own, so threads sharing it need one outside.
 */
#include "shell/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#if defined(__linux__)
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#endif

#include "common/spawn.h"
#include "common/unique_fd.h"

namespace halvane::shell {

namespace {

std::system_error sys_error(int err) { return std::system_error(err, std::generic_category()); }

void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  if (!open_pipe(read_end, write_end)) throw sys_error(errno);
}

// An exit with code 3 sets code to 3 and leaves signal empty; death by SIGKILL sets signal to 9
// and leaves code empty.
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// Only async-signal-safe calls from here on: the parent has other threads.
[[noreturn]] void fail_in_child(int report_fd) {
  // Saved first, because write may change errno.
  int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const SpawnSpec& spec, const std::vector<int>& keep_fds) {
  // Everything the child needs is prepared before fork.
  std::string program = spec.program.string();
  std::string workdir = spec.working_dir.string();
  std::vector<std::string> arg_store;
  arg_store.push_back(program);
  for (const auto& a : spec.args) arg_store.push_back(a);
  std::vector<char*> argv = exec_array(arg_store);
  std::vector<std::string> env_store = environment_with(current_environment(), spec.env);
  std::vector<char*> envp = exec_array(env_store);

  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) throw sys_error(errno);
  UniqueFd out_r, out_w, err_r, err_w, report_r, report_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  make_pipe(report_r, report_w);

  // Read before fork so the child can compare it with getppid(). A parent that died before the
  // prctl call would never trigger the death signal.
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
    if (::dup2(null_in.get(), 0) < 0 || ::dup2(out_w.get(), 1) < 0 || ::dup2(err_w.get(), 2) < 0)
      fail_in_child(report_w.get());
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) fail_in_child(report_w.get());
    // Signal state the toolkit changed must not reach the backend.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
#if defined(__linux__) && defined(SYS_close_range)
    // No descriptor of the shell (display connection, sockets) leaks into the backend.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    // Has to follow the close_range call, which would set close-on-exec again. A descriptor that
    // is not open makes the whole spawn fail.
    for (int fd : keep_fds)
      if (::fcntl(fd, F_SETFD, 0) != 0) fail_in_child(report_w.get());
    ::execve(program.c_str(), argv.data(), envp.data());
    fail_in_child(report_w.get());
  }

  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  // The parent's own write end must be closed before reading, or the read would never reach end of
  // file after a successful exec.
  report_w.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_r.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  // A full int means the child failed before or at exec. It is about to exit with 127, so it is
  // reaped here to leave no zombie, and its errno is thrown.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw sys_error(child_errno);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out_r.release(), err_r.release()));
}

ChildProcess::~ChildProcess() = default;

std::optional<ExitStatus> ChildProcess::try_wait() {
  // A process can be reaped once; asking the system again would fail with ECHILD.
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
  // A negative id addresses the whole group. The second call covers a group that could not be
  // signalled, and an error is thrown if both fail. Killing does not reap, so wait() or try_wait()
  // must still collect the status.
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
