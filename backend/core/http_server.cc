#include "core/http_server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/hex.h"
#include "core/app_error.h"
#include "core/content_disposition.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"

namespace halvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- query ----------------------------------------------------------------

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

RequestTarget split_request_target(std::string_view target, std::string_view method) {
  std::size_t q = target.find('?');
  RequestTarget out;
  out.path = std::string(target.substr(0, q));
  std::string_view qs = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  out.query = Query::parse(qs, method == "DELETE");
  return out;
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

Json parse_json_body(std::string_view raw) {
  if (raw.empty()) raw = "{}";
  if (!utf8_valid(raw)) throw AppError("Request body is not valid UTF-8", 400);
  if (raw.rfind("\xEF\xBB\xBF", 0) == 0)
    throw AppError("Invalid JSON body: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)", 400);
  Json parsed;
  try {
    parsed = json_parse(raw);
  } catch (const JsonSyntaxError& e) {
    throw AppError(std::string("Invalid JSON body: ") + e.what(), 400);
  }
  if (!parsed.is_object()) throw AppError("JSON body must be an object", 400);
  return parsed;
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

// ---- request threads --------------------------------------------------------

namespace {

// Threads that run requests: started on demand up to a limit, reused, and
// ended after they have been idle for a while. Tasks beyond the limit wait
// in order.
class RequestThreads {
 public:
  RequestThreads(std::size_t max_threads, std::chrono::seconds idle_time)
      : max_threads_(max_threads), idle_time_(idle_time) {}

  void run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || threads_ >= max_threads_) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      // The task waits for a thread that is running or idle now.
      std::cerr << "halvane-backend: cannot start a request thread: " << e.what() << std::endl;
      wake_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool have = wake_.wait_for(lock, idle_time_, [this] { return !tasks_.empty(); });
      --idle_;
      if (!have) {
        --threads_;
        return;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();  // tasks handle their own failures
      task = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  const std::chrono::seconds idle_time_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// A request body collected as it arrives, without reserving the announced
// length up front (a client may announce megabytes and send nothing).
struct RequestBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
        n += buffer.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = http::request_parser<RequestBody>;

constexpr std::size_t HEAD_LIMIT = 64 * 1024;
// After an answer that left the body unread: how long to wait for more of
// it (each read) and how much to read at most, so that closing the socket
// does not reset the connection before the client has read the answer.
constexpr auto DRAIN_WAIT = std::chrono::seconds(1);
constexpr std::size_t DRAIN_LIMIT = 64u << 20;
// Connections past the limit that may be waiting for their 503 at once;
// beyond them a connection is closed without an answer.
constexpr int MAX_REFUSALS = 64;

struct Server;

}  // namespace

// ---- one connection -----------------------------------------------------------

// Lives on its own strand while the I/O threads read the request, then on a
// request thread while the route runs (the I/O threads do not touch it
// then), then on the strand again to send the buffered answer and close.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket&& socket, Server& server, bool counted);
  ~HttpConnection();

  void start();   // read the request
  void refuse();  // answer 503 at once

  // For Handler.
  const RequestParser* parser() const { return parser_ ? &*parser_ : nullptr; }
  std::string& output() { return out_; }
  void write_now();  // sends the buffered output from the request thread; throws ClientDisconnected

  enum class BodyState { Read, TooLarge, Failed };
  BodyState body_state = BodyState::Read;
  std::string body_problem;  // the 413 length text, or why reading failed
  const std::string& body_text() const { return parser_->get().body(); }

 private:
  void on_head(beast::error_code ec);
  void on_body(beast::error_code ec);
  void answer_early(const std::function<void(Handler&)>& answer, bool drain);
  void hand_over();
  bool send_whole_now();
  void finish();
  void after_write(beast::error_code ec);
  void drain();
  void close();

  beast::tcp_stream stream_;
  Server& server_;
  bool counted_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string out_;
  bool drain_after_ = false;
  std::size_t drained_ = 0;
  std::chrono::steady_clock::time_point drain_until_;
  char scratch_[16384];
};

namespace {

struct Server {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_pause{ioc};
  RequestDispatch dispatch;
  ServerLimits limits;
  std::chrono::seconds timeout{30};
  std::unique_ptr<RequestThreads> threads;
  std::atomic<int> connections{0};
  std::atomic<int> refusals{0};

  void accept_next();
};

}  // namespace

// ---- handler --------------------------------------------------------------

Handler::Handler(HttpConnection& connection) : connection_(connection) {
  const RequestParser* parser = connection.parser();
  if (!parser) return;
  const auto& req = parser->get();
  method_ = std::string(req.method_string());
  target_ = std::string(req.target());
  request_line_ = method_ + " " + target_ + " HTTP/" + std::to_string(req.version() / 10) + "." +
                  std::to_string(req.version() % 10);
  RequestTarget split = split_request_target(target_, method_);
  path_ = std::move(split.path);
  query_ = std::move(split.query);
}

std::optional<std::string> Handler::header(std::string_view name) const {
  const RequestParser* parser = connection_.parser();
  if (!parser) return std::nullopt;
  const auto& fields = parser->get();
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

std::size_t Handler::header_count(std::string_view name) const {
  const RequestParser* parser = connection_.parser();
  if (!parser) return 0;
  return parser->get().count(beast::string_view(name.data(), name.size()));
}

void Handler::log_message(const std::string& message) {
  static std::mutex out_mutex;
  std::string line = "[" + now_clock() + "] " + utf8_escape_invalid(message) + "\n";
  std::lock_guard lock(out_mutex);
  // A failed write (the reader has gone) loses the line and nothing else.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Json Handler::read_json_body() {
  if (body_read_) return body_;
  body_read_ = true;
  switch (connection_.body_state) {
    case HttpConnection::BodyState::TooLarge:
      throw AppError("Request body is too large (" + connection_.body_problem + " bytes)", 413);
    case HttpConnection::BodyState::Failed:
      throw AppError(connection_.body_problem, 400);
    case HttpConnection::BodyState::Read:
      break;
  }
  std::string_view raw = connection_.parser() ? std::string_view(connection_.body_text()) : std::string_view();
  body_ = parse_json_body(raw);
  return body_;
}

void Handler::start_response(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  started_ = true;
  if (log_response_) log_message("\"" + request_line_ + "\" " + std::to_string(status) + " -");
  std::string& out = connection_.output();
  out += "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\nServer: Halvane/0.1\r\nDate: ";
  out += http_date();
  out += "\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [k, v] : headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
}

void Handler::write_raw(std::string_view data) {
  connection_.output().append(data);
  connection_.write_now();
}

void Handler::send_body(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  start_response(status, headers);
  connection_.output().append(body);  // sent in one write once the route returns
}

void Handler::send_json(const Json& value, int status) { send_json_text(json_dumps(value), status); }

void Handler::send_json_text(std::string_view body, int status) {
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
                       {"Content-Disposition", attachment_disposition(filename)},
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
  // The interface runs only its own files: no inline script, nothing from
  // elsewhere, and model output it shows cannot load or run anything.
  send_body(200,
            {{"Content-Type", content_type_for(resolved)},
             {"Content-Length", std::to_string(data.size())},
             {"Cache-Control", "no-store"},
             {"Content-Security-Policy", WEB_CONTENT_SECURITY_POLICY}},
            data);
}

// ---- connection -------------------------------------------------------------

HttpConnection::HttpConnection(tcp::socket&& socket, Server& server, bool counted)
    : stream_(std::move(socket)), server_(server), counted_(counted) {}

HttpConnection::~HttpConnection() {
  if (counted_)
    server_.connections.fetch_sub(1, std::memory_order_relaxed);
  else
    server_.refusals.fetch_sub(1, std::memory_order_relaxed);
}

void HttpConnection::start() {
  parser_.emplace();
  parser_->header_limit(HEAD_LIMIT);
  parser_->body_limit(boost::none);  // the body's own limit is applied once the head is known
  stream_.expires_after(server_.timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void HttpConnection::refuse() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->answer_early(
        [](Handler& h) {
          h.log_message("code 503, message Too many connections");
          h.log_response_ = false;
          h.send_error_json("Server is busy: too many connections", 503);
        },
        true);
  });
}

void HttpConnection::on_head(beast::error_code ec) {
  if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    return close();
  }
  if (ec == http::error::bad_content_length && parser_->get().method() != http::verb::unknown) {
    return answer_early(
        [](Handler& h) {
          h.log_message("code 400, message Invalid Content-Length header");
          h.send_error_json("Invalid Content-Length header", 400);
        },
        true);
  }
  if (ec) {
    return answer_early(
        [&ec](Handler& h) {
          h.log_message("code 400, message Bad request syntax (" + ec.message() + ")");
          h.send_error_json("Bad request syntax", 400);
        },
        true);
  }
  http::verb verb = parser_->get().method();
  if (verb != http::verb::get && verb != http::verb::post && verb != http::verb::delete_) {
    return answer_early(
        [](Handler& h) {
          h.log_message("code 501, message Unsupported method ('" + h.method() + "')");
          h.send_error_json("Unsupported method ('" + h.method() + "')", 501);
        },
        !parser_->is_done());
  }
  if (parser_->is_done()) return hand_over();
  const std::uint64_t limit = static_cast<std::uint64_t>(std::max<std::int64_t>(settings().max_body_bytes, 0));
  if (auto length = parser_->content_length(); length && *length > limit) {
    // Refused before reading: the route's read_json_body answers 413.
    body_state = BodyState::TooLarge;
    body_problem = std::to_string(*length);
    drain_after_ = true;
    return hand_over();
  }
  parser_->body_limit(limit);
  stream_.expires_after(server_.timeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void HttpConnection::on_body(beast::error_code ec) {
  if (!ec) return hand_over();
  if (ec == beast::error::timeout || ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
    return close();
  if (ec == http::error::body_limit) {
    // A chunked body that grew past the limit.
    body_state = BodyState::TooLarge;
    body_problem = "more than " + std::to_string(settings().max_body_bytes);
    drain_after_ = true;
    return hand_over();
  }
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
    return answer_early(
        [&ec](Handler& h) {
          h.log_message("code 400, message Bad request syntax (" + ec.message() + ")");
          h.send_error_json("Bad request syntax", 400);
        },
        true);
  }
  body_state = BodyState::Failed;
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof) {
    std::string got = std::to_string(parser_->get().body().size());
    auto length = parser_->content_length();
    body_problem = "Request body ended after " + got + (length ? " of " + std::to_string(*length) : "") + " bytes";
  } else {
    body_problem = "Request body could not be read: " + ec.message();
    drain_after_ = true;
  }
  hand_over();
}

void HttpConnection::answer_early(const std::function<void(Handler&)>& answer, bool drain) {
  drain_after_ = drain;
  try {
    Handler handler(*this);
    answer(handler);
  } catch (const std::exception& e) {
    std::cerr << "Exception while answering a client:\n" << e.what() << std::endl;
  }
  finish();
}

void HttpConnection::hand_over() {
  // The request thread owns the socket from here until finish().
  stream_.expires_never();
  server_.threads->run([self = shared_from_this()] {
    Handler handler(*self);
    try {
      self->server_.dispatch(handler);
    } catch (const ClientDisconnected&) {
      asio::post(self->stream_.get_executor(), [self] { self->close(); });
      return;
    } catch (const std::exception& e) {
      std::cerr << "Exception while handling a request from a client:\n  " << utf8_escape_invalid(handler.request_line())
                << "\n" << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Exception while handling a request from a client:\n  " << utf8_escape_invalid(handler.request_line())
                << "\nunknown failure" << std::endl;
    }
    if (self->send_whole_now()) return;
    asio::post(self->stream_.get_executor(), [self] { self->finish(); });
  });
}

bool HttpConnection::send_whole_now() {
  // A small answer usually fits the socket's buffer: sent from here in one
  // call, without a round trip through the I/O threads. Anything else (a
  // full buffer, a body still to drain) is finished there, under a deadline.
  if (drain_after_ || out_.empty()) return false;
  ssize_t n = ::send(stream_.socket().native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    close();  // the client has gone
    return true;
  }
  out_.erase(0, static_cast<std::size_t>(n));
  if (!out_.empty()) return false;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  close();
  return true;
}

void HttpConnection::write_now() {
  // A stream has no overall deadline, but a client that takes none of it for
  // a whole request deadline counts as gone: otherwise a client that never
  // reads would hold this request thread (and the model's stream) forever.
  const int fd = stream_.socket().native_handle();
  const int stall_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(server_.timeout).count());
  std::size_t sent = 0;
  while (sent < out_.size()) {
    ssize_t n = ::send(fd, out_.data() + sent, out_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, stall_ms);
      if (ready > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
      if (ready < 0 && errno == EINTR) continue;
    }
    out_.clear();
    throw ClientDisconnected();
  }
  out_.clear();
}

void HttpConnection::finish() {
  if (out_.empty()) return after_write({});
  stream_.expires_after(server_.timeout);
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->after_write(ec); });
}

