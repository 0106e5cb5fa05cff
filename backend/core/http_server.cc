/*
 * Runs the server from opening the socket to the end of the process's stop. serve_forever sets up
 * HttpServerState, starts the accept loop and the I/O threads, then blocks on a Latch until a
 * signal handler opens it. accept_next takes one connection at a time, counts it against the
 * limits and starts or refuses it, then calls itself again. The stop goes in a fixed order: close
 * the acceptor, let application work, requests and start-up work end under one deadline, then stop
 * the I/O context and join the threads.
 */
#include "core/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http_connection.h"
#include "core/settings.h"

namespace halvane {

ServerLimits ServerLimits::from_settings() {
  ServerLimits limits;
  const Settings& s = settings();
  // Clamps in 64 bits before narrowing to int, so a huge setting cannot wrap; 0 or a negative one
  // becomes 1. The limits not set here keep their defaults from the struct.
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
    // When raising fails, limit still holds the old soft value and the room is worked out from
    // that.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Must come before the cast below: on Linux RLIM_INFINITY would turn into -1 as a long.
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  // Refused connections hold a descriptor too while they are answered, so their maximum is taken
  // off as well.
  long room = static_cast<long>(limit.rlim_cur) - 128 - MAX_REFUSALS;
  return static_cast<int>(std::clamp<long>(room, 16, wanted));
}

// A one-way gate: open once, waited for by others.
class Latch {
 public:
  // Notifies with the mutex held, so a waiter cannot return before notify_all is done. The flag
  // stays set: a wait that begins after open() returns at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  bool wait_until(StopDeadline deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace

void HttpServerState::accept_next() {
  // Gives each accepted socket a strand of its own, so one connection's handlers do not run side
  // by side although several threads run the context.
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // A closed acceptor means the server is stopping; not calling accept_next again ends the
      // loop.
      if (!acceptor.is_open()) return;
      // Out of descriptors or memory: pause instead of spinning on accept.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        accept_pause.expires_after(std::chrono::milliseconds(100));
        // The error code is ignored on purpose: when the stop cancels the pause, accept_next runs
        // once more, fails on the closed acceptor and returns above.
        accept_pause.async_wait([this](beast::error_code) { accept_next(); });
        return;
      }
      return accept_next();
    }
    // fetch_add gives the count before this connection: with a limit of 2 the values 0 and 1 are
    // served, and the third connection gets 2 and gives its count back below. Refusals are counted
    // the same way; past MAX_REFUSALS the socket is closed without an answer.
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

void serve_forever(const std::string& host, unsigned short port, RequestDispatch dispatch) {
  serve_forever(host, port, std::move(dispatch), ServerLimits::from_settings());
}

void serve_forever(const std::string& host, unsigned short port, RequestDispatch dispatch,
                   const ServerLimits& limits, std::function<void()> once_listening, QuickRequest quick,
                   std::function<bool(StopDeadline)> on_stop) {
  auto server = std::make_unique<HttpServerState>();
  server->dispatch = std::move(dispatch);
  server->quick = std::move(quick);
  server->limits = limits;
  // The copy in the server is what accept_next checks, so the limit in force may be lower than the
  // one passed in.
  server->limits.max_connections = connections_that_fit(limits.max_connections);
  server->timeout = std::chrono::seconds(std::max(1, limits.request_timeout_seconds));
  // An idle request thread ends after a few seconds: a burst's threads do
  // not keep their stacks and caches long after it.
  server->threads = std::make_unique<RequestThreads>(static_cast<std::size_t>(std::max(1, limits.max_request_threads)),
                                                     std::min(server->timeout, std::chrono::seconds(5)));

  tcp::resolver resolver(server->ioc);
  // Looks up IPv4 addresses only and takes the first. A failure here or in the socket calls below
  // throws before any I/O or start-up thread has been started.
  auto results = resolver.resolve(tcp::v4(), host, std::to_string(port));
  tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor& acceptor = server->acceptor;
  acceptor.open(endpoint.protocol());
  // Without this a restart could fail to bind while connections of the previous run are still in
  // TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);

  Latch stop_signal;
  asio::signal_set signals(server->ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::cout << "\nStopping Halvane server..." << std::endl;
    // The acceptor and the timer are not safe for use from two threads at once, so they are closed
    // and cancelled on the strand, not directly in this handler.
    asio::dispatch(server->accept_strand, [&server] {
      beast::error_code ignored;
      server->acceptor.close(ignored);
      server->accept_pause.cancel();
    });
    // Armed again for a second signal. The pending wait also keeps ioc.run() from running out of
    // work once the acceptor is closed.
    signals.async_wait([](const boost::system::error_code& again, int) {
      if (again) return;
      std::cerr << "halvane-backend: interrupted again during the stop; ending at once" << std::endl;
      // _Exit runs no destructors and flushes no streams, so buffered output is written out first.
      std::fflush(nullptr);
      std::_Exit(1);
    });
    stop_signal.open();
  });

  // Queued before the I/O threads start, so run() finds work and does not return at once.
  server->accept_next();
  Latch listening_done;
  std::thread listening;
  if (once_listening) {
    listening = std::thread([&listening_done, work = std::move(once_listening)] {
      work();
      listening_done.open();
    });
  } else {
    // With no start-up work the gate is open from the beginning, and the stop does not wait for
    // it.
    listening_done.open();
  }
  int io_threads = limits.io_threads > 0
                       ? limits.io_threads
                       : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  std::vector<std::thread> threads;
  for (int i = 0; i < io_threads; ++i) threads.emplace_back([&server] { server->ioc.run(); });

  stop_signal.wait();
  // One point in time shared by the three waits below, not a span for each: if on_stop takes 4 of
  // 10 seconds, the requests have 6 left.
  const StopDeadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(0, limits.stop_seconds));
  std::vector<std::string> late;
  try {
    if (on_stop && !on_stop(deadline)) late.push_back("the application's work");
  } catch (const std::exception& e) {
    std::cerr << "halvane-backend: stopping: " << e.what() << std::endl;
  }
  // The I/O context is still running here, so connections can go on with their reads and writes
  // while the last requests end.
  if (!server->threads->stop(deadline)) late.push_back("requests");
  if (!listening_done.wait_until(deadline)) late.push_back("the start-up work");
  if (!late.empty()) {
    std::string what;
    for (const std::string& part : late) what += (what.empty() ? "" : ", ") + part;
    std::cerr << "halvane-backend: still running " << limits.stop_seconds << " s after the stop (" << what
              << "); ending without waiting for it" << std::endl;
    std::fflush(nullptr);
    // Returning would destroy the server and the latches while late threads still use them, and
    // joining those threads could block past the deadline.
    std::_Exit(1);
  }
  // Connections still being read or written are dropped with the context.
  server->ioc.stop();
  for (auto& t : threads) t.join();
  if (listening.joinable()) listening.join();
}

}  // namespace halvane
