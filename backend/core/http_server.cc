#include "core/http_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"

namespace halvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- query ----------------------------------------------------------------

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Invalid UTF-8 from decoded escapes is replaced, as a text decoder would.
  return utf8_repair(out);
}

Query Query::parse(std::string_view qs, bool keep_empty) {
  Query q;
  std::size_t start = 0;
  while (start <= qs.size()) {
    std::size_t amp = qs.find('&', start);
    if (amp == std::string_view::npos) amp = qs.size();
    std::string_view part = qs.substr(start, amp - start);
    start = amp + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (keep_empty) q.items_.emplace_back(percent_decode(part, true), "");
      continue;
    }
    std::string value = percent_decode(part.substr(eq + 1), true);
    if (value.empty() && !keep_empty) continue;
    q.items_.emplace_back(percent_decode(part.substr(0, eq), true), std::move(value));
  }
  return q;
}

std::optional<std::string> Query::get(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return std::nullopt;
}

std::string Query::get_or(std::string_view key, std::string fallback) const {
  auto v = get(key);
  return v ? *v : fallback;
}

// ---- response helpers -----------------------------------------------------

namespace {

const std::map<std::string, std::string>& builtin_types() {
  static const std::map<std::string, std::string> table = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".json", "application/json"},
      {".map", "application/json"},  {".txt", "text/plain"},
      {".md", "text/markdown"},      {".xml", "text/xml"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".bmp", "image/bmp"},         {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".pdf", "application/pdf"},
      {".zip", "application/zip"},   {".gz", "application/gzip"},
  };
  return table;
}

// The system's table (/etc/mime.types) for extensions the built-in one lacks.
const std::map<std::string, std::string>& system_types() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      words >> type;
      while (words >> ext) t.emplace("." + ext, type);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string content_type_for(const fs::path& file) {
  std::string ext = ascii_lower(file.extension().string());
  std::string type = "application/octet-stream";
  if (auto it = builtin_types().find(ext); it != builtin_types().end())
    type = it->second;
  else if (auto it2 = system_types().find(ext); it2 != system_types().end())
    type = it2->second;
  if (type.rfind("text/", 0) == 0 || type == "application/javascript" || type == "application/json")
    type += "; charset=utf-8";
  return type;
}

// ---- handler --------------------------------------------------------------

Handler::Handler(Socket& socket, beast::flat_buffer& buffer, HeadParser& head)
    : socket_(socket), buffer_(buffer), head_(head) {}

void Handler::parse_target() {
  const auto& req = head_.get();
  method_ = std::string(req.method_string());
  target_ = std::string(req.target());
  request_line_ = method_ + " " + target_ + " HTTP/" + std::to_string(req.version() / 10) + "." +
                  std::to_string(req.version() % 10);
  std::size_t q = target_.find('?');
  path_ = target_.substr(0, q);
  std::string qs = q == std::string::npos ? "" : target_.substr(q + 1);
  query_ = Query::parse(qs, method_ == "DELETE");
}

std::optional<std::string> Handler::header(std::string_view name) const {
  const auto& fields = head_.get();
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

void Handler::log_message(const std::string& message) {
  static std::mutex out_mutex;
  std::lock_guard lock(out_mutex);
  std::cout << "[" << now_clock() << "] " << message << "\n" << std::flush;
}

Json Handler::read_json_body() {
  if (body_read_) return body_;
  body_read_ = true;
  std::uint64_t length = 0;
  if (auto cl = head_.content_length()) length = *cl;
  if (length > static_cast<std::uint64_t>(settings().max_body_bytes)) {
    body_left_unread = true;
    throw AppError("Request body is too large (" + std::to_string(length) + " bytes)", 413);
  }
  std::string raw;
  raw.reserve(length);
  auto buffered = buffer_.data();
  std::size_t take = std::min<std::size_t>(asio::buffer_size(buffered), length);
  raw.append(static_cast<const char*>(buffered.data()), take);
  buffer_.consume(take);
  if (raw.size() < length) {
    std::size_t have = raw.size();
    raw.resize(length);
    boost::system::error_code ec;
    std::size_t n = asio::read(socket_, asio::buffer(raw.data() + have, length - have), ec);
    if (ec) throw std::runtime_error("Request body ended after " + std::to_string(have + n) + " of " +
                                     std::to_string(length) + " bytes");
  }
  if (length == 0) raw = "{}";
  if (!utf8_valid(raw)) throw std::runtime_error("Request body is not valid UTF-8");
  if (raw.rfind("\xEF\xBB\xBF", 0) == 0)
    throw AppError("Invalid JSON body: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)", 400);
  Json parsed;
  try {
    parsed = Json::parse(raw);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
      what = what.substr(pos + 2);
    throw AppError("Invalid JSON body: " + what, 400);
  }
  if (!parsed.is_object()) throw AppError("JSON body must be an object", 400);
  body_ = std::move(parsed);
  return body_;
}

void Handler::start_response(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  started_ = true;
  log_message("\"" + request_line_ + "\" " + std::to_string(status) + " -");
  std::string head = "HTTP/1.0 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  head += "Server: Halvane/0.1\r\n";
  head += "Date: " + http_date() + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  write_raw(head);
}

void Handler::write_raw(std::string_view data) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(data.data(), data.size()), ec);
  if (ec) throw ClientDisconnected();
}

