#include "core/process_child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace halvane {

namespace {


// From here on only async-signal-safe calls: the backend has other threads.
[[noreturn]] void fail_in_child(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// The program's own last steps: confine itself, take default signal
// handling with nothing blocked, and run.
[[noreturn]] void exec_program(const ForkPlan& p) {
  if (p.hook) {
    int err = p.hook.run(p.hook.context);
    if (err != 0) fail_in_child(p.report_fd, err);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv, p.envp);
  fail_in_child(p.report_fd, errno);
}

// A status as the warden passes it on: the same exit code, or the same
// signal (a signal it cannot raise on itself becomes 128 + its number, as a
// shell reports it).
[[noreturn]] void exit_like(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Kills every child of the calling process, as /proc lists them. Returns
// how many were listed, or -1 when the list cannot be read.
int kill_listed_children() {
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int listed = 0;
  long pid = 0;
  bool digits = false;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        digits = true;
      } else if (digits) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++listed;
        pid = 0;
        digits = false;
      }
    }
  }
  if (digits) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ++listed;
  }
  ::close(fd);
  return listed;
}

// The warden's last duty: every process below it ends. Orphans of the
// program's processes come to the warden (it is their subreaper), so the
// list of its children reaches them all, however they left their parents;
// what a killed process forked meanwhile comes next round.
void end_descendants() {
  for (;;) {
    int listed = kill_listed_children();
    int status = 0;
    // With children listed (and killed), wait for one to go; with none
    // listed, only look whether any is left. A list that cannot be read
    // leaves waiting for them to end by themselves.
    pid_t r = ::waitpid(-1, &status, listed == 0 ? WNOHANG : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;  // no child left
  }
}

// The first process of a new PID namespace: starts the program, reaps every
// orphan the namespace hands it, and ends with the program (the kernel then
// ends every other process of the namespace).
// Its own signals cannot end the init of a namespace, so the program's
// status also goes to the warden on `status_fd`, as it is.
[[noreturn]] void run_namespace_init(const ForkPlan& p, int status_fd) {
  pid_t program = ::fork();
  if (program < 0) fail_in_child(p.report_fd, errno);
  if (program == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    exec_program(p);
  }
  ::close(p.report_fd);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(-1, &status, 0);
    if (r == program) {
      ssize_t ignored = ::write(status_fd, &status, sizeof status);
      (void)ignored;
      ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : 127);
    }
    if (r < 0 && errno != EINTR) ::_exit(127);
  }
}

// The warden: starts the program's process, waits for it (or for SIGTERM,
// the runner's word that the time limit passed), then ends every descendant
// and exits as the program did.
[[noreturn]] void run_warden(const ForkPlan& p) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != p.backend) ::_exit(127);  // the backend is already gone
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_in_child(p.report_fd, errno);
  if (p.enter) {
    int err = p.enter.run(p.enter.context);
    if (err != 0) fail_in_child(p.report_fd, err);
  }
  if (p.cwd && ::chdir(p.cwd) != 0) fail_in_child(p.report_fd, errno);
  int status_pipe[2] = {-1, -1};
  if (p.pid_namespace && ::pipe2(status_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fail_in_child(p.report_fd, errno);
  pid_t main = ::fork();
  if (main < 0) fail_in_child(p.report_fd, errno);
  if (main == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (p.pid_namespace) {
      ::close(status_pipe[0]);
      run_namespace_init(p, status_pipe[1]);
    }
    exec_program(p);
  }
  ::close(p.report_fd);
  if (p.pid_namespace) ::close(status_pipe[1]);
  // Every signal is still blocked: SIGCHLD and SIGTERM are read here, beside
  // the duty's descriptor.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  int signals = ::signalfd(-1, &wanted, SFD_CLOEXEC);
  if (signals < 0) {
    ::kill(main, SIGKILL);
    end_descendants();
    ::_exit(127);
  }
  int watched = p.duty ? p.duty.open(p.duty.context) : -1;
  int main_status = 0;
  bool main_ended = false;
  while (!main_ended) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {watched, POLLIN, 0}};
    if (::poll(fds, watched >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      watched = p.duty.serve(p.duty.context, watched);
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGTERM) {
      ::kill(main, SIGKILL);
      while (::waitpid(main, &main_status, 0) < 0 && errno == EINTR) {
      }
      main_ended = true;
      break;
    }
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r <= 0) break;
      if (r == main) {
        main_status = status;
        main_ended = true;
      }
    }
  }
  end_descendants();
  if (p.pid_namespace) {
    // The program's own status, when the namespace's init passed it on.
    int program_status = 0;
    if (::read(status_pipe[0], &program_status, sizeof program_status) == static_cast<ssize_t>(sizeof program_status))
      main_status = program_status;
  }
  exit_like(main_status);
}

}  // namespace

[[noreturn]] void exec_child(const ForkPlan& p) {
  if (p.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail_in_child(p.report_fd, errno);
  for (int target = 0; target < 3; ++target) {
    int fd = p.streams[target];
    if (fd < 0) continue;
    // dup2 onto itself would keep close-on-exec set.
    int rc = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    if (rc < 0) fail_in_child(p.report_fd, errno);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL, SIGSTOP: refused, fine
  // Descriptors another thread of the backend opened without close-on-exec
  // do not reach the program (the call is missing before Linux 5.11).
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (p.contain) run_warden(p);
  if (p.cwd && ::chdir(p.cwd) != 0) fail_in_child(p.report_fd, errno);
  exec_program(p);
}

}  // namespace halvane
