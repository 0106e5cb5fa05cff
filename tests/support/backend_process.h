// Starts the real halvane-backend of the build's app folder on a free loopback
// port, with its own data folder, workspace and HOME, and stops it at the end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace halvane::test {

struct BackendOptions {
  // Extra environment variables (they win over the fixture's own).
  std::map<std::string, std::string> env;
  // Wait until the server answers HTTP (false: the test waits itself).
  bool wait_ready = true;
  // Program to start; the build's halvane-backend by default.
  std::filesystem::path program;
  // Start it, and so everything it starts, without any capability, as an
  // ordinary user's program runs (root may look into any process).
  // Makes a difference only when the tests run as root.
  bool without_capabilities = false;
  // Start it as this ordinary user (a user id and its group) rather than
  // as the tests' own: the test's folders are handed to that user first.
  // Makes a difference only when the tests run as root.
  std::optional<std::pair<uid_t, gid_t>> run_as;
};

// The ordinary user the tests run a backend as when they run as root
// (nobody), or nullopt when they do not run as root.
std::optional<std::pair<uid_t, gid_t>> ordinary_user();

class BackendProcess {
 public:
  explicit BackendProcess(BackendOptions options = {});
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path data_dir() const { return tmp_ / "data"; }
  std::filesystem::path workspace() const { return tmp_ / "workspace"; }

  std::string stdout_text() const;
  std::string stderr_text() const;

  // Sends SIGINT and waits; returns the exit status (or 128+signal).
  int interrupt_and_wait();
  // Waits for the process to end by itself (at most `seconds`); -1 on time-out.
  int wait_exit(int seconds);

  HttpResponse get(const std::string& target, const Headers& headers = {}) const {
    return http_get(port_, target, headers);
  }
  HttpResponse post(const std::string& target, const Json& body, const Headers& headers = {}) const {
    return http_post(port_, target, body, headers);
  }
  HttpResponse del(const std::string& target, const Headers& headers = {}) const {
    return http_delete(port_, target, headers);
  }

 private:
  void wait_until_ready();
  void forget_fd_folder();

  TempDir tmp_;
  int port_ = 0;
  pid_t pid_ = -1;
  int fd_folder_ = -1;  // /proc/<pid>/fd, opened before the program ran
  int exit_status_ = -1;
};

// Removes every capability from the calling process and from what it starts
// later, where it has any (root); nothing otherwise. Only system calls: safe
// between fork and exec.
void drop_capabilities();

// The number of open descriptors of a backend a test started, read through
// its /proc/<pid>/fd folder opened before the backend closed its /proc files
// to the user's other processes; nullopt for any other process.
std::optional<std::size_t> started_backend_descriptors(pid_t pid);

// The app folder of the build (build/app).
std::filesystem::path app_dir();

// Checks route tests make on an answer: its status, then its JSON body.
Json ok_json(const HttpResponse& r, int status = 200);
// The JSON error shape {"ok": false, "error": message} with that status.
void expect_error(const HttpResponse& r, int status, const std::string& message);

}  // namespace halvane::test
