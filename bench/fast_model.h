// A model server stand-in for the benchmarks: one thread on epoll that
// answers every request with bytes made in advance, so that its own cost
// stays far below what it is used to measure (the scripted server of the
// tests builds each chunk with a JSON library and runs a thread per
// connection). A chat request whose body holds a tool result gets the
// "after tool" answer, any other chat request the first answer, any other
// path "{}". In holding mode each chat answer stops after its first chunk
// until release(), so that many streams are open at once for certain.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/scripted_ollama.h"

namespace bench {

class FastModel {
 public:
  // The event-stream bodies of a chat answer, as the model server sends them.
  static std::string stream_of(const halvane::test::ChatTurn& turn) {
    std::string out;
    for (const std::string& piece : halvane::test::ScriptedOllama::stream_body(turn)) out += piece;
    return out;
  }

  FastModel(std::string first_answer, std::string after_tool = {}, bool holding = false)
      : holding_(holding) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    first_ = head + first_answer;
    after_tool_ = head + (after_tool.empty() ? first_answer : after_tool);
    first_cut_ = cut_after_first_chunk(first_, head.size());
    after_tool_cut_ = cut_after_first_chunk(after_tool_, head.size());
    other_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    watch(listener_, EPOLLIN);
    watch(wake_, EPOLLIN);
    thread_ = std::thread([this] { loop(); });
  }
  ~FastModel() {
    stopping_ = true;
    poke();
    thread_.join();
    for (auto& [fd, c] : connections_) ::close(fd);
    ::close(listener_);
    ::close(epoll_);
    ::close(wake_);
  }
  FastModel(const FastModel&) = delete;
  FastModel& operator=(const FastModel&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Answers started from now on stop after their first chunk.
  void hold() { holding_ = true; }
  // Held answers go on; answers started later are no longer held.
  void release() {
    holding_ = false;
    poke();
  }
  int chat_requests() const { return chat_requests_.load(); }

 private:
  struct Connection {
    std::string in;
    const std::string* answer = nullptr;
    std::size_t sent = 0, stop_at = 0;  // stop_at: where a held answer pauses
    bool answered = false;
  };

  static std::size_t cut_after_first_chunk(const std::string& bytes, std::size_t from) {
    std::size_t end = bytes.find("\n\n", from);
    return end == std::string::npos ? bytes.size() : end + 2;
  }
  void watch(int fd, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }
  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  void close_connection(int fd) {
    ::close(fd);
    connections_.erase(fd);
  }
  void on_readable(int fd, Connection& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (!c.answered) c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return close_connection(fd);
      if (errno == EAGAIN) break;
      return close_connection(fd);
    }
    if (c.answered) return;
    std::size_t head_end = c.in.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    std::size_t body_length = 0;
    for (std::size_t at = 0; at < head_end;) {
      std::size_t eol = c.in.find("\r\n", at);
      std::string_view line(c.in.data() + at, eol - at);
      if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
        body_length = std::stoul(std::string(line.substr(15)));
      at = eol + 2;
    }
    if (c.in.size() < head_end + 4 + body_length) return;
    c.answered = true;
    const bool chat = c.in.compare(0, 26, "POST /v1/chat/completions ") == 0;
    if (chat) {
      ++chat_requests_;
      const bool tool = c.in.find("\"role\":\"tool\"", head_end) != std::string::npos;
      c.answer = tool ? &after_tool_ : &first_;
      c.stop_at = holding_ ? (tool ? after_tool_cut_ : first_cut_) : c.answer->size();
    } else {
      c.answer = &other_;
      c.stop_at = other_.size();
    }
    c.in.clear();
    c.in.shrink_to_fit();
    send_some(fd, c);
  }
  void send_some(int fd, Connection& c) {
    if (!holding_) c.stop_at = c.answer->size();
    while (c.sent < c.stop_at) {
      ssize_t n = ::send(fd, c.answer->data() + c.sent, c.stop_at - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) return;  // EPOLLOUT brings us back
      return close_connection(fd);
    }
    if (c.sent == c.answer->size()) {
      ::shutdown(fd, SHUT_WR);
      close_connection(fd);
    }
  }
  void loop() {
    epoll_event events[256];
    while (!stopping_) {
      int n = ::epoll_wait(epoll_, events, 256, 1000);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_) {
          std::uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
          if (!holding_) {
            std::vector<int> held;
            for (auto& [cfd, c] : connections_)
              if (c.answered && c.sent < c.answer->size()) held.push_back(cfd);
            for (int cfd : held) {
              auto it = connections_.find(cfd);
              if (it != connections_.end()) send_some(cfd, it->second);
            }
          }
          continue;
        }
        if (fd == listener_) {
          for (;;) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
            connections_[c];
            epoll_event e{};
            e.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
            e.data.fd = c;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &e);
          }
          continue;
        }
        auto it = connections_.find(fd);
        if (it == connections_.end()) continue;
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          on_readable(fd, it->second);
          it = connections_.find(fd);
          if (it == connections_.end()) continue;
        }
        if ((events[i].events & EPOLLOUT) && it->second.answered) send_some(fd, it->second);
      }
    }
  }

  std::string first_, after_tool_, other_;
  std::size_t first_cut_ = 0, after_tool_cut_ = 0;
  std::atomic<bool> holding_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> chat_requests_{0};
  int listener_ = -1, epoll_ = -1, wake_ = -1, port_ = 0;
  std::unordered_map<int, Connection> connections_;
  std::thread thread_;
};

}  // namespace bench
