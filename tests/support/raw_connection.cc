/*
 * Drives one loopback TCP socket with plain system calls and counts what /proc lists for a
 * process. A RawConnection owns its descriptor from connect until it is destroyed or moved from,
 * and -1 marks one that owns nothing. The counting functions take a new reading at each call, so
 * wait_until can poll them.
 */
#include "support/raw_connection.h"

#include "support/backend_process.h"
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace halvane::test {

namespace fs = std::filesystem;

RawConnection::RawConnection(int port, int receive_buffer) : fd_(connect_loopback(port, 30, receive_buffer)) {
  if (fd_ < 0) throw std::runtime_error("connect failed");
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The self check matters: without it, assigning an object to itself would close the descriptor it
// keeps.
RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test program. A partial write counts as false too.
bool RawConnection::send(std::string_view bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string RawConnection::read_all() {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawConnection::read_some(std::size_t limit) {
  std::string out(limit, '\0');
  ssize_t n = ::recv(fd_, out.data(), limit, 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

bool RawConnection::closed_by_server() {
  char c;
  // An open but idle connection gives EAGAIN at once; other errors, such as a reset, count as
  // closed.
  ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

namespace {
std::size_t entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}
}  // namespace

std::size_t threads_of(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }
std::size_t descriptors_of(pid_t pid) {
  // A backend keeps its /proc files closed to the user's other processes:
  // its folder was opened before it ran.
  if (auto n = started_backend_descriptors(pid)) return *n;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // entries() returns 0 for a folder it cannot open, so this probe tells that case from a real
  // count.
  fs::directory_iterator probe(dir, ec);
  if (ec) throw std::runtime_error("cannot list " + dir.string() + ": " + ec.message());
  return entries(dir);
}

std::size_t resident_kib_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // For "VmRSS:   5120 kB", stoul skips the blanks and stops at the unit, giving 5120.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last check catches a condition that came true during the final sleep.
  return done();
}

}  // namespace halvane::test
