// Where a streamed turn's events go: the event writer of the request's
// stream, and the question whether its client left. A turn that has waited
// for the user's approval detaches: from then on it outlives its client,
// whose departure no longer stops it, and events to a departed client are
// dropped instead.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"

namespace halvane {

// The event writer of a streamed chat: event name and its JSON object. It may
// throw ClientDisconnected.
using EmitFn = std::function<void(const std::string& event, const Json& data)>;

class TurnChannel {
 public:
  // Keeps copies of both functions; they may keep references to the
  // request, which outlives the turn.
  TurnChannel(EmitFn emit, std::function<bool()> client_left = {});

  // Sends one event. ClientDisconnected passes out unless the turn detached.
  void send(const std::string& event, const Json& data);
  // True when the client left and the turn has not detached (asked of the
  // socket: not per event, only while the model is silent).
  bool client_left() const;
  void detach() { detached_ = true; }

 private:
  EmitFn emit_;
  std::function<bool()> client_left_;
  bool detached_ = false;     // the turn has waited for approval: it outlives its client
  bool client_gone_ = false;  // a detached turn's client left: nothing more is sent
};

}  // namespace halvane
