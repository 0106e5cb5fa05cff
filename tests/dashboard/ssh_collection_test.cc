// The dashboard collects over a real OpenSSH server on loopback: the test
// starts Debian's sshd on a free port with a generated host key, a generated
// user key and a known-hosts file, and puts a stand-in nvidia-smi on the
// remote session's search path. OpenSSH finds the user's configuration
// through the password database, not HOME, so the user's side (the key and
// the known hosts, which would live in ~/.ssh) comes from a configuration
// file that a small "ssh" first on the backend's search path hands to the
// real /usr/bin/ssh with -F, passing the backend's arguments on unchanged.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/process.h"
#include "dashboard/remote_metrics.h"
#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::read_text;
using test::TempDir;
using test::write_text;

// Backend options that only set environment variables.
BackendOptions env_options(std::map<std::string, std::string> env) {
  BackendOptions options;
  options.env = std::move(env);
  return options;
}

const char* PASSWORD = "never-Shown-9f2";
const char* SSHD = "/usr/sbin/sshd";

const char* NVIDIA_SMI = R"(#!/bin/sh
if [ "$1" = "-q" ]; then
cat <<'EOF'

==============NVSMI LOG==============

Attached GPUs                             : 1
GPU 00000000:01:00.0
    GPU Power Readings
        Current Power Limit               : 450.00 W
    Power Samples
        Duration                          : 2.38 sec
        Number of Samples                 : 119
        Max                               : 80.00 W
        Min                               : 60.00 W
        Avg                               : 68.25 W
EOF
else
echo "0, SSH Test GPU, 77, 20, 4096, 24564, 61, [N/A], [N/A], [N/A], [N/A], 1800, 2520, P0"
fi
)";

void make_executable(const fs::path& file, const std::string& text) {
  write_text(file, text);
  ::chmod(file.c_str(), 0755);
}

void run_checked(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.stdin_null = true;
  ProcessResult r = run_process(options, 30.0);
  if (r.exit_code != 0) throw std::runtime_error(options.argv[0] + " failed: " + r.stderr_text);
}

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Debian's sshd on 127.0.0.1, in the foreground, for one test.
class SshServer {
 public:
  SshServer() {
    port_ = test::free_port();
    run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "host", "-f", (tmp_ / "host_key").string()});
    run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "user", "-f", (tmp_ / "user_key").string()});
    write_text(tmp_ / "authorized_keys", read_text(tmp_ / "user_key.pub"));
    make_executable(tmp_ / "remote-bin" / "nvidia-smi", NVIDIA_SMI);
    // The script runs in a login shell, which sets PATH from /etc/profile and
    // then reads ~/.profile: the session's HOME puts the stand-in first.
    write_text(tmp_ / "remote-home" / ".profile",
               "PATH=\"" + (tmp_ / "remote-bin").string() + ":$PATH\"\nexport PATH\n");
    const std::string dir = tmp_.path().string();
    write_text(tmp_ / "sshd_config",
               "Port " + std::to_string(port_) + "\n" +
               "ListenAddress 127.0.0.1\n"
               "HostKey " + dir + "/host_key\n" +
               "AuthorizedKeysFile " + dir + "/authorized_keys\n" +
               "PidFile " + dir + "/sshd.pid\n" +
               "UsePAM no\n"
               "StrictModes no\n"
               "PasswordAuthentication no\n"
               "KbdInteractiveAuthentication no\n"
               "SetEnv HOME=" + dir + "/remote-home\n");
    // The client side: the known host and the user key.
    std::string host_pub = read_text(tmp_ / "host_key.pub");
    host_pub = host_pub.substr(0, host_pub.rfind(' '));
    write_text(tmp_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub + "\n");
    write_text(tmp_ / "ssh_config",
               "Host gpu-test-alias\n"
               "  HostName 127.0.0.1\n"
               "  Port " + std::to_string(port_) + "\n" +
               "  User " + user() + "\n" +
               "Host *\n"
               "  IdentityFile " + dir + "/user_key\n" +
               "  IdentitiesOnly yes\n"
               "  UserKnownHostsFile " + dir + "/known_hosts\n" +
               "  GlobalKnownHostsFile /dev/null\n");
    make_executable(tmp_ / "client-bin" / "ssh",
                    "#!/bin/sh\n"
                    "printf '%s\\n' \"$@\" > '" + dir + "/ssh-args'\n" +
                    "exec /usr/bin/ssh -F '" + dir + "/ssh_config' \"$@\"\n");
    start();
  }

  ~SshServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  static std::string user() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : "root";
  }

  int port() const { return port_; }
  const TempDir& dir() const { return tmp_; }
  std::string log() const { return read_text(tmp_ / "sshd.log"); }
  // The arguments the backend gave the client, one per line.
  std::string client_args() const { return read_text(tmp_ / "ssh-args"); }
  // The search path that finds the client (and nothing else of ours).
  std::string client_path() const { return (tmp_ / "client-bin").string() + ":/usr/bin:/bin"; }

 private:
  void start() {
    // The privilege separation folder is made by the service's start-up
    // script, which a test does not run.
    ::mkdir("/run/sshd", 0755);
    std::string log = (tmp_ / "sshd.log").string(), config = (tmp_ / "sshd_config").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(SSHD, SSHD, "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("sshd stopped at start: " + read_text(tmp_ / "sshd.log"));
      }
      if (port_accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("sshd did not listen: " + read_text(tmp_ / "sshd.log"));
  }

  TempDir tmp_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class SshCollection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(SSHD, X_OK) != 0) GTEST_FAIL() << SSHD << " is missing: scripts/setup installs openssh-server";
    if (::getuid() != 0) GTEST_SKIP() << "sshd needs root for its privilege separation folder";
    server_ = std::make_unique<SshServer>();
  }

  Json dashboard(BackendProcess& backend) {
    auto response = backend.get("/api/dashboard");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.find(PASSWORD), std::string::npos);
    return response.json();
  }

  void expect_no_password(BackendProcess& backend) {
    EXPECT_EQ(server_->client_args().find(PASSWORD), std::string::npos);
    EXPECT_EQ(backend.stdout_text().find(PASSWORD), std::string::npos);
    EXPECT_EQ(backend.stderr_text().find(PASSWORD), std::string::npos);
  }

  std::unique_ptr<SshServer> server_;
};

