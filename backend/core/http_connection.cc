/*
 * Carries one accepted connection from its first byte to its close: the head is read and judged,
 * then the body, then a Handler runs over the parsed request and the text it left in out_ is sent.
 * The asynchronous steps each hold a shared_ptr to the connection, which therefore lives as long
 * as a step is pending. From hand_over until the posted finish or close no asynchronous operation
 * is pending, so a request thread can use the socket and out_ without a lock. Requests refused on
 * the way skip the route through answer_early, but end in the same finish, after_write and, where
 * input may be left unread, drain.
 */
#include "core/http_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <iostream>

#include "core/app_error.h"
#include "core/settings.h"
#include "core/text.h"

namespace halvane {

HttpConnection::HttpConnection(tcp::socket&& socket, HttpServerState& server, bool counted)
    : stream_(std::move(socket)), server_(server), counted_(counted) {}

// The slot is given back here rather than in close(), so a connection counts until the last
// handler or request thread holding it lets go, even if its socket is closed earlier.
HttpConnection::~HttpConnection() {
  if (counted_)
    server_.connections.fetch_sub(1, std::memory_order_relaxed);
  else
    server_.refusals.fetch_sub(1, std::memory_order_relaxed);
}

void HttpConnection::start() {
  parser_.emplace();
  parser_->header_limit(HEAD_LIMIT);
  // Beast's own default for requests is 1 MB; left in place it would fail a longer Content-Length
  // already in on_head, as a 400 instead of the route's 413.
  parser_->body_limit(boost::none);  // the body's own limit is applied once the head is known
  stream_.expires_after(server_.timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void HttpConnection::refuse() {
  // Moves the work onto the connection's executor, or runs it at once when already there. Without
  // start() there is no parser_, so the Handler made for this answer has an empty method and path.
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
  // A client that stayed silent past the deadline, or closed before sending anything, is not
  // answered. A close in the middle of the head arrives as partial_message instead and gets the
  // 400 further down.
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
    // The lambda may hold ec by reference because answer_early calls it before returning.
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
  // Only an announced length can be judged here; a chunked body has none and is measured while it
  // is read. With a limit of 1000, a length of 1000 is read and 1001 is refused, giving "Request
  // body is too large (1001 bytes)".
  if (auto length = parser_->content_length(); length && *length > limit) {
    // Refused before reading: the route's read_json_body answers 413.
    body_state = BodyState::TooLarge;
    body_problem = std::to_string(*length);
    drain_after_ = true;
    return hand_over();
  }
  parser_->body_limit(limit);
  // A fresh deadline for the body as a whole; the time the head took is not counted against it.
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
  // The route still runs after such a failure and meets it as a 400 only when it asks for the
  // body.
  body_state = BodyState::Failed;
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof) {
    std::string got = std::to_string(parser_->get().body().size());
    auto length = parser_->content_length();
    // With 300 bytes received of an announced 1000 this reads "Request body ended after 300 of
    // 1000 bytes"; a chunked body gives just "after 300 bytes". The stream has ended, so there is
    // nothing to drain, unlike in the other branch.
    body_problem = "Request body ended after " + got + (length ? " of " + std::to_string(*length) : "") + " bytes";
  } else {
    body_problem = "Request body could not be read: " + ec.message();
    drain_after_ = true;
  }
  hand_over();
}

// The answer only fills out_. finish() runs even when it throws, so that the connection is shut
// down in either case.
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

// A request whose body was refused or failed is not quick, whatever its path. The query is cut off
// first: "/a?b=1" is asked about as "/a".
bool HttpConnection::quick_request() const {
  if (!server_.quick || body_state != BodyState::Read) return false;
  const auto& head = parser_->get();
  std::string_view target = head.target();
  std::string path(target.substr(0, target.find('?')));
  return server_.quick(std::string(head.method_string()), path);
}

void HttpConnection::hand_over() {
  // The request thread owns the socket from here until finish(); a quick
  // request is answered here, on the I/O thread, in the same way.
  stream_.expires_never();
  auto answer = [self = shared_from_this()] {
    // Made outside the try so that the catch clauses can still read its request line.
    Handler handler(*self);
    try {
      self->server_.dispatch(handler);
    } catch (const ClientDisconnected&) {
      // Nobody is left to read an answer, so finish() is passed over and the socket is closed on
      // its own executor.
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
  };
  if (quick_request()) return answer();
  server_.threads->run(std::move(answer));
}

// True means the connection is closed and needs no further step; false leaves the unsent rest in
// out_ for finish().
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
  // If 3000 of 5000 bytes were taken, the remaining 2000 stay for finish(), so that no byte goes
  // out twice.
  out_.erase(0, static_cast<std::size_t>(n));
  if (!out_.empty()) return false;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  close();
  return true;
}

// The zero time-out makes poll return at once. POLLRDHUP also reports a client that has shut down
// only its sending side, so that counts as closed too.
bool HttpConnection::peer_closed() {
  pollfd p{stream_.socket().native_handle(), POLLRDHUP, 0};
  int ready = ::poll(&p, 1, 0);
  return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void HttpConnection::write_now() {
  // A stream has no overall deadline, but a client that takes none of it for
  // a whole request deadline counts as gone: otherwise a client that never
  // reads would hold this request thread (and the model's stream) forever.
  const int fd = stream_.socket().native_handle();
  // This bounds each wait, not the whole write: with a timeout of 30 seconds every poll may take
  // 30000 ms, and a client that keeps taking some bytes starts a new wait each time.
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
    // Reached when the wait ran out, the socket reported an error or send failed outright. The
    // unsent text is dropped before the throw.
    out_.clear();
    throw ClientDisconnected();
  }
  out_.clear();
}

void HttpConnection::finish() {
  if (out_.empty()) return after_write({});
  // Unlike in write_now, one deadline covers all that is left to send.
  stream_.expires_after(server_.timeout);
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->after_write(ec); });
}

void HttpConnection::after_write(beast::error_code ec) {
  if (ec) return close();
  // Shutting down only the sending side shows the client the end of the answer while drain() can
  // still receive.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!drain_after_) return close();
  drain_until_ = std::chrono::steady_clock::now() + server_.timeout;
  drain();
}

// Each read starts the next from its completion handler, so the stack does not grow. The
// one-second wait ends a silent client, while a client sending a byte every half second is ended
// by drain_until_, which is set once and not moved. After the first pass buffer_ is empty, so no
// byte is counted twice.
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
  // The error_code form keeps a failing close from throwing; operations still pending end with
  // operation_aborted.
  stream_.socket().close(ec);
}

}  // namespace halvane
