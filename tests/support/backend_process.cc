/*
 * Runs a backend program as a child process for a test, with its folders, environment and logs
 * under one temporary folder. The constructor prepares these, then forks; a pipe holds the child
 * back until the parent has opened its descriptor folder and entered it in a mutex-guarded map,
 * which started_backend_descriptors reads. It then polls over HTTP and, if no token was given,
 * reads the one the backend wrote. A negative exit_status_ means no exit has been collected yet.
 * The destructor kills a child still unreaped, then searches its error log for sanitizer reports.
 */
#include "support/backend_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvane::test {

namespace {

// The /proc/<pid>/fd folders of the backends started, by process id.
std::mutex fd_folders_mutex;
// Entries borrow descriptors that BackendProcess objects own. Lookups and removals hold the mutex
// to their end, so a descriptor is not closed while it is being copied or read.
std::map<pid_t, int> fd_folders;

}  // namespace

std::filesystem::path app_dir() { return HALVANE_APP_DIR; }

Headers with_token(Headers headers, const std::string& token) {
  headers.emplace_back(TOKEN_HEADER, token);
  return headers;
}

// Header names are compared without regard to case. A token header in the request wins even with
// an empty or wrong value, which lets a test send a bad token.
Headers BackendProcess::own(const Headers& headers) const {
  for (const auto& [name, value] : headers)
    if (strcasecmp(name.c_str(), TOKEN_HEADER) == 0) return headers;
  return token_.empty() ? headers : with_token(headers, token_);
}

