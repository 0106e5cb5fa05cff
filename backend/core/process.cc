#include "core/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/spawn.h"
#include "common/system.h"
#include "common/unique_fd.h"

extern char** environ;

namespace halvane {

namespace {

using Clock = std::chrono::steady_clock;

struct Spawned {
  pid_t pid = -1;
  UniqueFd out_read, err_read;
};

// Prepares the target of child descriptor `child_fd`; for Capture, `read_end`
// receives the parent's end of a fresh pipe.
void plan_stream(posix_spawn_file_actions_t* actions, const StreamTarget& target, int child_fd,
                 bool background, UniqueFd& read_end, std::vector<UniqueFd>& keep) {
  StreamTarget::Kind kind = target.kind;
  if (background && kind == StreamTarget::Kind::Capture) kind = StreamTarget::Kind::Null;
  switch (kind) {
    case StreamTarget::Kind::Inherit:
      return;
    case StreamTarget::Kind::Null:
      posix_spawn_file_actions_addopen(actions, child_fd, "/dev/null", O_WRONLY, 0);
      return;
    case StreamTarget::Kind::AppendFile: {
      int fd = ::open(target.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) throw ProcessStartError("cannot open " + target.file.string() + ": " + errno_text(errno));
      keep.emplace_back(fd);
      posix_spawn_file_actions_adddup2(actions, fd, child_fd);
      return;
    }
    case StreamTarget::Kind::Capture: {
      UniqueFd write_end;
      if (!open_pipe(read_end, write_end)) throw ProcessStartError("cannot create a pipe: " + errno_text(errno));
      posix_spawn_file_actions_adddup2(actions, write_end.get(), child_fd);
      keep.push_back(std::move(write_end));
      return;
    }
  }
}

// posix_spawn's file actions and attributes, released however the start
// ends. The program gets default signal handling and an empty signal mask
// whatever the server itself uses, plus the given flag (its own process
// group, or its own session).
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  explicit SpawnSetup(short flag) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, static_cast<short>(flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The environment the child starts with, as "NAME=value" entries.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> base;
  if (options.env) {
    for (const auto& [k, v] : *options.env) base.push_back(k + "=" + v);
  } else {
    base = current_environment();
  }
  return environment_with(
      base, std::vector<std::pair<std::string, std::string>>(options.env_overrides.begin(), options.env_overrides.end()));
}

Spawned posix_spawn_child(const ProcessOptions& options, bool background) {
  // Its own process group (or session), so a time limit can end the program
  // and every process it started.
  SpawnSetup setup(options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t& actions = setup.actions;
  posix_spawnattr_t& attr = setup.attr;
  if (!options.new_session) posix_spawnattr_setpgroup(&attr, 0);

  Spawned s;
  std::vector<UniqueFd> keep;  // parent copies closed after the start
  if (options.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  plan_stream(&actions, options.stdout_target, 1, background, s.out_read, keep);
  plan_stream(&actions, options.stderr_target, 2, background, s.err_read, keep);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  std::vector<std::string> env_items = child_environment(options);
  std::vector<char*> envp = exec_array(env_items);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv = exec_array(args);

  int rc = posix_spawnp(&s.pid, argv[0], &actions, &attr, argv.data(), envp.data());
  if (rc != 0) throw ProcessStartError("cannot start " + options.argv[0] + ": " + errno_text(rc));
  return s;
}

// The descriptor the child gets as one standard stream in the fork path,
// opened here; -1 leaves the backend's own. For Capture, `read_end`
// receives the parent's end of a fresh pipe.
int open_stream(const StreamTarget& target, bool background, UniqueFd& read_end, std::vector<UniqueFd>& keep) {
  StreamTarget::Kind kind = target.kind;
  if (background && kind == StreamTarget::Kind::Capture) kind = StreamTarget::Kind::Null;
  UniqueFd fd;
  switch (kind) {
    case StreamTarget::Kind::Inherit:
      return -1;
    case StreamTarget::Kind::Null:
      fd.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (!fd) throw ProcessStartError("cannot open /dev/null: " + errno_text(errno));
      break;
    case StreamTarget::Kind::AppendFile:
      fd.reset(::open(target.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
      if (!fd) throw ProcessStartError("cannot open " + target.file.string() + ": " + errno_text(errno));
      break;
    case StreamTarget::Kind::Capture:
      if (!open_pipe(read_end, fd)) throw ProcessStartError("cannot create a pipe: " + errno_text(errno));
      break;
  }
  keep.push_back(std::move(fd));
  return keep.back().get();
}

// Everything the child of the fork path needs, made before the fork.
struct ForkPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: the backend's
  int streams[3];   // -1: the backend's
  bool new_session;
  ChildHook hook;
  int report_fd;  // the child writes its errno here when the start fails
  // A warden between the backend and the program (ProcessOptions::contain).
  bool contain;
  ChildHook enter;
  bool pid_namespace;
  WardenDuty duty;
  pid_t backend;  // the warden ends when the backend does
};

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

// Runs in the child with every signal blocked (the parent blocked them
// around the fork, so no handler of the backend runs here).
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

Spawned fork_child(const ProcessOptions& options, bool background) {
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) {
    std::optional<fs::path> found = find_program(program);
    if (!found) throw ProcessStartError("cannot start " + program + ": " + errno_text(ENOENT));
    program = found->string();
  }
  Spawned s;
  std::vector<UniqueFd> keep;  // parent copies closed after the start
  ForkPlan plan{};
  plan.streams[0] = -1;
  if (options.stdin_null) {
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in) throw ProcessStartError("cannot open /dev/null: " + errno_text(errno));
    plan.streams[0] = null_in.get();
    keep.push_back(std::move(null_in));
  }
  plan.streams[1] = open_stream(options.stdout_target, background, s.out_read, keep);
  plan.streams[2] = open_stream(options.stderr_target, background, s.err_read, keep);
  std::string cwd = options.cwd ? options.cwd->string() : std::string();
  std::vector<std::string> env_items = child_environment(options);
  std::vector<char*> envp = exec_array(env_items);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv = exec_array(args);
  UniqueFd report_read, report_write;
  if (!open_pipe(report_read, report_write)) throw ProcessStartError("cannot create a pipe: " + errno_text(errno));
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = options.cwd ? cwd.c_str() : nullptr;
  plan.new_session = options.new_session;
  plan.hook = options.before_exec;
  plan.report_fd = report_write.get();
  plan.contain = options.contain;
  plan.enter = options.enter;
  plan.pid_namespace = options.pid_namespace;
  plan.duty = options.duty;
  plan.backend = ::getpid();

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) exec_child(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw ProcessStartError("cannot start " + options.argv[0] + ": " + errno_text(fork_errno));

  keep.clear();
  report_write.reset();
  // The pipe closes at the exec; an errno arrives instead when the start failed.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessStartError("cannot start " + options.argv[0] + ": " + errno_text(child_errno));
  }
  s.pid = pid;
  return s;
}

Spawned spawn(const ProcessOptions& options, bool background) {
  if (options.argv.empty()) throw ProcessStartError("no program to start");
  return options.before_exec || options.contain ? fork_child(options, background)
                                               : posix_spawn_child(options, background);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) return -1;
  }
}

