/*
 * Runs a small HTTP server on threads: one accepts, and each connection gets its own, which reads
 * a single request, records it, asks the handler for a reply, writes it and closes. The recorded
 * requests and the list of threads share mutex_, and recorded_ wakes tests that wait for a
 * request. The port is open from construction, but nothing is answered until start(). A derived
 * class whose handler uses its own members must call start() once they exist and stop() in its own
 * destructor.
 */
#include "support/scripted_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <sys/socket.h>

#include "core/text.h"

namespace halvane::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Header names are compared without case, and the first match wins when a name is repeated.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == ascii_lower(name)) return v;
  return std::nullopt;
}

ScriptedReply ScriptedReply::json(const Json& value, int status) {
  ScriptedReply r;
  r.status = status;
  r.body = json_dumps(value);
  return r;
}

ScriptedReply ScriptedReply::error(int status, const std::string& message) {
  return json(Json{{"error", message}}, status);
}

ScriptedReply ScriptedReply::text(int status, std::string body, std::string content_type) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

ScriptedReply ScriptedReply::redirect(int status, std::string location) {
  ScriptedReply r = text(status, "moved");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

ScriptedReply ScriptedReply::dropped() {
  ScriptedReply r;
  r.drop_connection = true;
  return r;
}

// The acceptor refers to the io_context, so it is declared after it and destroyed before it.
struct ScriptedServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

ScriptedServer::ScriptedServer(Handler handler, int port, std::string address, bool start_now)
    : handler_(std::move(handler)), address_(std::move(address)), impl_(new Impl) {
  tcp::endpoint endpoint(asio::ip::make_address(address_), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Port 0 lets the system choose, so the real number is read back from the bound socket.
  port_ = impl_->acceptor.local_endpoint().port();
  if (start_now) start();
}

void ScriptedServer::start() {
  // A second start() does nothing, and a server once stopped stays stopped.
  if (accept_thread_.joinable() || stopping_) return;
  accept_thread_ = std::thread([this] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl_->ioc);
      boost::system::error_code ec;
      impl_->acceptor.accept(*socket, ec);
      // Checked before the error, so the wake-up connection made by stop() is dropped and not
      // served.
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      connection_threads_.emplace_back([this, socket] { serve_connection(socket); });
    }
  });
}

ScriptedServer::~ScriptedServer() { stop(); }

void ScriptedServer::stop() {
  // A later call returns at once, which lets a derived destructor stop the server before the base
  // destructor does so again.
  if (stopping_.exchange(true)) return;
  // Wake the blocking accept with a connection of our own.
  try {
    asio::io_context ioc;
    tcp::socket wake(ioc);
    wake.connect(tcp::endpoint(asio::ip::make_address(address_), static_cast<unsigned short>(port_)));
  } catch (...) {
  }
  // Once the accept thread has ended, no connection thread can be added, so the swap below takes
  // them all.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The joins happen without the lock because a connection thread needs mutex_ to record its
    // request; holding it here could block both for good.
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> ScriptedServer::requests_to(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void ScriptedServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Counts the requests held now, so it returns true at once when enough have already come, and
// clear_requests() starts the count again.
bool ScriptedServer::wait_for_requests(std::size_t count, double seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return recorded_.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return requests_.size() >= count; });
}

void ScriptedServer::serve_connection(std::shared_ptr<void> holder) {
  auto& socket = *static_cast<tcp::socket*>(holder.get());
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // Raises the limit to 2 GiB; above Beast's much smaller default the read would fail and the
  // request would go unrecorded.
  parser.body_limit(1ull << 31);
  http::read(socket, buffer, parser, ec);
  if (ec || stopping_) return;
  const auto& req = parser.get();

  RecordedRequest record;
  record.method = std::string(req.method_string());
  record.target = std::string(req.target());
  // "/api/tags?x=1" gives "/api/tags"; with no "?" the whole target is the path.
  record.path = record.target.substr(0, record.target.find('?'));
  for (const auto& field : req) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  record.body = req.body();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the handler runs, so a waiting test sees the request even when its reply is
    // slow, dropped or an error.
    requests_.push_back(record);
  }
  recorded_.notify_all();

  ScriptedReply reply;
  try {
    reply = handler_(record);
  } catch (const std::exception& e) {
    // An exception that left the thread would end the whole test program, so it becomes a 500 that
    // shows the reason.
    reply = ScriptedReply::error(500, std::string("scripted server handler failed: ") + e.what());
  }
  if (reply.drop_connection) {
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    return;
  }
  if (reply.pieces.empty()) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::server, "scripted");
    res.set(http::field::content_type, reply.content_type);
    // Applied after the defaults, so a reply can replace the server name or content type.
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.keep_alive(false);
    res.body() = reply.body;
    res.prepare_payload();
    http::write(socket, res, ec);
  } else {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                       "\r\nContent-Type: " + reply.content_type +
                       "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Frames a piece for chunked encoding with its size in hexadecimal: 26 bytes are preceded by
    // "1a".
    auto chunk = [](const std::string& piece) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      return size + piece + "\r\n";
    };
    // With no delay and no hook, the whole stream goes out in one write.
    if (reply.piece_delay_ms == 0 && !reply.before_piece) {
      std::string all = head;
      for (const auto& piece : reply.pieces)
        if (!piece.empty()) all += chunk(piece);
      // Leaving out the final zero-size chunk makes the client see a body that broke off. Empty
      // pieces are skipped for the same reason: they would read as the end.
      if (!reply.cut_stream) all += "0\r\n\r\n";
      asio::write(socket, asio::buffer(all), ec);
    } else {
      asio::write(socket, asio::buffer(head), ec);
      for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        const std::string& piece = reply.pieces[i];
        if (ec || stopping_) break;
        // The first piece is not delayed: three pieces at 50 ms take about 100 ms.
        if (i > 0 && reply.piece_delay_ms > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(reply.piece_delay_ms));
        // Runs for empty pieces too, so one can serve as a pause or hook that sends nothing.
        if (reply.before_piece) reply.before_piece(i);
        if (piece.empty()) continue;
        asio::write(socket, asio::buffer(chunk(piece)), ec);
      }
      if (!ec && !reply.cut_stream) asio::write(socket, asio::buffer(std::string("0\r\n\r\n")), ec);
    }
  }
  // Ends only the sending side. Closing with unread input can reset the connection and cost the
  // client the end of the reply.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Let the client read everything before the socket goes (bounded wait).
  timeval tv{2, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char sink[4096];
  // Incoming bytes are thrown away until the client closes, which sets ec, or 100 reads are done.
  for (int i = 0; i < 100 && !ec; ++i) {
    socket.read_some(asio::buffer(sink), ec);
  }
  socket.close(ec);
}

}  // namespace halvane::test
