// A small HTTP/1.1 server for tests, on Boost.Beast: it listens on a loopback
// port in a background thread, serves each connection on a thread of its own,
// records every request (method, target, headers, body) and answers with
// ScriptedReply values chosen by the owner's handler: whole bodies, bodies
// streamed piece by piece (chunked, with optional pauses), or a dropped
// connection. ScriptedOllama and ScriptedSearch are built on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"

namespace halvane::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as in the request line
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Case-insensitive header lookup.
  std::optional<std::string> header(const std::string& name) const;
  Json json() const { return Json::parse(body); }
};

struct ScriptedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // When not empty, the body is sent with chunked encoding, one chunk per
  // piece, pausing `piece_delay_ms` before each piece after the first.
  std::vector<std::string> pieces;
  int piece_delay_ms = 0;
  // Close the connection after reading the request, without any answer.
  bool drop_connection = false;
  // Close the connection after the pieces without the final empty chunk.
  bool cut_stream = false;
  // Called before each piece is written (index from 0); lets a test hold
  // a stream at a chosen point.
  std::function<void(std::size_t index)> before_piece;
  // Further headers of a whole-body answer (a redirect's Location).
  std::vector<std::pair<std::string, std::string>> headers;

  static ScriptedReply json(const Json& value, int status = 200);
  // {"error": message}, as Ollama reports its failures.
  static ScriptedReply error(int status, const std::string& message);
  static ScriptedReply text(int status, std::string body, std::string content_type = "text/plain");
  static ScriptedReply dropped();
  static ScriptedReply redirect(int status, std::string location);
};

class ScriptedServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  // port 0: a free port chosen by the system. `address` is a loopback
  // address ("127.0.0.2" makes a server that counts as remote).
  // The socket listens when the constructor returns; with `start_now` false,
  // connections wait in the backlog until start() (derived servers call it
  // at the end of their own constructor, once their state exists).
  explicit ScriptedServer(Handler handler, int port = 0, std::string address = "127.0.0.1",
                          bool start_now = true);
  virtual ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  std::string base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const;
  // Requests whose path (without query) is `path`.
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();
  // Waits until at least `count` requests were recorded (false after `seconds`).
  bool wait_for_requests(std::size_t count, double seconds = 10) const;

 protected:
  // Starts serving the queued and later connections (once).
  void start();
  // Stops accepting and waits for the connections (derived destructors call it).
  void stop();

 private:
  struct Impl;
  void serve_connection(std::shared_ptr<void> socket);

  Handler handler_;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> connection_threads_;
};

}  // namespace halvane::test