void Handler::send_body(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  start_response(status, headers);
  write_raw(body);
}

void Handler::send_json(const Json& value, int status) {
  std::string body = json_dumps(value);
  send_body(status,
            {{"Content-Type", "application/json; charset=utf-8"},
             {"Content-Length", std::to_string(body.size())},
             {"Cache-Control", "no-store"}},
            body);
}

void Handler::send_error_json(const std::string& message, int status, const std::string& detail) {
  Json body = {{"ok", false}, {"error", message}};
  if (!detail.empty()) body["detail"] = detail;
  send_json(body, status);
}

void Handler::send_binary_file(const fs::path& file, const std::string& filename, std::uintmax_t size) {
  struct Remove {
    const fs::path& p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove{file};
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open '" + file.string() + "'");
  start_response(200, {{"Content-Type", "application/octet-stream"},
                       {"Content-Disposition", "attachment; filename=\"" + filename + "\""},
                       {"Content-Length", std::to_string(size)},
                       {"Cache-Control", "no-store"}});
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    write_raw(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

void Handler::serve_static() {
  std::string rel;
  if (path_ == "/" || path_.empty())
    rel = "index.html";
  else if (path_ == "/dashboard")
    rel = "dashboard.html";
  else
    rel = path_.substr(path_.find_first_not_of('/') == std::string::npos ? path_.size()
                                                                         : path_.find_first_not_of('/'));
  const fs::path& web = settings().dirs.web_dir;
  fs::path root = resolve_path(web);
  fs::path resolved = resolve_path(root / rel);
  auto [end, _] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (end != root.end()) throw AppError("Static path escapes web root", 403);
  std::error_code ec;
  if (!fs::is_regular_file(resolved, ec)) throw AppError("Not found", 404);
  std::string data = read_file(resolved);
  send_body(200,
            {{"Content-Type", content_type_for(resolved)},
             {"Content-Length", std::to_string(data.size())},
             {"Cache-Control", "no-store"}},
            data);
}

// ---- connections ----------------------------------------------------------

namespace {

void set_receive_timeout(tcp::socket& socket, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads and drops what the client still sends, so that closing the socket
// does not reset the connection before the client has read our answer.
void drain(tcp::socket& socket) {
  set_receive_timeout(socket, 1);
  char buf[65536];
  std::size_t total = 0;
  boost::system::error_code ec;
  while (total < (64u << 20)) {
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    total += n;
  }
}

}  // namespace

void handle_connection(Handler::Socket socket, const RequestDispatch& dispatch) {
  set_receive_timeout(socket, 120);
  beast::flat_buffer buffer;
  Handler::HeadParser head;
  head.header_limit(64 * 1024);
  head.body_limit(boost::none);
  Handler handler(socket, buffer, head);
  boost::system::error_code ec;
  try {
    http::read_header(socket, buffer, head, ec);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) return;
    if (ec == http::error::bad_content_length && head.get().method() != http::verb::unknown) {
      handler.parse_target();
      handler.send_error_json("Invalid Content-Length header", 500,
                              "Traceback (most recent call last):\n  read_json_body\nValueError: invalid Content-Length");
    } else if (ec) {
      handler.log_message("code 400, message Bad request syntax (" + ec.message() + ")");
      handler.parse_target();
      handler.send_error_json("Bad request syntax", 400);
    } else {
      handler.parse_target();
      const std::string& m = handler.method();
      if (m != "GET" && m != "POST" && m != "DELETE") {
        handler.log_message("code 501, message Unsupported method ('" + m + "')");
        handler.send_error_json("Unsupported method ('" + m + "')", 501);
      } else {
        dispatch(handler);
      }
    }
    if (handler.body_left_unread) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      drain(socket);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  } catch (const ClientDisconnected&) {
    socket.close(ec);
  } catch (const std::exception& e) {
    std::cerr << "Exception while handling a request from a client:\n  " << handler.request_line() << "\n"
              << e.what() << std::endl;
    socket.close(ec);
  }
}

void serve_forever(const std::string& host, unsigned short port, RequestDispatch dispatch) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(tcp::v4(), host, std::to_string(port));
  tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::cout << "\nStopping Halvane server..." << std::endl;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    std::fflush(nullptr);
    // Running request threads are not waited for.
    std::_Exit(0);
  });

  auto shared_dispatch = std::make_shared<RequestDispatch>(std::move(dispatch));
  std::function<void()> accept_next = [&] {
    acceptor.async_accept([&, shared_dispatch](const boost::system::error_code& ec, tcp::socket socket) {
      if (!ec) {
        std::thread(handle_connection, std::move(socket), std::cref(*shared_dispatch)).detach();
      }
      if (acceptor.is_open()) accept_next();
    });
  };
  accept_next();
  ioc.run();
}

}  // namespace halvane
