// A child process started with its standard input from the null device and
// its standard output and error on pipes. On Linux the child leads a process
// group of its own and is killed by the system if the thread that started it
// goes away, so a crashed shell leaves no backend behind. Dropping the handle
// never stops the process; kill() and wait() do.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace halvane::shell {

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  // Set on top of this process's environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
};

// How a process ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};

class ChildProcess {
 public:
  // Starts the process; throws std::system_error carrying the system's error
  // (also for an exec or working-folder failure inside the child). The
  // descriptors in `keep_fds` stay open in the child under the same numbers;
  // every other one is closed at its exec.
  static std::unique_ptr<ChildProcess> spawn(const SpawnSpec& spec, const std::vector<int>& keep_fds = {});

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The read ends of the output pipes; the caller owns them afterwards
  // (-1 once taken).
  int take_stdout() { return stdout_fd_.release(); }
  int take_stderr() { return stderr_fd_.release(); }

  // The exit status when the process has ended, without waiting; nullopt while
  // it runs. Throws std::system_error when the system cannot tell.
  std::optional<ExitStatus> try_wait();
  // Sends the kill signal to the process and its group. Throws
  // std::system_error when it has already been waited for.
  void kill();
  // Waits until the process has ended. Throws std::system_error on failure.
  ExitStatus wait();

 private:
  ChildProcess(pid_t pid, int out, int err) : pid_(pid), stdout_fd_(out), stderr_fd_(err) {}

  pid_t pid_;
  UniqueFd stdout_fd_;
  UniqueFd stderr_fd_;
  std::optional<ExitStatus> status_;  // set once the process has been reaped
};

}  // namespace halvane::shell
