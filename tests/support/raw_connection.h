// Low-level pieces of the load and fault tests: a plain TCP client that sends
// and reads only what the test says, and what /proc tells about a process
// (threads, open descriptors, resident memory).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace halvane::test {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port. A `receive_buffer` above 0 sets the socket's
  // receive buffer first (a client that reads slowly or never).
  explicit RawConnection(int port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection& operator=(RawConnection&& other) noexcept;

  // False once the server has closed the connection.
  bool send(std::string_view bytes);
  // Everything until the server closes (or 30 s pass).
  std::string read_all();
  // Up to `limit` bytes of what arrives next ("" at the end or after 30 s).
  std::string read_some(std::size_t limit = 4096);
  // True when the server has closed its side (nothing more to read).
  bool closed_by_server();

 private:
  int fd_ = -1;
};

std::size_t threads_of(pid_t pid);
// Throws when the process's descriptors cannot be listed.
std::size_t descriptors_of(pid_t pid);
// Resident memory in KiB (VmRSS).
std::size_t resident_kib_of(pid_t pid);

// Polls `done` every 100 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit);

}  // namespace halvane::test