void expect_gpu_figures(const Json& remote) {
  ASSERT_EQ(remote["gpus"].size(), 1u) << remote.dump();
  const Json& gpu = remote["gpus"][0];
  EXPECT_EQ(gpu["name"], "SSH Test GPU");
  EXPECT_EQ(gpu["utilization_percent"], 77.0);
  EXPECT_EQ(gpu["memory_percent"], 16.7);
  EXPECT_EQ(gpu["temperature_c"], 61.0);
  EXPECT_EQ(gpu["power_w"], 68.25);
  EXPECT_EQ(gpu["power_source"], "power_samples_avg");
  EXPECT_EQ(gpu["power_window_seconds"], 2.38);
  EXPECT_EQ(gpu["power_limit_w"], 450.0);
  EXPECT_EQ(gpu["clock_graphics_max_mhz"], 2520.0);
  // The rest of the script ran on this machine, seen through the session.
  EXPECT_GE(remote["cpu"]["cores"].get<std::int64_t>(), 1);
  EXPECT_GT(remote["memory"]["total_bytes"].get<std::int64_t>(), 0);
  for (const auto& disk : remote["disks"]) EXPECT_GT(disk["size_bytes"].get<std::int64_t>(), 0) << disk.dump();
}

TEST_F(SshCollection, PortAndUserAtHost) {
  BackendProcess backend(env_options({{"PATH", server_->client_path()},
                                      {"MORVA_LITE_SSH_HOST", "127.0.0.1"},
                                      {"MORVA_LITE_SSH_PORT", std::to_string(server_->port())},
                                      {"MORVA_LITE_SSH_USER", SshServer::user()},
                                      {"MORVA_LITE_SSH_PASSWORD", PASSWORD}}));
  Json snapshot = dashboard(backend);
  const Json& remote = snapshot["remote"];
  EXPECT_EQ(remote["ok"], true) << remote.dump() << "\n" << server_->log();
  EXPECT_EQ(remote["host"], "127.0.0.1");
  expect_gpu_figures(remote);
  EXPECT_EQ(server_->client_args(), "-o\nBatchMode=yes\n-o\nConnectTimeout=5\n-p\n" +
                                        std::to_string(server_->port()) + "\n" + SshServer::user() +
                                        "@127.0.0.1\n" + remote_metrics_script() + "\n");
  expect_no_password(backend);
}

TEST_F(SshCollection, HostAliasFromTheUsersConfiguration) {
  BackendProcess backend(env_options({{"PATH", server_->client_path()},
                                      {"MORVA_LITE_SSH_USE_CONFIG", "on"},
                                      {"MORVA_LITE_SSH_HOST", "gpu-test-alias"},
                                      {"MORVA_LITE_SSH_PASSWORD", PASSWORD}}));
  Json remote = dashboard(backend)["remote"];
  EXPECT_EQ(remote["ok"], true) << remote.dump() << "\n" << server_->log();
  EXPECT_EQ(remote["host"], "gpu-test-alias");
  expect_gpu_figures(remote);
  EXPECT_EQ(server_->client_args(),
            "-o\nBatchMode=yes\n-o\nConnectTimeout=5\ngpu-test-alias\n" + remote_metrics_script() + "\n");
  expect_no_password(backend);
}

TEST_F(SshCollection, AHostWithAnotherKeyIsRefused) {
  // The known-hosts entry now holds a different key for the same address.
  std::string user_pub = read_text(server_->dir() / "user_key.pub");
  write_text(server_->dir() / "known_hosts", "[127.0.0.1]:" + std::to_string(server_->port()) + " " +
                                                  user_pub.substr(0, user_pub.rfind(' ')) + "\n");
  BackendProcess backend(env_options({{"PATH", server_->client_path()},
                                      {"MORVA_LITE_SSH_USE_CONFIG", "on"},
                                      {"MORVA_LITE_SSH_HOST", "gpu-test-alias"},
                                      {"MORVA_LITE_SSH_PASSWORD", PASSWORD}}));
  Json remote = dashboard(backend)["remote"];
  EXPECT_EQ(remote["ok"], false);
  EXPECT_NE(remote["error"].get<std::string>().find("Host key verification failed"), std::string::npos)
      << remote.dump();
  EXPECT_EQ(remote["gpus"], Json::array());
  expect_no_password(backend);
}

}  // namespace
}  // namespace halvane
