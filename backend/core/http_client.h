// The backend's one HTTP(S) client, on libcurl, which is opened on the first
// call rather than linked: a missing library fails the call with an
// HttpConnectError "HTTP client library libcurl.so.4 could not be loaded:
// {reason}" and is looked for again on the next one. Each call opens its own
// connection, sends one request and reads the answer, either whole or piece
// by piece as it arrives. A failure to reach the server at all (name not resolved,
// connection refused, connection time-out, failed TLS set-up: anything before
// the request was sent) is an HttpConnectError; any later transport failure
// (a wait for data that ran out, a dropped connection) is an HttpTransportError.
// Error statuses are answers, not failures: the caller reads `status`.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Sent as the body when `has_body` (a POST with an empty body has one).
  std::string body;
  bool has_body = false;
  // Bounds the connection attempt and each wait for data, not the exchange.
  double timeout_seconds = 30;
  // Redirects (at most 10) are followed by this client itself: 303, and 301
  // or 302 after a POST, go on as GET without a body; 307 and 308 repeat the
  // request as it was.
  bool follow_redirects = false;
  // Headers that go only to the origin (scheme, host and port) of `url`: once
  // a redirect leads anywhere else they are left out, for that hop and every
  // later one. Names compare without regard to case.
  std::vector<std::string> origin_only_headers = {"Authorization", "Proxy-Authorization", "Cookie"};
  // When set, the body of a 2xx answer is handed over piece by piece as it
  // arrives instead of being collected; other answers are still collected in
  // HttpResponse::body. Anything the sink throws ends the exchange, closes
  // the connection and reaches the caller of http_send unchanged.
  std::function<void(std::string_view piece)> on_data;
  // When set, called now and then while the exchange runs, also while no
  // data arrives (about once a second, more often while data flows):
  // anything it throws ends the exchange the same way as the sink's throws.
  // A caller uses it to give up on an answer nobody waits for any more.
  std::function<void()> on_wait;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // in the order received, names as sent
  std::string body;     // empty when on_data took a 2xx body
};

// Could not reach the server; nothing was sent.
struct HttpConnectError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The exchange failed after the request went out.
struct HttpTransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

HttpResponse http_send(const HttpRequest& request);

inline constexpr const char* DEFAULT_HTTP_CLIENT_LIBRARY = "libcurl.so.4";
// The library later calls open instead (for tests; no call may be running).
// A library opened before stays loaded and unused.
void set_http_client_library(const std::string& name);

// Splits a byte stream into lines ("\n"-terminated, the "\r" before it kept);
// feed pieces as they arrive and call finish() for a last unterminated line.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view line)> on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view piece);
  void finish();

 private:
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
};

// The host of an absolute URL ("http://[::1]:8080/x" -> "::1"), lower-cased;
// empty when the URL has none. `scheme` and `port` (0 when absent) likewise.
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};
UrlParts parse_url(std::string_view url);

}  // namespace halvane
