// The streamed chat turns running now, one at most per user and chat. A
// second turn on a chat whose answer is still being written is refused
// (its save at the end would overwrite the other's), a chat opened again
// (after a reload) can tell that its answer is still coming, and the user's
// Stop reaches the turn from another request. Kept in memory only: a turn
// ends with the backend.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace halvane {

// Thrown inside a turn when the user asked it to stop.
struct TurnStopRequested {};

// A turn's entry, held for as long as the turn runs.
class RunningTurn {
 public:
  // AppError 409 when the chat already has a running turn.
  RunningTurn(std::string user, std::string chat_id);
  ~RunningTurn();
  RunningTurn(const RunningTurn&) = delete;
  RunningTurn& operator=(const RunningTurn&) = delete;

  bool stop_requested() const { return stop_->load(); }

 private:
  std::string key_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Whether the user's chat has a turn running now.
bool turn_running(const std::string& user, const std::string& chat_id);
// Asks the user's running turn of the chat to stop; false when none runs.
bool request_turn_stop(const std::string& user, const std::string& chat_id);

}  // namespace halvane
