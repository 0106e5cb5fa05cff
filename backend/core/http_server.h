// The HTTP/1.0 server: one listening socket, one request per connection, and
// bounded resources. A fixed pool of I/O threads reads every request's head
// and body asynchronously, each phase under a deadline, so an idle or slow
// client costs a timer and a descriptor, not a thread. Only a request that
// has been read whole goes to a request thread; those come from a pool that
// grows on demand up to a limit and reuses its threads, so long requests (a
// chat stream) still run side by side. Past the connection limit the answer
// is 503.
//
// The server is made of: the request's query and body checks
// (http_query.h), content types (content_type.h), the Handler a route gets
// (http_handler.h), the request threads (request_threads.h) and one
// connection (http_connection.h). This header includes the first three, so
// routes need only this one.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/content_type.h"
#include "core/http_handler.h"
#include "core/http_query.h"

namespace halvane {

// The server's bounds (the settings MORVA_LITE_REQUEST_TIMEOUT,
// MORVA_LITE_MAX_CONNECTIONS and MORVA_LITE_MAX_REQUEST_THREADS by default).
struct ServerLimits {
  // Seconds for the request head, again for the body, and for writing a
  // whole answer. Streamed answers have no overall deadline, but a stream
  // whose client takes nothing for this long is ended as if it had left.
  int request_timeout_seconds = 30;
  // Connections served at once; more are answered 503. Held below the
  // process's descriptor limit.
  int max_connections = 4096;
  // Requests run at once; more wait for a free request thread.
  int max_request_threads = 256;
  // Threads that read and write connections; 0: one per core, 1 to 4.
  int io_threads = 0;
  // Seconds a stop may take: the requests still running, the work of
  // `on_stop` and the start-up work must end within them.
  int stop_seconds = 10;

  static ServerLimits from_settings();
};

// When a stop must be over.
using StopDeadline = std::chrono::steady_clock::time_point;

// Serves until SIGINT or SIGTERM, then stops cleanly and returns: prints
// "\nStopping Halvane server...", takes no more connections, runs `on_stop`
// (on the calling thread; it asks the application's long work to end and
// may wait for it until the deadline it gets, returning false when
// something did not end in time), lets the requests that run end, stops the
// I/O threads and joins every thread it started. When something is still
// running `limits.stop_seconds` after the signal, it says so on stderr and
// ends the process at once with exit code 1. A second SIGINT or SIGTERM
// during the stop ends the process at once with exit code 1 as well.
// Throws boost::system::system_error when the socket cannot open.
// `once_listening`, when given, runs on a thread of its own as soon as the
// socket accepts connections, beside the requests; the stop waits for it too.
void serve_forever(const std::string& host, unsigned short port, RequestDispatch dispatch);
void serve_forever(const std::string& host, unsigned short port, RequestDispatch dispatch,
                   const ServerLimits& limits, std::function<void()> once_listening = {},
                   QuickRequest quick = {}, std::function<bool(StopDeadline)> on_stop = {});

}  // namespace halvane
