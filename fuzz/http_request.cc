// A request as it arrives on the socket: Beast reads the head and body with
// the server's head limit, then the target is split and its query parsed as
// the server's Handler does, the Host header checked, and the body checked and
// parsed as read_json_body does.
// Asserts: no crash; the path holds no "?"; decoded query texts are valid
// UTF-8; a body is either a JSON object or a 400 (invalid UTF-8 included).
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "core/app_error.h"
#include "core/http_server.h"
#include "core/router.h"
#include "fuzz_support.h"

namespace http = boost::beast::http;
using namespace halvane;

namespace {

void check_query(const Query& query, std::string_view target) {
  for (const char* key : {"path", "q", "id", "project", "limit", ""}) {
    auto value = query.get(key);
    if (value) fuzz::check(utf8_valid(*value), "query value is valid UTF-8", target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_scratch_settings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The query and decoding on their own, from the raw bytes.
  fuzz::check(utf8_valid(percent_decode(bytes, true)), "percent_decode gives valid UTF-8", bytes);
  fuzz::check(utf8_valid(percent_decode(bytes, false)), "percent_decode gives valid UTF-8", bytes);
  check_query(Query::parse(bytes, true), bytes);
  check_query(Query::parse(bytes, false), bytes);

  // The whole request.
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (!parser.is_header_done()) return 0;
  const auto& req = parser.get();
  std::string method(req.method_string());
  std::string target(req.target());
  RequestTarget split = split_request_target(target, method);
  fuzz::check(split.path.find('?') == std::string::npos, "path stops at the first ?", target);
  fuzz::check(target.compare(0, split.path.size(), split.path) == 0, "path is the target's start", target);
  check_query(split.query, target);
  if (auto host = req.find(http::field::host); host != req.end()) host_allowed(std::string(host->value()));
  if (!parser.is_done()) return 0;

  try {
    Json body = parse_json_body(req.body());
    fuzz::check(body.is_object(), "a parsed body is an object", req.body());
    json_dumps(body);
  } catch (const AppError& e) {
    fuzz::check(e.status() == 400, "a bad body is a 400", e.what());
  }
  return 0;
}
