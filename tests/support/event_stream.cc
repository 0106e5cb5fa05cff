/*
 * Posts a chat request over a loopback socket and cuts the reply into events as bytes arrive. The
 * constructor connects and sends; next() collects bytes in buffer_, takes off the response head
 * once, then returns one event per call, and all() and until() repeat it. Bytes beyond an event
 * stay buffered for the next call, so complete events already received still come out after
 * close().
 */
#include "support/event_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace halvane::test {

EventStream::EventStream(int port, const Json& body) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  // The limit holds for a single recv; when it runs out, next() returns nullopt just as at the end
  // of the stream.
  timeval tv{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string payload = body.dump();
  // A reply to HTTP/1.0 may not use chunked coding, whose size lines would otherwise end up inside
  // the events.
  std::string request = "POST /api/chat/stream HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                        "\r\n\r\n" + payload;
  ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
}

EventStream::~EventStream() { close(); }

void EventStream::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so the destructor does not close the number again.
  fd_ = -1;
}

std::optional<Event> EventStream::next() {
  for (;;) {
    if (!head_done_) {
      // The whole buffer is searched, so a separator split over two reads is still found.
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        head_done_ = true;
        continue;
      }
    } else {
      auto end = buffer_.find("\n\n");
      if (end != std::string::npos) {
        std::string frame = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        Event e;
        auto nl = frame.find('\n');
        EXPECT_EQ(frame.rfind("event: ", 0), 0u) << frame;
        EXPECT_EQ(frame.compare(nl + 1, 6, "data: "), 0) << frame;
        // For "event: done\ndata: {}" the line break is at 11: the name is the 4 characters from
        // 7, the data starts at 18.
        e.name = frame.substr(7, nl - 7);
        e.data = Json::parse(frame.substr(nl + 7));
        return e;
      }
    }
    if (fd_ < 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An incomplete event left in the buffer is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<Event> EventStream::all() {
  std::vector<Event> out;
  while (auto e = next()) out.push_back(std::move(*e));
  return out;
}

std::vector<Event> EventStream::until(const std::string& name) {
  std::vector<Event> out;
  while (auto e = next()) {
    out.push_back(std::move(*e));
    if (out.back().name == name) break;
  }
  return out;
}

std::vector<std::string> event_names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

}  // namespace halvane::test
