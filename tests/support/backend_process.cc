#include "support/backend_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvane::test {

std::filesystem::path app_dir() { return HALVANE_APP_DIR; }

BackendProcess::BackendProcess(BackendOptions options) {
  port_ = free_port();
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(workspace());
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
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = options.program.empty() ? (app_dir() / "backend" / "halvane-backend").string()
                                                : options.program.string();
  std::string out = (tmp_ / "stdout.log").string(), err = (tmp_ / "stderr.log").string();
  std::string cwd = workspace().string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    char* argv[] = {program.data(), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  if (options.wait_ready) wait_until_ready();
}

BackendProcess::~BackendProcess() {
  if (pid_ > 0 && exit_status_ < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A sanitizer report of the backend fails the test that ran it.
  std::string err = stderr_text();
  for (const char* marker : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                             "ERROR: LeakSanitizer"}) {
    if (err.find(marker) != std::string::npos) {
      ADD_FAILURE() << "the backend reported a sanitizer finding:\n" << err;
      break;
    }
  }
}

void BackendProcess::wait_until_ready() {
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      throw std::runtime_error("backend exited with " + std::to_string(exit_status_) + ": " + stderr_text());
    }
    try {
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
  if (exit_status_ >= 0) return exit_status_;
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

int BackendProcess::interrupt_and_wait() {
  ::kill(pid_, SIGINT);
  return wait_exit(30);
}

Json ok_json(const HttpResponse& r, int status) {
  EXPECT_EQ(r.status, status) << r.body;
  return r.json();
}

void expect_error(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.json(), Json({{"ok", false}, {"error", message}})) << r.body;
}

}  // namespace halvane::test
