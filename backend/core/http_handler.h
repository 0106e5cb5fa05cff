// One request as a route sees it: the head, the query, the JSON body and the
// response writers (JSON, error, web file, download, raw event stream), with
// one log line per response. The answer is buffered in the connection and
// sent when the route returns; streams write as they go. A Handler keeps a
// reference to its connection, which outlives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time_format.h"  // http_date
#include "core/http_query.h"
#include "core/json.h"

namespace halvane {

namespace fs = std::filesystem;

// The policy sent with every web file.
inline constexpr const char* WEB_CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

class HttpConnection;

// Lives while its request runs, on the request thread; it refers to the
// connection, which outlives it.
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
  // True once the client has closed the connection (or shut down its
  // sending side, which no browser does while it waits for an answer);
  // asks the socket without blocking and without reading from it.
  bool client_left();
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
// Whether a request (method, path without the query) is answered on the I/O
// thread that read it instead of being handed to a request thread: only for
// answers that take microseconds and never wait (static files, small reads of
// the user's state). A hand-off costs more than such an answer.
using QuickRequest = std::function<bool(const std::string& method, const std::string& path)>;

}  // namespace halvane
