// A loopback TCP listener owned by a test: connections wait in its backlog
// and are never accepted or answered (a server that takes a request and
// stays silent), and it tells whether anyone connected. Closed at the end.
#pragma once

#include <string>

#include "common/unique_fd.h"

namespace halvane::test {

class LoopbackListener {
 public:
  LoopbackListener();  // throws std::runtime_error when it cannot listen
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A connection waits to be accepted.
  bool reached() const;

 private:
  UniqueFd fd_;
  int port_ = 0;
};

}  // namespace halvane::test
