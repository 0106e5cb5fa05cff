/*
 * Passes a turn's events to its client until a detached turn loses that client.
 */
#include "agent/turn_channel.h"

#include "core/app_error.h"

namespace halvane {

TurnChannel::TurnChannel(EmitFn emit, std::function<bool()> client_left)
    : emit_(std::move(emit)), client_left_(std::move(client_left)) {}

void TurnChannel::send(const std::string& event, const Json& data) {
  if (client_gone_) return;
  try {
    emit_(event, data);
  } catch (const ClientDisconnected&) {
    if (!detached_) throw;
    client_gone_ = true;
  }
}

// The middle test is needed because calling an empty std::function throws.
bool TurnChannel::client_left() const { return !detached_ && client_left_ && client_left_(); }

}  // namespace halvane
