// One connection of the HTTP server, and what the server's parts share: the
// request parser with its body kept as it arrives, the bounds of reading,
// and the state every connection of a server refers to (a connection keeps
// a reference to it; the state outlives every connection). Only the
// server's own files (http_server.cc, http_handler.cc, http_connection.cc)
// use it.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http_server.h"
#include "core/request_threads.h"

namespace halvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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
    value_type& body_;  // the parser's message body, which outlives its reader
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

struct HttpServerState;

// Lives on its own strand while the I/O threads read the request, then on a
// request thread while the route runs (the I/O threads do not touch it
// then), then on the strand again to send the buffered answer and close.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket&& socket, HttpServerState& server, bool counted);
  ~HttpConnection();

  void start();   // read the request
  void refuse();  // answer 503 at once

  // For Handler.
  const RequestParser* parser() const { return parser_ ? &*parser_ : nullptr; }
  std::string& output() { return out_; }
  void write_now();  // sends the buffered output from the request thread; throws ClientDisconnected
  bool peer_closed();  // the client has closed its side (or the connection broke); never blocks

  enum class BodyState { Read, TooLarge, Failed };
  BodyState body_state = BodyState::Read;
  std::string body_problem;  // the 413 length text, or why reading failed
  const std::string& body_text() const { return parser_->get().body(); }

 private:
  void on_head(beast::error_code ec);
  void on_body(beast::error_code ec);
  void answer_early(const std::function<void(Handler&)>& answer, bool drain);
  bool quick_request() const;
  void hand_over();
  bool send_whole_now();
  void finish();
  void after_write(beast::error_code ec);
  void drain();
  void close();

  beast::tcp_stream stream_;
  HttpServerState& server_;  // outlives every connection
  bool counted_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string out_;
  bool drain_after_ = false;
  std::size_t drained_ = 0;
  std::chrono::steady_clock::time_point drain_until_;
  char scratch_[16384];
};

// What the connections share with the server that accepted them. It lives
// longer than every connection: the counters come first, so that they are
// still there while the I/O context, going last, destroys the connections
// its stopped handlers held.
struct HttpServerState {
  std::atomic<int> connections{0};
  std::atomic<int> refusals{0};
  asio::io_context ioc;
  // The acceptor and its pause run their handlers on one strand, where the
  // stop closes them too.
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer accept_pause{accept_strand};
  RequestDispatch dispatch;
  QuickRequest quick;  // may be empty: every request goes to a request thread
  ServerLimits limits;
  std::chrono::seconds timeout{30};
  std::unique_ptr<RequestThreads> threads;

  void accept_next();
};

}  // namespace halvane
