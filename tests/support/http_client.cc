/*
 * Writes HTTP requests as text, sends each over its own loopback connection and splits the reply
 * into status, headers and body. The get, post and delete helpers go through http_request, which
 * adds the needed headers, then http_raw, which sends the bytes as given. The end of the
 * connection marks the end of the body, so http_request asks the server to close. Failure to
 * connect or to parse is thrown, while an error status is returned like any other.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/text.h"

namespace halvane::test {

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  // With repeated headers, the first one wins.
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == ascii_lower(name)) return v;
  return std::nullopt;
}

int connect_loopback(int port, int receive_timeout_seconds, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, because the window scale offered to the peer is settled during the
  // handshake.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A limit of 0 means that reads wait without end.
  timeval tv{receive_timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

namespace {

int connect_or_throw(int port) {
  int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  return fd;
}

HttpResponse parse_response(const std::string& raw) {
  HttpResponse r;
  auto head_end = raw.find("\r\n\r\n");
  // This also covers an empty reply, as when the server closes or the read times out before
  // sending anything.
  if (head_end == std::string::npos) throw std::runtime_error("no response head in: " + raw.substr(0, 200));
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  std::size_t pos = head.find("\r\n");
  r.status_line = head.substr(0, pos);
  // In "HTTP/1.1 404 Not Found" the first space is at 8, so the 3 characters from 9 give 404.
  r.status = std::stoi(r.status_line.substr(r.status_line.find(' ') + 1, 3));
  // pos stands at the line break before the next header; npos means the last line was taken, or
  // that there were no headers.
  while (pos != std::string::npos) {
    std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  return r;
}

}  // namespace

HttpResponse http_raw(int port, const std::string& request) {
  int fd = connect_or_throw(port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // a signal (a child's exit) is not the end
    if (n <= 0) break;  // the server may answer before reading everything
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A time-out ends the reading too; what has arrived by then is parsed.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_response(raw);
}

HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::optional<std::string>& body, const Headers& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  // A Host header given by the test replaces the default instead of being sent beside it.
  bool own_host = false;
  for (const auto& h : headers) own_host = own_host || ascii_lower(h.first) == "host";
  if (!own_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  if (body) req += *body;
  return http_raw(port, req);
}

HttpResponse http_get(int port, const std::string& target, const Headers& headers) {
  return http_request(port, "GET", target, std::nullopt, headers);
}

HttpResponse http_post(int port, const std::string& target, const Json& body, const Headers& headers) {
  return http_request(port, "POST", target, body.dump(), headers);
}

HttpResponse http_delete(int port, const std::string& target, const Headers& headers) {
  return http_request(port, "DELETE", target, std::nullopt, headers);
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname reads the choice back, and closing the socket lets
  // the backend bind that port itself.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace halvane::test