// The bounding set is emptied first because that needs CAP_SETPCAP, which the capset call takes
// away. Without the first step, a root process would get capabilities back from the bounding set
// at execve.
void drop_capabilities() {
  // Fails without CAP_SETPCAP, and then there is nothing to drop; numbers
  // beyond the system's last capability fail too.
  for (int cap = 0; cap < 64; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  // Version 3 splits the 64 capability bits over two 32-bit structures, hence the array of two;
  // process id 0 means the caller.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ::syscall(SYS_capset, &header, data);
}

std::optional<std::size_t> started_backend_descriptors(pid_t pid) {
  std::lock_guard<std::mutex> lock(fd_folders_mutex);
  auto it = fd_folders.find(pid);
  if (it == fd_folders.end()) return std::nullopt;
  // The folder is read again from its start through a copy of the
  // descriptor; opening it anew would be refused.
  int copy = ::dup(it->second);
  // The copy shares its read position with the original, so the lock is kept until the count is
  // done; two readers at once would move each other's position.
  if (copy < 0) return std::nullopt;
  ::lseek(copy, 0, SEEK_SET);
  // On success the directory stream owns the copy and closedir closes it; on failure it must be
  // closed by hand.
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  std::size_t n = 0;
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  ::closedir(dir);
  return n;
}

std::optional<std::pair<uid_t, gid_t>> ordinary_user() {
  // Changing to another user needs root.
  if (::geteuid() != 0) return std::nullopt;
  return std::make_pair(static_cast<uid_t>(65534), static_cast<gid_t>(65534));
}

std::filesystem::path backend_program_for(const std::pair<uid_t, gid_t>& user) {
  namespace fs = std::filesystem;
  const fs::path own = app_dir() / "backend" / "halvane-backend";
  // Both paths are made into strings before the fork, so the child makes system calls without
  // allocating memory.
  const std::string program = own.string(), page = (app_dir() / "backend" / "web" / "index.html").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Tried in a child because the change of user cannot be undone. Groups go before the user id,
    // since after setresuid the right to change groups is gone. The real ids are set too, as
    // access() checks by those.
    bool reachable = ::setgroups(0, nullptr) == 0 && ::setresgid(user.second, user.second, user.second) == 0 &&
                     ::setresuid(user.first, user.first, user.first) == 0 && ::access(program.c_str(), X_OK) == 0 &&
                     ::access(page.c_str(), R_OK) == 0;
    ::_exit(reachable ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as not reachable, just like exit status 1.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return own;
  static std::mutex copy_mutex;
  // Kept between calls, so a later call returns the same copy without copying again.
  static std::optional<TempDir> copy;
  std::lock_guard<std::mutex> lock(copy_mutex);
  if (!copy) {
    copy.emplace();
    // Mode 0755: another user must be able to pass through this folder to reach what lies below.
    fs::permissions(copy->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(copy->path() / "app");
    fs::copy(app_dir() / "backend", copy->path() / "app" / "backend", fs::copy_options::recursive);
    if (fs::exists(app_dir() / "app-version.json"))
      fs::copy_file(app_dir() / "app-version.json", copy->path() / "app" / "app-version.json");
    // Folders and programs open to every user, other files readable.
    for (const auto& entry : fs::recursive_directory_iterator(copy->path())) {
      // Bits are added, not replaced: a program with 0700 becomes 0755, a data file with 0600
      // becomes 0644.
      fs::perms add = fs::perms::group_read | fs::perms::others_read;
      if (entry.is_directory() || (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
        add |= fs::perms::group_exec | fs::perms::others_exec;
      fs::permissions(entry.path(), add, fs::perm_options::add);
    }
  }
  return copy->path() / "app" / "backend" / "halvane-backend";
}

BackendProcess::BackendProcess(BackendOptions options) {
  port_ = free_port();
  sanitizer_report_expected_ = options.sanitizer_report_expected;
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(workspace());
  std::filesystem::create_directories(data_dir());
  if (options.run_as) {
    // Everything the test made so far belongs to that user; what the test
    // writes later as root stays readable to it (0644) but not its own.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_.path()))
      if (::lchown(entry.path().c_str(), options.run_as->first, options.run_as->second) != 0)
        throw std::runtime_error("cannot hand " + entry.path().string() + " to the test user");
    // The recursive walk yields what is inside the folder but not the folder itself.
    if (::chown(tmp_.path().c_str(), options.run_as->first, options.run_as->second) != 0)
      throw std::runtime_error("cannot hand the test folder to the test user");
  }
  // The child gets this map as its whole environment, so the variables of the shell running the
  // tests do not leak in, apart from the sanitizer settings copied below.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home().string()},
      {"LANG", "C.UTF-8"},
      {"MORVA_LITE_USER_DATA_DIR", data_dir().string()},
      {"MORVA_LITE_WORKSPACE", workspace().string()},
      {"MORVA_LITE_HOST", "127.0.0.1"},
      {"MORVA_LITE_PORT", std::to_string(port_)},
      {"OLLAMA_BASE_URL", "http://127.0.0.1:9"},
  };
  // Sanitizer settings of the test run reach the backend too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  if (options.token) env["HALVANE_API_TOKEN"] = *options.token;
  // Applied last, so a test's value replaces a default or the token set just above.
  for (const auto& [k, v] : options.env) env[k] = v;
  // Taken from the finished map, so a token set through options.env is also the one requests
  // carry.
  if (auto given = env.find("HALVANE_API_TOKEN"); given != env.end()) token_ = given->second;
  std::filesystem::path state_dir =
      env.count("MORVA_LITE_STATE_DIR") ? std::filesystem::path(env["MORVA_LITE_STATE_DIR"]) : data_dir() / "runtime";
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers lead into env_strings, which must not change until execve; the null at the end
  // marks the end of the list.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = options.program.empty() ? (app_dir() / "backend" / "halvane-backend").string()
                                                : options.program.string();
  // Built before the fork: another thread may hold the allocator's lock at that moment, and the
  // child could then wait for it forever.
  std::string out = (tmp_ / "stdout.log").string(), err = (tmp_ / "stderr.log").string();
  std::string cwd = workspace().string();
  // The child waits on this pipe until its /proc/<pid>/fd folder is open
  // here: once the backend runs, the folder is closed to other processes
  // of the user, and reliability tests count the descriptors in it.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(go[1]);
    char c;
    // Ends on the byte, or on end of file if the parent has gone; the child closed its own writing
    // end so that it cannot hold off that end of file.
    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (options.without_capabilities) drop_capabilities();
    // Opened before the change of user, so the logs are created with the ids of the test program.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (options.run_as) {
      const auto [uid, gid] = *options.run_as;
      // Groups before the user id, as in backend_program_for. Exit status 125 marks a failure
      // here, 126 one of chdir and 127 one of execve.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        _exit(125);
    }
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    char* argv[] = {program.data(), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    _exit(127);
  }
  ::close(go[0]);
  // O_CLOEXEC keeps this descriptor out of backends started later.
  fd_folder_ = ::open(("/proc/" + std::to_string(pid_) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed open is tolerated; started_backend_descriptors then answers nullopt for this process.
  if (fd_folder_ >= 0) {
    std::lock_guard<std::mutex> lock(fd_folders_mutex);
    fd_folders[pid_] = fd_folder_;
  }
  // A byte rather than the end of the pipe: another thread's fork may hold
  // the pipe's writing end for a while.
  while (::write(go[1], "g", 1) < 0 && errno == EINTR) {
  }
  ::close(go[1]);
  // Without the wait, token_ stays empty for a backend that makes its own token.
  if (!options.wait_ready) return;
  try {
    wait_until_ready();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the map entry is
    // removed here.
    forget_fd_folder();
    throw;
  }
  // A backend that made its own token has written it before it listens.
  if (token_.empty()) {
    // Line ends are cut from the text, as the token goes into a header: "abc\r\n" becomes "abc".
    std::string text = read_text(state_dir / "api-token");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    token_ = text;
  }
}

// May be called repeatedly: the first call sets fd_folder_ to -1 and later ones return at once.
void BackendProcess::forget_fd_folder() {
  if (fd_folder_ < 0) return;
  std::lock_guard<std::mutex> lock(fd_folders_mutex);
  fd_folders.erase(pid_);
  ::close(fd_folder_);
  fd_folder_ = -1;
}

BackendProcess::~BackendProcess() {
  // Once the exit has been collected, the system may give the process id to another process, so no
  // signal is sent then.
  if (pid_ > 0 && exit_status_ < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  forget_fd_folder();
  // A sanitizer report of the backend fails the test that ran it.
  std::string err = sanitizer_report_expected_ ? std::string() : stderr_text();
  // One failure is enough, as its message holds the whole log. An expected report leaves err
  // empty, so no marker matches.
  for (const char* marker : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                             "ERROR: LeakSanitizer"}) {
    if (err.find(marker) != std::string::npos) {
      ADD_FAILURE() << "the backend reported a sanitizer finding:\n" << err;
      break;
    }
  }
}

void BackendProcess::wait_until_ready() {
  // 600 rounds with a 50 ms pause make about 30 s, plus the time the requests take.
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    // Checked before each request, so a program that cannot start is reported at once, with its
    // error output.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An end by signal is stored as 128 plus its number: SIGKILL, 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      throw std::runtime_error("backend exited with " + std::to_string(exit_status_) + ": " + stderr_text());
    }
    try {
      // An answer with any status counts as ready; http_get throws when it cannot connect or parse
      // the reply.
      http_get(port_, "/api/access");
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  throw std::runtime_error("backend did not answer: " + stderr_text());
}

std::string BackendProcess::stdout_text() const { return read_text(tmp_ / "stdout.log"); }
std::string BackendProcess::stderr_text() const { return read_text(tmp_ / "stderr.log"); }

int BackendProcess::wait_exit(int seconds) {
  // A process can be reaped once only, so a repeated call answers from the stored status.
  if (exit_status_ >= 0) return exit_status_;
  // 20 rounds of 50 ms make one second; with 0 seconds the process is not checked at all.
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // exit_status_ stays negative, so the destructor still kills the process.
  return -1;
}

int BackendProcess::interrupt_and_wait() {
  ::kill(pid_, SIGINT);
  return wait_exit(60);
}

int BackendProcess::terminate_and_wait() {
  ::kill(pid_, SIGTERM);
  return wait_exit(60);
}

Json ok_json(const HttpResponse& r, int status) {
  // EXPECT_EQ records a failure and goes on, so the body is parsed even when the status is wrong.
  EXPECT_EQ(r.status, status) << r.body;
  return r.json();
}

void expect_error(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.json(), Json({{"ok", false}, {"error", message}})) << r.body;
}

}  // namespace halvane::test