void HttpConnection::after_write(beast::error_code ec) {
  if (ec) return close();
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!drain_after_) return close();
  drain_until_ = std::chrono::steady_clock::now() + server_.timeout;
  drain();
}

void HttpConnection::drain() {
  // What the client still sends is read and dropped until it stops or closes.
  // The buffer may hold the start of it already.
  drained_ += buffer_.size();
  buffer_.consume(buffer_.size());
  if (drained_ >= DRAIN_LIMIT || std::chrono::steady_clock::now() >= drain_until_) return close();
  stream_.expires_after(DRAIN_WAIT);
  stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->close();
    self->drained_ += n;
    self->drain();
  });
}

void HttpConnection::close() {
  beast::error_code ec;
  stream_.socket().close(ec);
}

// ---- server -------------------------------------------------------------------

ServerLimits ServerLimits::from_settings() {
  ServerLimits limits;
  const Settings& s = settings();
  auto clamp = [](std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, 1, 1 << 20)); };
  limits.request_timeout_seconds = clamp(s.request_timeout_seconds);
  limits.max_connections = clamp(s.max_connections);
  limits.max_request_threads = clamp(s.max_request_threads);
  return limits;
}

namespace {

// Raises the soft descriptor limit to the hard one and returns the
// connections that fit below it, leaving room for files, pipes and the
// model client's own connections.
int connections_that_fit(int wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  long room = static_cast<long>(limit.rlim_cur) - 128 - MAX_REFUSALS;
  return static_cast<int>(std::clamp<long>(room, 16, wanted));
}

void Server::accept_next() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor.is_open()) return;
      // Out of descriptors or memory: pause instead of spinning on accept.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        accept_pause.expires_after(std::chrono::milliseconds(100));
        accept_pause.async_wait([this](beast::error_code) { accept_next(); });
        return;
      }
      return accept_next();
    }
    if (connections.fetch_add(1, std::memory_order_relaxed) < limits.max_connections) {
      std::make_shared<HttpConnection>(std::move(socket), *this, true)->start();
    } else {
      connections.fetch_sub(1, std::memory_order_relaxed);
      if (refusals.fetch_add(1, std::memory_order_relaxed) < MAX_REFUSALS) {
        std::make_shared<HttpConnection>(std::move(socket), *this, false)->refuse();
      } else {
        refusals.fetch_sub(1, std::memory_order_relaxed);
        beast::error_code ignored;
        socket.close(ignored);
      }
    }
    accept_next();
  });
}

}  // namespace

