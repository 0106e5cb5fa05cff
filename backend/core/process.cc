/*
 * Starts programs and collects their exit status and captured output. `spawn` chooses between
 * posix_spawn and a fork with a prepared `ForkPlan`, and both give a `Spawned` holding the process
 * id and the parent's ends of the capture pipes. `run_process` then drains those pipes through
 * `read_pipes`, waits for the exit, and kills the program once its deadline passes. Background and
 * detached starts leave the waiting to a thread of their own instead. A child must be reaped
 * exactly once, because its process id may be reused afterwards.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include "core/process_child.h"

extern char** environ;

namespace halvane {

namespace {

using Clock = std::chrono::steady_clock;

// The read ends stay empty for streams that are not captured, which `read_pipes` takes as already
// closed.
struct Spawned {
  pid_t pid = -1;
  UniqueFd out_read, err_read;
};

// Prepares the target of child descriptor `child_fd`; for Capture, `read_end`
// receives the parent's end of a fresh pipe.
void plan_stream(posix_spawn_file_actions_t* actions, const StreamTarget& target, int child_fd,
                 bool background, UniqueFd& read_end, std::vector<UniqueFd>& keep) {
  StreamTarget::Kind kind = target.kind;
  // Nobody reads a background program's output, so a pipe would fill up and block it, or break
  // once its read end was closed.
  if (background && kind == StreamTarget::Kind::Capture) kind = StreamTarget::Kind::Null;
  switch (kind) {
    case StreamTarget::Kind::Inherit:
      return;
    case StreamTarget::Kind::Null:
      posix_spawn_file_actions_addopen(actions, child_fd, "/dev/null", O_WRONLY, 0);
      return;
    case StreamTarget::Kind::AppendFile: {
      // Opened in the parent, so a relative path is taken from the backend's folder and not from
      // the child's `cwd`, and a failure can name the file.
      int fd = ::open(target.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) throw ProcessStartError("cannot open " + target.file.string() + ": " + errno_text(errno));
      // The descriptor must stay open until the spawn has run the dup2. The child's duplicate does
      // not carry close-on-exec, so it survives the exec while the original is closed there.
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
    // The mask and the default set take effect only when their flags are set. Setting flags
    // replaces the earlier value, so the caller's flag has to be combined here.
    posix_spawnattr_setflags(&attr, static_cast<short>(flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same actions and attributes twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The environment the child starts with, as "NAME=value" entries.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> base;
  // An `env` that is present but empty gives a child with no variables except the overrides; only
  // an absent one inherits the backend's.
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
  // Group 0 means a new group whose id is the child's own process id. A new session gives the same
  // equality, and `run_process` relies on it when it kills `-pid`.
  if (!options.new_session) posix_spawnattr_setpgroup(&attr, 0);

  Spawned s;
  std::vector<UniqueFd> keep;  // parent copies closed after the start
  if (options.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  plan_stream(&actions, options.stdout_target, 1, background, s.out_read, keep);
  plan_stream(&actions, options.stderr_target, 2, background, s.err_read, keep);
  // File actions run in the order they were added, and the exec comes after them, so an `argv[0]`
  // such as "./tool" is looked for in the new folder.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  std::vector<std::string> env_items = child_environment(options);
  std::vector<char*> envp = exec_array(env_items);
  // The exec arrays need mutable `char*` entries while `options` is const, hence the copy.
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv = exec_array(args);

  int rc = posix_spawnp(&s.pid, argv[0], &actions, &attr, argv.data(), envp.data());
  // posix_spawnp returns its error number directly, so the text comes from `rc` and not from
  // `errno`.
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
  // Moving the owner into `keep` leaves the descriptor number unchanged, so the number returned
  // stays valid until `keep` is cleared after the fork.
  keep.push_back(std::move(fd));
  return keep.back().get();
}

Spawned fork_child(const ProcessOptions& options, bool background) {
  std::string program = options.argv[0];
  // The PATH search allocates, which is not allowed between fork and exec in a multi-threaded
  // process, so it is done before the fork.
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
    // The number is read before the move, which leaves `null_in` empty.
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
  // The plan holds bare pointers into locals of this function. They must stay alive and unchanged
  // until the fork, after which the child has its own copy of the memory.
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
  // All signals are blocked across the fork so that none of the backend's handlers can run in the
  // child. The child inherits the blocked mask; the parent restores its old one below.
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) exec_child(plan);
  // Saved at once, since later calls may overwrite `errno`.
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw ProcessStartError("cannot start " + options.argv[0] + ": " + errno_text(fork_errno));

  // The parent's write ends must be closed before reading. While one is open here, the report read
  // below would never see the end of the pipe, nor would `read_pipes` for a captured stream.
  keep.clear();
  report_write.reset();
  // The pipe closes at the exec; an errno arrives instead when the start failed.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  // A read of 0 bytes means the pipe closed without a report, so the start succeeded. After a full
  // errno the child is reaped before throwing, as the caller never learns its id.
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
  // Only `before_exec` or `contain` selects the fork path; `enter`, `pid_namespace` and `duty`
  // have no effect without one of them.
  return options.before_exec || options.contain ? fork_child(options, background)
                                               : posix_spawn_child(options, background);
}

int decode_status(int status) {
  // Exit status 3 gives 3, and death by SIGKILL (signal 9) gives -9.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return decode_status(status);
    // An interrupted wait is repeated; other failures, such as no such child, end the loop with
    // -1.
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
    // With a limit of 10 and 8 bytes already held, a block of 5 has room for 2: those are appended
    // and 3 are counted as dropped. A limit of 0 makes room for the whole block.
    std::size_t room = limit == 0 ? n : (text->size() < limit ? limit - text->size() : 0);
    std::size_t keep = std::min(room, n);
    text->append(data, keep);
    *dropped += n - keep;
  }
};

bool read_pipes(UniqueFd& out, UniqueFd& err, Sink out_sink, Sink err_sink, std::optional<Clock::time_point> until) {
  char buf[65536];
  // With no pipe open this returns true at once, even when `until` has passed, so the caller must
  // check the deadline itself.
  while (out || err) {
    pollfd fds[2];
    int n = 0;
    UniqueFd* owners[2];
    Sink* sinks[2];
    // The arrays are packed: when only standard error is still open it takes slot 0, and `owners`
    // and `sinks` lead back to the right stream.
    if (out) { fds[n] = {out.get(), POLLIN, 0}; owners[n] = &out; sinks[n] = &out_sink; ++n; }
    if (err) { fds[n] = {err.get(), POLLIN, 0}; owners[n] = &err; sinks[n] = &err_sink; ++n; }
    int wait_ms = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      // The remaining time is cut to whole milliseconds, so less than one millisecond counts as
      // run out.
      if (left <= 0) return false;
      // Capped at a minute so that a long limit fits poll's `int`; the next round works out the
      // rest.
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (ready == 0) continue;  // the loop head checks the deadline
    for (int i = 0; i < n; ++i) {
      // A hang-up can be signalled while bytes are still in the pipe, so it leads to a read too.
      // The pipe is closed here only when a read returns 0 or really fails.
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
  // Taken before the spawn, so the time limit and the elapsed time include the start itself.
  auto start = Clock::now();
  Spawned s = spawn(options, false);
  ProcessResult result;
  std::optional<Clock::time_point> deadline;
  if (timeout_seconds) {
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout_seconds));
  }
  // The sinks point into `result`, so the second read after a kill appends to the same texts and
  // counts against the same limit.
  Sink out_sink{&result.stdout_text, &result.stdout_dropped_bytes, options.capture_limit_bytes};
  Sink err_sink{&result.stderr_text, &result.stderr_dropped_bytes, options.capture_limit_bytes};
  bool finished = read_pipes(s.out_read, s.err_read, out_sink, err_sink, deadline);
  if (finished && deadline) {
    // Pipes closed (or none were asked for); the program itself may still run.
    for (;;) {
      int status = 0;
      // waitpid has no time limit of its own, hence the polling. It is asked before the deadline
      // is checked, so a program that has already ended is not reported as timed out.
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
      // Only a reaped warden sets `ended`; running out of the five seconds or a failing waitpid
      // leads to the group kill below.
      if (r == s.pid) {
        result.exit_code = decode_status(status);
        ended = true;
      }
    }
    // The child has not been reaped yet, so its process id cannot have passed to another process.
    // SIGKILL cannot be caught or ignored, which is why the wait after it needs no limit.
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
  // Reached only without a time limit, so this wait may block for as long as the program runs.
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
  // Comes after the three opens and starts at 3, so it leaves the new standard streams alone.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> args = argv;
  std::vector<char*> argp = exec_array(args);
  pid_t pid = -1;
  // No PATH search here, unlike `spawn`: `argv[0]` must be a path, and a relative one is resolved
  // after the change to `cwd`.
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argp.data(), environ);
  if (rc != 0) throw ProcessStartError("cannot start " + argv[0] + ": " + errno_text(rc));
  // The thread holds only a copy of the id, so it depends on nothing in this call. Without it the
  // ended child would remain a zombie while the backend runs.
  std::thread([pid] { wait_child(pid); }).detach();
  return pid;
}

pid_t start_background_process(const ProcessOptions& options) {
  // Captures have become the null device here, so `s` holds no pipe that closes when this function
  // returns.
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
    // An empty entry stands for the current folder: "/usr/bin::/bin" tries /usr/bin, then ".",
    // then /bin. An unset PATH behaves as one empty entry.
    std::string_view dir = dirs.substr(0, colon);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
    std::error_code ec;
    // The first match in PATH order wins. Folders are ruled out first because they can pass the
    // X_OK test as well, and with `ec` a missing candidate gives false instead of throwing.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace halvane