// Reads whatever both pipes hold until they close or `until` passes.
// Returns false when the time ran out first.
struct Sink {
  std::string* text;
  std::size_t* dropped;
  std::size_t limit;
  void add(const char* data, std::size_t n) {
    std::size_t room = limit == 0 ? n : (text->size() < limit ? limit - text->size() : 0);
    std::size_t keep = std::min(room, n);
    text->append(data, keep);
    *dropped += n - keep;
  }
};

bool read_pipes(UniqueFd& out, UniqueFd& err, Sink out_sink, Sink err_sink, std::optional<Clock::time_point> until) {
  char buf[65536];
  while (out || err) {
    pollfd fds[2];
    int n = 0;
    UniqueFd* owners[2];
    Sink* sinks[2];
    if (out) { fds[n] = {out.get(), POLLIN, 0}; owners[n] = &out; sinks[n] = &out_sink; ++n; }
    if (err) { fds[n] = {err.get(), POLLIN, 0}; owners[n] = &err; sinks[n] = &err_sink; ++n; }
    int wait_ms = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (ready == 0) continue;  // the loop head checks the deadline
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->add(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
  return true;
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options, std::optional<double> timeout_seconds) {
  auto start = Clock::now();
  Spawned s = spawn(options, false);
  ProcessResult result;
  std::optional<Clock::time_point> deadline;
  if (timeout_seconds) {
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout_seconds));
  }
  Sink out_sink{&result.stdout_text, &result.stdout_dropped_bytes, options.capture_limit_bytes};
  Sink err_sink{&result.stderr_text, &result.stderr_dropped_bytes, options.capture_limit_bytes};
  bool finished = read_pipes(s.out_read, s.err_read, out_sink, err_sink, deadline);
  if (finished && deadline) {
    // Pipes closed (or none were asked for); the program itself may still run.
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(s.pid, &status, WNOHANG);
      if (r == s.pid) {
        result.exit_code = decode_status(status);
        result.elapsed_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return result;
      }
      if (r < 0 && errno != EINTR) {
        result.exit_code = -1;
        result.elapsed_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return result;
      }
      if (Clock::now() >= *deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    finished = false;
  }
  if (!finished) {
    bool ended = false;
    if (options.contain) {
      // The warden kills what the program started, wherever it went, and
      // then ends; a warden that does not is killed with its group.
      ::kill(s.pid, SIGTERM);
      auto until = Clock::now() + std::chrono::seconds(5);
      int status = 0;
      pid_t r = 0;
      while ((r = ::waitpid(s.pid, &status, WNOHANG)) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (r == s.pid) {
        result.exit_code = decode_status(status);
        ended = true;
      }
    }
    if (!ended) {
      ::kill(-s.pid, SIGKILL);
      result.exit_code = wait_child(s.pid);
    }
    result.timed_out = true;
    // Output already written by the killed processes is still in the pipes.
    read_pipes(s.out_read, s.err_read, out_sink, err_sink, Clock::now() + std::chrono::milliseconds(500));
    result.elapsed_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
  }
  result.exit_code = wait_child(s.pid);
  result.elapsed_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

pid_t start_detached_process(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (argv.empty()) throw ProcessStartError("no program to start");
  SpawnSetup setup(POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t& actions = setup.actions;
  posix_spawnattr_t& attr = setup.attr;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> args = argv;
  std::vector<char*> argp = exec_array(args);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argp.data(), environ);
  if (rc != 0) throw ProcessStartError("cannot start " + argv[0] + ": " + errno_text(rc));
  std::thread([pid] { wait_child(pid); }).detach();
  return pid;
}

pid_t start_background_process(const ProcessOptions& options) {
  Spawned s = spawn(options, true);
  pid_t pid = s.pid;
  std::thread([pid] { wait_child(pid); }).detach();
  return pid;
}

std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace halvane