void serve_forever(const std::string& host, unsigned short port, RequestDispatch dispatch) {
  serve_forever(host, port, std::move(dispatch), ServerLimits::from_settings());
}

void serve_forever(const std::string& host, unsigned short port, RequestDispatch dispatch,
                   const ServerLimits& limits, std::function<void()> once_listening) {
  // Once serving, the server lives until the process ends: request threads
  // may still run when it is interrupted, and are not waited for.
  auto owned = std::make_unique<Server>();
  Server* server = owned.get();
  server->dispatch = std::move(dispatch);
  server->limits = limits;
  server->limits.max_connections = connections_that_fit(limits.max_connections);
  server->timeout = std::chrono::seconds(std::max(1, limits.request_timeout_seconds));
  server->threads = std::make_unique<RequestThreads>(static_cast<std::size_t>(std::max(1, limits.max_request_threads)),
                                                     server->timeout);

  tcp::resolver resolver(server->ioc);
  auto results = resolver.resolve(tcp::v4(), host, std::to_string(port));
  tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor& acceptor = server->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);

  asio::signal_set signals(server->ioc, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::cout << "\nStopping Halvane server..." << std::endl;
    std::fflush(nullptr);
    // Running request threads are not waited for.
    std::_Exit(0);
  });

  owned.release();
  server->accept_next();
  // Not waited for: an interrupt ends the process while it may still run.
  if (once_listening) std::thread(std::move(once_listening)).detach();
  int io_threads = limits.io_threads > 0
                       ? limits.io_threads
                       : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  std::vector<std::thread> threads;
  for (int i = 1; i < io_threads; ++i) threads.emplace_back([server] { server->ioc.run(); });
  server->ioc.run();
  for (auto& t : threads) t.join();
}

}  // namespace halvane
