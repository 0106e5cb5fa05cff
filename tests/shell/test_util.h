// Helpers for the shell's tests: temporary folders, small files, an
// environment made from a map, and a scripted TCP server that answers every
// connection the same way (or never answers).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_config.h"
#include "support/temp_dir.h"

namespace halvane::shell::test {

namespace fs = std::filesystem;

using halvane::test::read_text;
using halvane::test::TempDir;
using halvane::test::write_text;

// Writes an executable shell script.
void write_script(const fs::path& file, const std::string& body);

EnvLookup map_env(std::map<std::string, std::string> values);

// Accepts connections on 127.0.0.1 and answers each with `reply`, then closes
// it; with `silent` it reads the request and keeps the connection open,
// saying nothing, until the server is destroyed.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply, bool silent = false);
  ~ScriptedServer();
  std::uint16_t port() const { return port_; }
  // The requests received so far, as text.
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::string reply_;
  bool silent_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// A loopback port that nothing listens on right now.
std::uint16_t unused_port();

}  // namespace halvane::shell::test
