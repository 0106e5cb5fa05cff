// The HTTP/1.0 server: one listening socket, a thread per connection, one
// request per connection. A Handler is one request: it reads the head, offers
// the query, the JSON body and the response writers (JSON, error, web file,
// download, raw event stream), and logs one line per response.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

class Handler {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

  Handler(Socket& socket, boost::beast::flat_buffer& buffer, HeadParser& head);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::string& path() const { return path_; }
  const std::string& request_line() const { return request_line_; }
  const Query& query() const { return query_; }
  std::optional<std::string> header(std::string_view name) const;

  // Reads and checks the JSON body (413 / 400 as AppError). Once per request.
  Json read_json_body();
  // The body read by read_json_body (an empty object before).
  const Json& body() const { return body_; }
  Json& body() { return body_; }

  void send_json(const Json& value, int status = 200);
  void send_error_json(const std::string& message, int status = 500, const std::string& detail = "");
  // Sends `file` as a download named `filename`, then deletes it in any case.
  void send_binary_file(const fs::path& file, const std::string& filename, std::uintmax_t size);
  // Serves a file of the web folder for this request's path.
  void serve_static();

  // Raw response for streams: the status line and headers (Server and Date
  // first), then any number of writes. Writes throw ClientDisconnected when
  // the client has gone.
  void start_response(int status, const std::vector<std::pair<std::string, std::string>>& headers);
  void write_raw(std::string_view data);
  bool response_started() const { return started_; }

  void log_message(const std::string& message);

  // Sets method, path and query from the request head; false when refused.
  void parse_target();

 private:
  void send_body(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view body);

  Socket& socket_;
  boost::beast::flat_buffer& buffer_;
  HeadParser& head_;
  std::string method_, target_, path_, request_line_;
  Query query_;
  Json body_ = Json::object();
  bool body_read_ = false;
  bool started_ = false;

 public:
  bool body_left_unread = false;  // the response went out before the body was read
};

using RequestDispatch = std::function<void(Handler&)>;

// Serves until SIGINT/SIGTERM: prints "\nStopping Halvane server..." and
// exits 0. Throws boost::system::system_error when the socket cannot open.
void serve_forever(const std::string& host, unsigned short port, RequestDispatch dispatch);

// Handles one accepted connection (exposed for tests).
void handle_connection(Handler::Socket socket, const RequestDispatch& dispatch);

// RFC 7231 date of now, in GMT.
std::string http_date();

// Content type of a file by extension, with "; charset=utf-8" for texts.
std::string content_type_for(const fs::path& file);

}  // namespace halvane
