// The HTTP/1.0 server: one listening socket, one request per connection, and
// bounded resources. A fixed pool of I/O threads reads every request's head
// and body asynchronously, each phase under a deadline, so an idle or slow
// client costs a timer and a descriptor, not a thread. Only a request that
// has been read whole goes to a request thread; those come from a pool that
// grows on demand up to a limit and reuses its threads, so long requests (a
// chat stream) still run side by side. Past the connection limit the answer
// is 503.
//
// A Handler is one request: it offers the head, the query, the JSON body and
// the response writers (JSON, error, web file, download, raw event stream),
// and logs one line per response.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time_format.h"  // http_date
#include "core/json.h"

namespace halvane {

namespace fs = std::filesystem;

// Parsed query: percent-decoded, "+" as blank, first value of a key counts.
class Query {
 public:
  Query() = default;
  // keep_empty: DELETE keeps keys with empty values, GET drops them.
  static Query parse(std::string_view query_string, bool keep_empty);
  std::optional<std::string> get(std::string_view key) const;
  std::string get_or(std::string_view key, std::string fallback) const;
  bool has(std::string_view key) const { return get(key).has_value(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

std::string percent_decode(std::string_view text, bool plus_is_space);

// A request target as the server splits it: the path before the first "?",
// and the query after it (parsed as DELETE or as GET/POST by `method`).
struct RequestTarget {
  std::string path;
  Query query;
};
RequestTarget split_request_target(std::string_view target, std::string_view method);

// A request body's text checked and parsed as read_json_body does: empty text
// is {}; invalid UTF-8, a byte-order mark, bad JSON or anything but an object
// is AppError 400.
Json parse_json_body(std::string_view raw);

class HttpConnection;

class Handler {
 public:
  // Used by the server for each request it has read.
  explicit Handler(HttpConnection& connection);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::string& path() const { return path_; }
  const std::string& request_line() const { return request_line_; }
  const Query& query() const { return query_; }
  // The first value of a header (names compare without case), and how many
  // times the request gives it.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;

  // Checks and parses the JSON body (413 / 400 as AppError). Once per request.
  Json read_json_body();
  // The body read by read_json_body (an empty object before).
  const Json& body() const { return body_; }
  Json& body() { return body_; }

  // Whole answers. They are sent in one write when the route returns, within
  // the request deadline.
  void send_json(const Json& value, int status = 200);
  // Sends JSON text that the route wrote itself (for large answers).
  void send_json_text(std::string_view body, int status = 200);
  void send_error_json(const std::string& message, int status = 500, const std::string& detail = "");
  // Sends `file` as a download named `filename`, then deletes it in any case.
  void send_binary_file(const fs::path& file, const std::string& filename, std::uintmax_t size);
  // Serves a file of the web folder for this request's path.
  void serve_static();

  // Raw response for streams: the status line and headers (Server, Date and
  // "X-Content-Type-Options: nosniff" first: on every answer, so that no
  // browser runs or shows an answer as another type than it names), then
  // any number of writes, each sent at once and without a deadline. Writes
  // throw ClientDisconnected when the client has gone, or has taken nothing
  // for a request deadline.
  void start_response(int status, const std::vector<std::pair<std::string, std::string>>& headers);
  void write_raw(std::string_view data);
  bool response_started() const { return started_; }

  // One line on standard output: "[HH:MM:SS] message", with invalid UTF-8
  // and control characters of the message written as \xNN.
  void log_message(const std::string& message);

 private:
  friend class HttpConnection;
  void send_body(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view body);

  HttpConnection& connection_;
  std::string method_, target_, path_, request_line_;
  Query query_;
  Json body_ = Json::object();
  bool body_read_ = false;
  bool started_ = false;
  bool log_response_ = true;
};

using RequestDispatch = std::function<void(Handler&)>;

// The server's bounds (the settings MORVA_LITE_REQUEST_TIMEOUT,
// MORVA_LITE_MAX_CONNECTIONS and MORVA_LITE_MAX_REQUEST_THREADS by default).
struct ServerLimits {
  // Seconds for the request head, again for the body, and for writing a
  // whole answer. Streamed answers have no overall deadline, but a stream
  // whose client takes nothing for this long is ended as if it had left.
  int request_timeout_seconds = 30;
  // Connections served at once; more are answered 503. Held below the
  // process's descriptor limit.
  int max_connections = 4096;
  // Requests run at once; more wait for a free request thread.
  int max_request_threads = 256;
  // Threads that read and write connections; 0: one per core, 1 to 4.
  int io_threads = 0;

  static ServerLimits from_settings();
};

// Serves until SIGINT/SIGTERM: prints "\nStopping Halvane server..." and
// exits 0. Throws boost::system::system_error when the socket cannot open.
// `once_listening`, when given, runs on a thread of its own as soon as the
// socket accepts connections, beside the requests.
void serve_forever(const std::string& host, unsigned short port, RequestDispatch dispatch);
void serve_forever(const std::string& host, unsigned short port, RequestDispatch dispatch,
                   const ServerLimits& limits, std::function<void()> once_listening = {});

// The policy sent with every web file.
inline constexpr const char* WEB_CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Content type of a file by extension, with "; charset=utf-8" for texts.
std::string content_type_for(const fs::path& file);

}  // namespace halvane
