/*
 * Gives a route its view of one request and the means to answer it. The parts of the request line
 * are copied out of the parser at construction, while headers and body are looked up in the
 * connection when asked for. Answers are appended to the connection's output buffer, so
 * start_response must come before any body bytes. JSON and static files go through send_body,
 * which leaves the sending to the connection after the route returns, whereas write_raw sends the
 * buffer at once and can throw ClientDisconnected.
 */
#include "core/http_handler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>

#include "core/app_error.h"
#include "core/content_disposition.h"
#include "core/content_type.h"
#include "core/fs_util.h"
#include "core/http_connection.h"
#include "core/settings.h"
#include "core/text.h"

namespace halvane {

Handler::Handler(HttpConnection& connection) : connection_(connection) {
  const RequestParser* parser = connection.parser();
  // A connection refused before reading has no parser; the strings stay empty and an answer can
  // still be written.
  if (!parser) return;
  const auto& req = parser->get();
  method_ = std::string(req.method_string());
  target_ = std::string(req.target());
  // Beast keeps the version as ten times the major number plus the minor one, so 11 becomes
  // "HTTP/1.1".
  request_line_ = method_ + " " + target_ + " HTTP/" + std::to_string(req.version() / 10) + "." +
                  std::to_string(req.version() % 10);
  RequestTarget split = split_request_target(target_, method_);
  path_ = std::move(split.path);
  query_ = std::move(split.query);
}

// Names compare without regard to case. Of a repeated header the first value is returned;
// header_count tells whether there are more.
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
  // One mutex for all handlers keeps lines from different threads apart even when a write takes
  // only part of a line. The line is built before locking, so only the output itself is
  // serialised.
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

// The body is parsed on the first call and later calls return the stored value. Problems met while
// receiving it were only noted by the connection and become an AppError here.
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
  // Without a parser the body counts as empty text; body_text() would dereference an empty
  // optional.
  std::string_view raw = connection_.parser() ? std::string_view(connection_.body_text()) : std::string_view();
  body_ = parse_json_body(raw);
  return body_;
}

void Handler::start_response(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  started_ = true;
  if (log_response_) log_message("\"" + request_line_ + "\" " + std::to_string(status) + " -");
  std::string& out = connection_.output();
  // An HTTP/1.0 answer may end with the close of the connection, so a streamed body needs no
  // Content-Length.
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

// The first call also sends the head that start_response left in the buffer. It returns only when
// everything has been passed to the socket, so a slow client holds up the route instead of growing
// the buffer.
void Handler::write_raw(std::string_view data) {
  connection_.output().append(data);
  connection_.write_now();
}

bool Handler::client_left() { return connection_.peer_closed(); }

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

// The file is deleted on every way out, including a failed open and a ClientDisconnected from
// write_raw. `in` is declared after `remove` and so is closed before the deletion.
void Handler::send_binary_file(const fs::path& file, const std::string& filename, std::uintmax_t size) {
  struct Remove {
    const fs::path& p;
    ~Remove() {
      // The error_code form matters here: an exception leaving a destructor would end the program.
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove{file};
  std::ifstream in(file, std::ios::binary);
  // Checked before start_response, while no head has been written yet.
  if (!in) throw std::runtime_error("cannot open '" + file.string() + "'");
  // `size` must be the file's real length: it is announced before the first read and not compared
  // with what is sent.
  start_response(200, {{"Content-Type", "application/octet-stream"},
                       {"Content-Disposition", attachment_disposition(filename)},
                       {"Content-Length", std::to_string(size)},
                       {"Cache-Control", "no-store"}});
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize n = in.gcount();
    // A file of exactly 1 MiB fills the first chunk without reaching the end of the file; the
    // second read then gives 0 bytes and stops here.
    if (n <= 0) break;
    write_raw(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

void Handler::serve_static() {
  // All leading slashes are removed, because joining an absolute path to root would replace root:
  // "//a.js" becomes "a.js".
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
  // With the error_code form a failed lookup counts as no regular file and gives a 404 instead of
  // a filesystem exception.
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

}  // namespace halvane
