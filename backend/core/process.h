// The backend's one process runner: starts a program in its own process group
// (or session) with a chosen working folder, environment and standard
// streams, captures standard output and error separately through pipes, and
// enforces a time limit by killing the whole process group. A caller may
// have the child confine itself right before exec (see ChildHook). Programs
// started in the background are reaped by the runner and never waited for by
// the caller.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvane {

namespace fs = std::filesystem;

// Where one standard stream of the child goes.
struct StreamTarget {
  enum class Kind { Inherit, Null, Capture, AppendFile };
  Kind kind = Kind::Inherit;
  fs::path file;  // for AppendFile (opened for appending, created when missing)

  static StreamTarget inherit() { return {Kind::Inherit, {}}; }
  static StreamTarget null() { return {Kind::Null, {}}; }
  static StreamTarget capture() { return {Kind::Capture, {}}; }
  static StreamTarget append_to(fs::path f) { return {Kind::AppendFile, std::move(f)}; }
};

// Work a child does between fork and exec. It runs in a copy of a
// multi-threaded process: async-signal-safe calls only, nothing allocated,
// no lock taken. `run` returns 0, or an errno value that fails the start
// with ProcessStartError. `context` belongs to the caller and must outlive
// the start.
struct ChildHook {
  int (*run)(const void* context) = nullptr;
  const void* context = nullptr;
  explicit operator bool() const { return run != nullptr; }
};

// Work a warden (ProcessOptions::contain) does for the program while it
// runs, in the same copy of the backend and under the same rules as a
// ChildHook. After the program's process is forked, `open` gives the
// descriptor the warden watches (or -1: none); whenever it is readable,
// `serve` handles it and gives the descriptor to watch next (the same, a
// new one, or -1).
struct WardenDuty {
  int (*open)(const void* context) = nullptr;
  int (*serve)(const void* context, int fd) = nullptr;
  const void* context = nullptr;
  explicit operator bool() const { return open != nullptr; }
};

struct ProcessOptions {
  // argv[0] is looked up in PATH when it holds no "/".
  std::vector<std::string> argv;
  std::optional<fs::path> cwd;
  // nullopt: the backend's environment; otherwise exactly these variables.
  std::optional<std::map<std::string, std::string>> env;
  // Variables set on top of the environment above (both cases).
  std::map<std::string, std::string> env_overrides;
  // Stdin is either inherited or the null device; Capture is not offered.
  bool stdin_null = false;
  StreamTarget stdout_target = StreamTarget::capture();
  StreamTarget stderr_target = StreamTarget::capture();
  // Most bytes kept of each captured stream (0: no limit); the rest is read
  // and counted but not kept, so a runaway program cannot exhaust memory.
  std::size_t capture_limit_bytes = 0;
  // A session of its own rather than only a process group of its own: the
  // program has no controlling terminal, so it can neither open /dev/tty nor
  // push input into the terminal the backend was started from.
  bool new_session = false;
  // Work the child does on itself last before exec, after its streams,
  // folder and signal handling are set. The program is then started with
  // fork and execve instead of posix_spawn, and descriptors the backend left
  // open without close-on-exec are closed at the exec.
  ChildHook before_exec;
  // Every process the program starts ends with it: the program runs under
  // a warden, a child of the backend that runs no program of its own. The
  // warden is the subreaper of everything below it, so background jobs,
  // double forks, setsid and daemons stay its descendants; when the program
  // ends, or the time limit passes, the warden kills every descendant and
  // only then ends itself. The program is started by fork and execve.
  bool contain = false;
  // For `contain`: work the warden does on itself before it forks the
  // program's process (entering namespaces, building a root), after its
  // streams are set and before it changes into `cwd`. Same rules as
  // before_exec.
  ChildHook enter;
  // `enter` puts the warden's next child into a new PID namespace: that
  // child is the namespace's first process and stays its init, reaping
  // orphans, while the program runs as its child; when it ends, the kernel
  // ends every process of the namespace.
  bool pid_namespace = false;
  // For `contain`: what the warden serves while the program runs.
  WardenDuty duty;
};

struct ProcessResult {
  // The exit status; minus the signal number for a process ended by a signal.
  int exit_code = 0;
  bool timed_out = false;
  std::string stdout_text;  // raw bytes captured (Capture targets only)
  std::string stderr_text;
  std::size_t stdout_dropped_bytes = 0;  // beyond capture_limit_bytes
  std::size_t stderr_dropped_bytes = 0;
  double elapsed_seconds = 0;
};

// The program could not be started (not found, not executable, bad folder,
// an AppendFile target that cannot be opened).
struct ProcessStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The executable file `name` names on the program search path (PATH), or
// nullopt when there is none.
std::optional<fs::path> find_program(const std::string& name);

// Runs the program to its end. With a time limit, when it passes first the
// whole process group is killed and the result has timed_out set and the
// output captured until then. Reading ends when the program has exited and
// both pipes are closed (or, after a kill, shortly after).
ProcessResult run_process(const ProcessOptions& options, std::optional<double> timeout_seconds = std::nullopt);

// Starts the program and returns at once with its process id; a background
// thread reaps it when it ends. Capture targets are treated as Null.
pid_t start_background_process(const ProcessOptions& options);

// Starts `argv` detached from the backend so that it outlives it: a new
// session and process group, standard streams on the null device, no
// descriptor of the backend inherited, default signal handling, `cwd` as its
// working folder. A background thread reaps it should it end first.
pid_t start_detached_process(const std::vector<std::string>& argv, const fs::path& cwd);

}  // namespace halvane
