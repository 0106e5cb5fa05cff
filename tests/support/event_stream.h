// A client of the chat event stream (POST /api/chat/stream) that reads the
// events as they arrive, the way a browser does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace halvane::test {

struct Event {
  std::string name;
  Json data;
};

class EventStream {
 public:
  // Connects to the backend on `port` and sends the request at once.
  EventStream(int port, const Json& body);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Closes the connection, as a closed tab does.
  void close();
  // The next event, or nullopt at the end of the stream (30 s at most each).
  std::optional<Event> next();
  // The events up to the end of the stream.
  std::vector<Event> all();
  // Events up to and including the first named `name` (all of them if it
  // never comes).
  std::vector<Event> until(const std::string& name);

  std::string head;  // the response's status line and headers

 private:
  int fd_ = -1;
  std::string buffer_;
  bool head_done_ = false;
};

std::vector<std::string> event_names(const std::vector<Event>& events);

}  // namespace halvane::test
