// A raw HTTP client for tests: sends exactly the bytes a test wants and
// returns the status, the headers in their order, and the body.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace halvane::test {

struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  Json json() const { return Json::parse(body); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends raw bytes to 127.0.0.1:port and reads until the server closes.
HttpResponse http_raw(int port, const std::string& request);

// A request with Host "127.0.0.1:{port}" and, for a body, its Content-Length.
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::optional<std::string>& body = std::nullopt, const Headers& headers = {});
HttpResponse http_get(int port, const std::string& target, const Headers& headers = {});
HttpResponse http_post(int port, const std::string& target, const Json& body, const Headers& headers = {});
HttpResponse http_delete(int port, const std::string& target, const Headers& headers = {});

// A free TCP port on the loopback interface.
int free_port();

// A TCP connection to 127.0.0.1:`port` whose reads give up after
// `receive_timeout_seconds`; a `receive_buffer` above 0 sets the socket's
// receive buffer first. -1 when nothing listens there.
int connect_loopback(int port, int receive_timeout_seconds = 60, int receive_buffer = 0);

}  // namespace halvane::test
