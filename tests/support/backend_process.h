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

// The session token the fixture hands every backend it starts (in
// HALVANE_API_TOKEN) unless a test says otherwise.
inline constexpr const char* TEST_SESSION_TOKEN = "5e55104d7e57c0de5e55104d7e57c0de5e55104d7e57c0de5e55104d7e57c0de";
inline constexpr const char* TOKEN_HEADER = "X-Halvane-Token";

// A request's headers with the session token added (for the free request
// functions; BackendProcess's own add it by themselves).
Headers with_token(Headers headers = {}, const std::string& token = TEST_SESSION_TOKEN);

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
  // The session token given in HALVANE_API_TOKEN; nullopt: none given, the
  // backend makes its own (and prints it and writes its token file).
  std::optional<std::string> token = std::string(TEST_SESSION_TOKEN);
  // A sanitizer report in the backend's output is what the test looks for:
  // it does not fail the test by itself.
  bool sanitizer_report_expected = false;
};

// The ordinary user the tests run a backend as when they run as root
// (nobody), or nullopt when they do not run as root.
std::optional<std::pair<uid_t, gid_t>> ordinary_user();

// The backend program to start as `user`: the build's own when that user
// may run it and read its web folder, else a copy of the app folder's
// backend in a folder every user may read (a checkout under /root, say),
// made once per test program.
std::filesystem::path backend_program_for(const std::pair<uid_t, gid_t>& user);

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
  // The token the requests below carry: the one given, else what the
  // backend wrote into its token file (read once it answers).
  const std::string& token() const { return token_; }

  std::string stdout_text() const;
  std::string stderr_text() const;

  // Sends SIGINT (SIGTERM) and waits, as long as a stop may take and the
  // sanitizers' checks at exit after it; returns the exit status (or
  // 128+signal), -1 when the process has not ended by then.
  int interrupt_and_wait();
  int terminate_and_wait();
  // Waits for the process to end by itself (at most `seconds`); -1 on time-out.
  int wait_exit(int seconds);

  // Requests as the user's own page sends them: with X-Halvane-Token (the
  // backend's token) unless `headers` name one. A request without it goes
  // through the free functions of support/http_client.h.
  HttpResponse get(const std::string& target, const Headers& headers = {}) const {
    return http_get(port_, target, own(headers));
  }
  HttpResponse post(const std::string& target, const Json& body, const Headers& headers = {}) const {
    return http_post(port_, target, body, own(headers));
  }
  HttpResponse del(const std::string& target, const Headers& headers = {}) const {
    return http_delete(port_, target, own(headers));
  }

 private:
  void wait_until_ready();
  void forget_fd_folder();
  Headers own(const Headers& headers) const;

  TempDir tmp_;
  int port_ = 0;
  pid_t pid_ = -1;
  int fd_folder_ = -1;  // /proc/<pid>/fd, opened before the program ran
  int exit_status_ = -1;
  bool sanitizer_report_expected_ = false;
  std::string token_;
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
